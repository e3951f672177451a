// What the benchmark and the instruction counter share: the module classes,
// instances opened as a host opens them, the two reference loops (the naive
// rules, from the shared library, and the memory bound) and the buffers of
// the regimes.
#pragma once

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "complementary/deliverables.h"
#include "fixed_threshold/deliverables.h"
#include "plain_latch.h"
#include "plughost/instance.h"
#include "sem/entry.h"
#include "variable_threshold/deliverables.h"

namespace bench {

constexpr float kThreshold = 0.333f;
enum Pin : int32_t { kSet = 0, kReset = 1, kOut = 2, kThresholdPin = 3, kNegOut = 4 };

// One sample buffer per pin, indexed by Pin.
struct Buffers {
    std::vector<float> pins[5];
};

// Uniform noise over the whole voltage range of the inputs.
inline std::vector<float> noise(std::mt19937& random, size_t n) {
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    std::vector<float> samples(n);
    for (float& sample : samples) sample = level(random);
    return samples;
}

// A Threshold input that moves every sample around 0.333.
inline std::vector<float> movingThreshold(std::mt19937& random, size_t n) {
    std::uniform_real_distribution<float> level(0.25f, 0.45f);
    std::vector<float> samples(n);
    for (float& sample : samples) sample = level(random);
    return samples;
}

// The least a host answers; hostHandle points at it.
struct BenchHost {
    int32_t pinCount = 0;
    int64_t stateReports = 0;
};

inline intptr_t SEM_CDECL answerRequest(sem::ModuleRecord* record, int32_t opcode, int32_t, int32_t, void*, float) {
    auto& host = *static_cast<BenchHost*>(record->hostHandle);
    switch (static_cast<sem::HostOp>(opcode)) {
    case sem::HostOp::GetPinCount: return host.pinCount;
    case sem::HostOp::SetPinState: ++host.stateReports; return 0;
    default: return 0;
    }
}

struct ClassInfo {
    const char* name;
    sem::MakeModuleFunction makeModule;
    size_t instanceBytes;
    bool perSampleThreshold;
    bool complementary;
    bool setWins;
};

template <class Module>
ClassInfo classInfo(const char* name, bool perSample, bool complementary) {
    return {name, &sem::EntryPoints<Module>::makeModule, sizeof(Module), perSample, complementary,
            Module::kPriority == latch::LatchPriority::SetWins};
}

inline const ClassInfo kClasses[] = {
    classInfo<latch::OmbrelLatchModule>("FixedThresholdLatch", false, false),
    classInfo<latch::KestrineNModule>("ComplementaryLatch", true, true),
    classInfo<latch::KestrineModule>("VariableThresholdLatch", true, false),
};

// Every class once more under a deliverable's name, both priorities of the
// complementary class among them: the stretch regime sets each against the
// plain loop of its own rule.
inline const ClassInfo kDeliverables[] = {
    classInfo<latch::OmbrelLatchModule>("OmbrelLatch", false, false),
    classInfo<latch::KestrineNModule>("KestrineN", true, true),
    classInfo<latch::PSKestrineNModule>("pSKestrineN", true, true),
    classInfo<latch::KestrineModule>("Kestrine", true, false),
};

// An instance made, bound and opened as a host does it, closed at the end.
class OpenInstance {
public:
    OpenInstance(const ClassInfo& info, Buffers* buffers) {
        record = info.makeModule(0, 1, &answerRequest, &host);
        // The host reads the record through its own description of the format.
        const std::vector<plughost::DescribedPin> pins =
            plughost::describePins(reinterpret_cast<plughost::wire::ModuleRecord*>(record));
        host.pinCount = static_cast<int32_t>(pins.size());
        for (size_t pin = 0; buffers && pin < pins.size(); ++pin)
            *static_cast<float**>(pins[pin].properties.variableAddress) = buffers->pins[pin].data();
        dispatch(sem::ModuleOp::Open);
    }
    ~OpenInstance() { dispatch(sem::ModuleOp::Close); }
    OpenInstance(const OpenInstance&) = delete;
    OpenInstance& operator=(const OpenInstance&) = delete;

    void process(int32_t offset, int32_t frames) { record->processEntry(record->object, offset, frames); }

