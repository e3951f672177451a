// The bare host loop the patch host is judged against: loads a module file
// through the host library, makes the instances, and per block fills their
// inputs and calls processEntry, with nothing else around it.
//   bare_loop LIBRARY INSTANCES FRAMES BLOCK noise|copy|loop [DUMP]
// noise: instance i gets `noise:seed=2i+1,min=0,max=1` on upSET and seed 2i+2
//   on upRESET, computed per frame as the patch host's noise source computes
//   them; the Threshold input holds its default (bench/make_noise_patch.py
//   writes the same patch for plughost).
// copy: the same inputs copied from precomputed blocks (a pool of 64 per
//   input, instance i at block b takes block (i + b) % 64).
// loop: every OUT back into its own upRESET one frame late, a call per frame;
//   upSET noise seed 2i+1 in 0..1, the Threshold input seed 2i+2 in
//   0.25..0.45, as bench/make_loop_patch.py writes it.
// DUMP, when given, receives every instance's OUT, frame by frame, as
// 32-bit floats in instance order, for a check against plughost's output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "plughost/instance.h"
#include "plughost/library.h"
#include "sources/noise.h"
#include "sources/sources.h"

using namespace plughost;

namespace {

// The patch host's noise rule with the kernel the patch host chooses
// (sources/noise.h): splitmix64 of the frame's counter, its top 24 bits
// scaled into min..max.
void fillNoise(float* out, int32_t frames, uint64_t seed, int64_t first, float min, float max) {
    static const sources::noise::RenderKernel render = sources::noise::renderer(sources::noise::fastest());
    render(sources::noise::counterAt(seed, first), sources::noise::rangeOf(min, max), out, frames);
}

enum class Mode { Noise, Copy, Loop };

struct Pins {
    int32_t set = -1, reset = -1, threshold = -1, out = -1;
};

struct Voice {
    std::unique_ptr<Instance> instance;
    std::vector<float> arena;
    float* set = nullptr;
    float* reset = nullptr;
    float* threshold = nullptr;
    float* out = nullptr;
    float fedBack = 0.0f;  // loop: OUT of the frame before
};

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "bare_loop: %s\n", message.c_str());
    std::exit(2);
}

Pins findPins(const Instance& instance) {
    Pins pins;
    for (size_t p = 0; p < instance.pins().size(); ++p) {
        const char* name = instance.pins()[p].properties.name;
        const auto index = static_cast<int32_t>(p);
        if (!name) continue;
        if (std::strcmp(name, "upSET") == 0) pins.set = index;
        if (std::strcmp(name, "upRESET") == 0) pins.reset = index;
        if (std::strcmp(name, "Threshold") == 0) pins.threshold = index;
        if (std::strcmp(name, "OUT") == 0) pins.out = index;
    }
    if (pins.set < 0 || pins.reset < 0 || pins.threshold < 0 || pins.out < 0)
        fail("the module has no upSET, upRESET, Threshold or OUT pin");
    return pins;
}

constexpr int32_t kPoolBlocks = 64;

// Fills instance i's inputs for block b, as the mode says; loop leaves
// upRESET to the calls, which feed OUT back frame by frame.
void fillInputs(Mode mode, Voice& voice, long i, long long b, int64_t start, int32_t n, int32_t block,
                const std::vector<float>& pool) {
    const uint64_t seed = 2 * static_cast<uint64_t>(i) + 1;
    switch (mode) {
    case Mode::Noise:
        fillNoise(voice.set, n, seed, start, 0.0f, 1.0f);
        fillNoise(voice.reset, n, seed + 1, start, 0.0f, 1.0f);
        break;
    case Mode::Copy: {
        const float* from = pool.data() + 2 * static_cast<size_t>((i + b) % kPoolBlocks) * static_cast<size_t>(block);
        std::memcpy(voice.set, from, sizeof(float) * static_cast<size_t>(n));
        std::memcpy(voice.reset, from + block, sizeof(float) * static_cast<size_t>(n));
        break;
    }
    case Mode::Loop:
        fillNoise(voice.set, n, seed, start, 0.0f, 1.0f);
        fillNoise(voice.threshold, n, seed + 1, start, 0.25f, 0.45f);
        break;
    }
}

