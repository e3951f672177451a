// 32-bit float WAV written by hand, the same on every target: the header
// carries the exact sizes from the start (the run's length is known), so the
// file streams and never needs patching.
#include <cstring>

#include "writers/writers.h"

namespace plughost {
namespace {

constexpr uint32_t kHeaderBytes = 12 + 8 + 18 + 8 + 4 + 8;  // RIFF, fmt (18), fact, data
constexpr uint16_t kIeeeFloat = 3;

// The header, little-endian field by field.
struct Header {
    unsigned char bytes[kHeaderBytes];
    size_t at = 0;
    void put16(uint32_t value) {
        bytes[at++] = static_cast<unsigned char>(value);
        bytes[at++] = static_cast<unsigned char>(value >> 8);
    }
    void put32(uint32_t value) {
        put16(value & 0xFFFF);
        put16(value >> 16);
    }
    void tag(const char* name) {
        std::memcpy(bytes + at, name, 4);
        at += 4;
    }
};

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
    Header header;
    header.tag("RIFF");
    header.put32(kHeaderBytes - 8 + dataBytes);
    header.tag("WAVE");
    header.tag("fmt ");
    header.put32(18);
    header.put16(kIeeeFloat);
    header.put16(static_cast<uint32_t>(channels));
    header.put32(static_cast<uint32_t>(sampleRate));
    header.put32(static_cast<uint32_t>(sampleRate) * blockAlign);
    header.put16(blockAlign);
    header.put16(32);
    header.put16(0);  // no extension
    header.tag("fact");
    header.put32(4);
    header.put32(static_cast<uint32_t>(frames));
    header.tag("data");
    header.put32(dataBytes);
    file.write(header.bytes, sizeof header.bytes);
}

void WavWriter::write(const float* const* samples, int32_t frames) {
    bytes.resize(static_cast<size_t>(frames) * channels * 4);
    unsigned char* out = bytes.data();
    for (int32_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < channels; ++c, out += 4) std::memcpy(out, &samples[c][f], 4);  // x86: little-endian
    file.write(bytes.data(), bytes.size());
}

}  // namespace plughost
