#include <algorithm>
#include <vector>

#if PLUGHOST_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "writers/output_file.h"

namespace plughost {

using namespace writers;

void writeWav(const std::string& path, const std::vector<Trace>& traces, int sampleRate) {
#if PLUGHOST_HAVE_SNDFILE
    requireEqualLengths(path, traces);
    if (sampleRate <= 0) fail(path, "sample rate must be above 0 (got " + std::to_string(sampleRate) + ")");
    const size_t frames = traces[0].samples.size();
    // RIFF sizes are 32-bit.
    if (static_cast<double>(frames) * static_cast<double>(traces.size()) * 4.0 > 4294967295.0 - 4096.0)
        fail(path, "too long for a WAV file");
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = static_cast<int>(traces.size());
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    if (traces.size() > 1024 || !sf_format_check(&info))
        fail(path, std::to_string(traces.size()) + " channels at " + std::to_string(sampleRate) +
                       " Hz cannot be written as WAV");

    TempFile temp(path);
    SNDFILE* file = sf_open(temp.path().c_str(), SFM_WRITE, &info);
    if (!file) fail(path, sf_strerror(nullptr));
    // The PEAK chunk is optional, and it would hold NaN peaks for NaN traces.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    const size_t chunkFrames = 4096;
    std::vector<float> chunk(chunkFrames * traces.size());
    for (size_t start = 0; start < frames; start += chunkFrames) {
        const size_t n = std::min(chunkFrames, frames - start);
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < traces.size(); ++c) chunk[i * traces.size() + c] = traces[c].samples[start + i];
        if (sf_writef_float(file, chunk.data(), static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n)) {
            const std::string reason = sf_strerror(file);
            sf_close(file);
            fail(path, reason);
        }
    }
    if (sf_close(file) != 0) fail(path, "closing the file failed");
    temp.commit();
#else
    (void)traces;
    (void)sampleRate;
    fail(path, "audio files are not supported in this build");
#endif
}

}  // namespace plughost