// Makes instance i with a buffer of a block per pin, bound, its inputs
// holding the first block's samples (a module takes them as the samples
// before frame 0 at Open), opened, and every input told it streams.
Voice makeVoice(const Library& library, Mode mode, long i, int32_t block, int32_t firstFrames,
                const std::vector<float>& pool) {
    Voice voice;
    voice.instance = Instance::make(library);
    if (!voice.instance) fail("makeModule answered null");
    Instance& instance = *voice.instance;
    instance.keptLimit = 0;
    const Pins pins = findPins(instance);
    const size_t count = instance.pins().size();
    voice.arena.assign(count * static_cast<size_t>(block), 0.0f);
    for (size_t p = 0; p < count; ++p)
        instance.bindBuffer(static_cast<int32_t>(p), voice.arena.data() + p * static_cast<size_t>(block));
    voice.set = instance.boundBuffer(pins.set);
    voice.reset = instance.boundBuffer(pins.reset);
    voice.threshold = instance.boundBuffer(pins.threshold);
    voice.out = instance.boundBuffer(pins.out);
    const float threshold = defaultTextToSample(instance.pins()[static_cast<size_t>(pins.threshold)].properties.defaultValue);
    std::fill(voice.threshold, voice.threshold + block, threshold);
    fillInputs(mode, voice, i, 0, 0, firstFrames, block, pool);
    instance.setSampleRate(48000.0f);
    instance.setBlockSize(block);
    instance.open();
    for (size_t p = 0; p < count; ++p)
        if (instance.pins()[p].properties.direction == wire::direction::kInput)
            instance.sendPinState(static_cast<int32_t>(p), wire::PinState::Streaming);
    instance.clearLog();
    return voice;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s LIBRARY INSTANCES FRAMES BLOCK noise|copy|loop [DUMP]\n", argv[0]);
        return 2;
    }
    const long instances = std::atol(argv[2]);
    const long long frames = std::atoll(argv[3]);
    const int32_t block = std::atoi(argv[4]);
    const std::string modeText = argv[5];
    if (instances < 1 || frames < 1 || block < 1) fail("INSTANCES, FRAMES and BLOCK must be at least 1");
    Mode mode = Mode::Noise;
    if (modeText == "copy")
        mode = Mode::Copy;
    else if (modeText == "loop")
        mode = Mode::Loop;
    else if (modeText != "noise")
        fail("unknown mode " + modeText);
    std::FILE* dump = argc == 7 ? std::fopen(argv[6], "wb") : nullptr;
    if (argc == 7 && !dump) fail(std::string("cannot write ") + argv[6]);

    Library library = [&] {
        try {
            return Library::load(argv[1]);
        } catch (const LoadError& error) {
            fail(error.what());
        }
    }();
    std::vector<float> pool;
    if (mode == Mode::Copy) {
        pool.resize(2 * kPoolBlocks * static_cast<size_t>(block));
        fillNoise(pool.data(), 2 * kPoolBlocks * block, 1, 0, 0.0f, 1.0f);
    }
    const auto firstFrames = static_cast<int32_t>(std::min<long long>(block, frames));
    std::vector<Voice> voices;
    for (long i = 0; i < instances; ++i) voices.push_back(makeVoice(library, mode, i, block, firstFrames, pool));
    std::vector<float> dumped(static_cast<size_t>(instances) * static_cast<size_t>(block));

    for (long long start = 0, b = 0; start < frames; start += block, ++b) {
        const auto n = static_cast<int32_t>(std::min<long long>(block, frames - start));
        for (long i = 0; i < instances; ++i) {
            Voice& voice = voices[static_cast<size_t>(i)];
            wire::ModuleRecord& record = *voice.instance->record();
            fillInputs(mode, voice, i, b, start, n, block, pool);
            if (mode == Mode::Loop) {
                for (int32_t f = 0; f < n; ++f) {
                    voice.reset[f] = voice.fedBack;
                    record.processEntry(record.object, f, 1);
                    voice.fedBack = voice.out[f];
                }
            } else {
                record.processEntry(record.object, 0, n);
            }
            if (dump) std::copy(voice.out, voice.out + n, dumped.begin() + i * block);
        }
        if (dump)
            for (int32_t f = 0; f < n; ++f)
                for (long i = 0; i < instances; ++i) std::fwrite(&dumped[static_cast<size_t>(i * block + f)], sizeof(float), 1, dump);
    }
    if (dump && std::fclose(dump) != 0) fail(std::string("cannot write ") + argv[6]);
    for (Voice& voice : voices) voice.instance->close();
    return 0;
}
