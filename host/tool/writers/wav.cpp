// 32-bit float WAV written by hand, the same on every target: the header
// carries the exact sizes from the start (the run's length is known), so the
// file streams and never needs patching.
#include <cstring>

#include "writers/writers.h"

namespace plughost {
namespace {

constexpr uint32_t kHeaderBytes = 12 + 8 + 18 + 8 + 4 + 8;  // RIFF, fmt (18), fact, data
constexpr uint16_t kIeeeFloat = 3;

void put16(std::vector<unsigned char>& out, uint32_t value) {
    out.push_back(static_cast<unsigned char>(value));
    out.push_back(static_cast<unsigned char>(value >> 8));
}
void put32(std::vector<unsigned char>& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}
void putTag(std::vector<unsigned char>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

}  // namespace

int64_t WavWriter::maxFrames(size_t channels) {
    // RIFF sizes are 32-bit; the fact chunk counts frames in 32 bits as well.
    return static_cast<int64_t>((0xFFFFFFFFull - kHeaderBytes) / (4ull * (channels ? channels : 1)));
}

WavWriter::WavWriter(writers::OutputFile& output, size_t channelCount, int32_t sampleRate, int64_t frames)
    : file(output), channels(channelCount) {
    if (channels == 0 || channels > 1024) writers::fail(file.name(), std::to_string(channels) + " channels do not fit a WAV file");
    if (frames > maxFrames(channels))
        writers::fail(file.name(), std::to_string(frames) + " frames of " + std::to_string(channels) +
                                       " channels do not fit a WAV file (at most " + std::to_string(maxFrames(channels)) +
                                       ")");
    const auto dataBytes = static_cast<uint32_t>(frames * static_cast<int64_t>(channels) * 4);
    const auto blockAlign = static_cast<uint32_t>(channels * 4);
    putTag(bytes, "RIFF");
    put32(bytes, kHeaderBytes - 8 + dataBytes);
    putTag(bytes, "WAVE");
    putTag(bytes, "fmt ");
    put32(bytes, 18);
    put16(bytes, kIeeeFloat);
    put16(bytes, static_cast<uint32_t>(channels));
    put32(bytes, static_cast<uint32_t>(sampleRate));
    put32(bytes, static_cast<uint32_t>(sampleRate) * blockAlign);
    put16(bytes, blockAlign);
    put16(bytes, 32);
    put16(bytes, 0);  // no extension
    putTag(bytes, "fact");
    put32(bytes, 4);
    put32(bytes, static_cast<uint32_t>(frames));
    putTag(bytes, "data");
    put32(bytes, dataBytes);
    file.write(bytes.data(), bytes.size());
}

void WavWriter::write(const float* const* samples, int32_t frames) {
    bytes.resize(static_cast<size_t>(frames) * channels * 4);
    unsigned char* out = bytes.data();
    for (int32_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c, out += 4) std::memcpy(out, &samples[c][f], 4);  // x86: little-endian
    file.write(bytes.data(), bytes.size());
}

}  // namespace plughost