    sem::ModuleRecord* record;
    BenchHost host;

private:
    void dispatch(sem::ModuleOp op) { record->dispatchEntry(record, static_cast<int32_t>(op), 0, 0, nullptr, 0.0f); }
};

// The plain loops over the same buffers as a module, from a low level.
inline Plain plainOver(Buffers& buffers) {
    return {buffers.pins[kSet].data(), buffers.pins[kReset].data(), buffers.pins[kThresholdPin].data(),
            buffers.pins[kOut].data(), buffers.pins[kNegOut].data(), 1.0f, 1.0f, 0.0f};
}

// Reads the same inputs and writes the same outputs, doing next to nothing.
template <bool PerSample, bool Complementary>
void SEM_CDECL memoryBoundProcess(void* object, int32_t offset, int32_t frames) {
    const Plain& plain = *static_cast<const Plain*>(object);
    const float *set = plain.set + offset, *reset = plain.reset + offset, *threshold = plain.threshold + offset;
    float *out = plain.out + offset, *negOut = plain.negOut + offset;
    const __m128 half = _mm_set1_ps(0.5f);
    for (int32_t i = 0; i + 4 <= frames; i += 4) {
        __m128 sum = _mm_or_ps(_mm_loadu_ps(set + i), _mm_loadu_ps(reset + i));
        if (PerSample) sum = _mm_and_ps(sum, _mm_loadu_ps(threshold + i));
        _mm_storeu_ps(out + i, sum);
        if (Complementary) _mm_storeu_ps(negOut + i, _mm_andnot_ps(sum, half));
    }
}

enum class Loop { Module, Naive, MemoryBound };

// The reference loop of kind `loop` (not Module) for a class.
inline sem::ProcessFunction referenceLoop(const ClassInfo& info, Loop loop) {
    if (loop == Loop::Naive) return plainLoop(info.perSampleThreshold, info.complementary, info.setWins);
    if (!info.perSampleThreshold) return &memoryBoundProcess<false, false>;
    return info.complementary ? &memoryBoundProcess<true, true> : &memoryBoundProcess<true, false>;
}

// Host-like: a patch of instances, each with one buffer per pin of the block
// size, reused at every call; before each round of calls the inputs of every
// instance are refilled from the next blocks of a rotating set of noise
// blocks, as the modules upstream would have written them. More than 32
// blocks, and 32768 samples per input in all, so that a branch predictor
// learns none of them; an odd number of them, so that whatever number of
// blocks a round takes, each routine timed in turn meets them all.
class HostBlocks {
public:
    // heldThreshold: the Threshold input holds 0.333 (a knob) and is never
    // refilled; otherwise it is noise around 0.333 like upSET and upRESET.
    HostBlocks(int32_t frames, bool heldThreshold, int32_t instances)
        : buffers(instances), frames(frames), blocks(std::max(kMinBlocks, kSamplesPerInput / frames) | 1),
          heldThreshold(heldThreshold) {
        std::mt19937 random(11);
        setSource = noise(random, static_cast<size_t>(blocks) * frames);
        resetSource = noise(random, static_cast<size_t>(blocks) * frames);
        thresholdSource = movingThreshold(random, static_cast<size_t>(blocks) * frames);
        for (Buffers& instance : buffers) {
            for (std::vector<float>& pin : instance.pins) pin.assign(frames, 0.0f);
            instance.pins[kThresholdPin].assign(frames, kThreshold);
        }
    }

    // The next blocks' samples into the input buffers of every instance.
    void refill() {
        for (Buffers& instance : buffers) {
            const size_t from = static_cast<size_t>(next) * frames;
            std::memcpy(instance.pins[kSet].data(), setSource.data() + from, frames * sizeof(float));
            std::memcpy(instance.pins[kReset].data(), resetSource.data() + from, frames * sizeof(float));
            if (!heldThreshold)
                std::memcpy(instance.pins[kThresholdPin].data(), thresholdSource.data() + from, frames * sizeof(float));
            if (++next == blocks) next = 0;
        }
    }

    std::vector<Buffers> buffers;  // one set per instance

private:
    static constexpr int32_t kMinBlocks = 32;
    static constexpr int32_t kSamplesPerInput = 32768;

    int32_t frames;
    int32_t blocks;
    bool heldThreshold;
    int32_t next = 0;
    std::vector<float> setSource, resetSource, thresholdSource;
};

}  // namespace bench
