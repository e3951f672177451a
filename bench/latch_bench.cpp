// Cost of the module classes as a host sees it, in two regimes.
//
// Streaming: each class's processEntry over consecutive blocks of 512 KB pools
// per pin, on three kinds of signal. Host-like: a patch of instances, each
// with block buffers reused at every call and refilled from rotating noise
// blocks, at host block sizes.
// In both, the class is set against the straightforward branchy loop of the
// rules and against a loop that only moves the same samples (the memory bound)
// on the very same buffers, in time per sample. Stretches: an instance called
// for consecutive stretches of a few frames across a host's block, as events
// split it, against the branchy loop of its rule called the same way.
// Besides: bytes per instance, makeModule + Open + Close, and one pin-state
// event.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_subjects.h"

namespace {

using namespace bench;

// Samples per buffer: far more than a branch predictor learns, so noise stays noise.
constexpr int32_t kPool = 1 << 17;

enum class Signal { Noise, Gates, Dither };
const char* nameOf(Signal signal) {
    switch (signal) {
    case Signal::Noise: return "noise";
    case Signal::Gates: return "gates";
    case Signal::Dither: return "dither";
    }
    return "";
}

const char* nameOf(Loop loop) {
    switch (loop) {
    case Loop::Module: return "module";
    case Loop::Naive: return "naive";
    case Loop::MemoryBound: return "memory";
    }
    return "";
}

// Timed like the loops, to take what calling and timing cost out of their figures.
void SEM_CDECL doNothing(void*, int32_t, int32_t) {}

std::vector<float> makeInput(Signal signal, uint32_t seed, size_t n = kPool) {
    std::mt19937 random(seed);
    std::vector<float> samples;
    switch (signal) {
    case Signal::Noise: samples = noise(random, n); break;
    case Signal::Gates: {
        // 0 V or 10 V held for hundreds to thousands of samples.
        bool high = false;
        while (samples.size() < n) {
            samples.insert(samples.end(), 200 + random() % 4000, high ? 1.0f : 0.0f);
            high = !high;
        }
        break;
    }
    case Signal::Dither: {
        std::uniform_real_distribution<float> offset(-0.002f, 0.002f);
        while (samples.size() < n) samples.push_back(kThreshold + offset(random));
        break;
    }
    }
    samples.resize(n);
    return samples;
}

Buffers& poolsFor(Signal signal) {
    static Buffers cache[3];
    Buffers& buffers = cache[static_cast<int>(signal)];
    if (buffers.pins[kSet].empty()) {
        buffers.pins[kSet] = makeInput(signal, 1);
        buffers.pins[kReset] = makeInput(signal, 2);
        // Noise moves the Threshold input too, so that each sample has its own;
        // the other signals hold it, as a knob does.
        if (signal == Signal::Noise) {
            std::mt19937 random(3);
            buffers.pins[kThresholdPin] = movingThreshold(random, kPool);
        } else {
            buffers.pins[kThresholdPin].assign(kPool, kThreshold);
        }
        buffers.pins[kOut].assign(kPool, 0.0f);
        buffers.pins[kNegOut].assign(kPool, 0.0f);
    }
    return buffers;
}

void setPerSample(benchmark::State& state, int32_t frames) {
    state.counters["per_sample"] =
        benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The process routine of `loop` for a class over buffers: the instance's
// processEntry, a reference loop over `plain`, or with no loop doNothing.
struct Subject {
    Subject(const ClassInfo& info, const Loop* loop, Buffers& buffers) : plain(plainOver(buffers)) {
        if (!loop) {
            process = &doNothing;
            object = nullptr;
        } else if (*loop == Loop::Module) {
            instance.emplace(info, &buffers);
            process = instance->record->processEntry;
            object = instance->record->object;
        } else {
            process = referenceLoop(info, *loop);
            object = &plain;
        }
        // Called through a pointer the compiler cannot see through, as a host calls it.
        benchmark::DoNotOptimize(process);
    }

    Plain plain;
    std::optional<OpenInstance> instance;
    sem::ProcessFunction process;
    void* object;
};

// Consecutive blocks of the pools, as a host moves through a stream.
void streaming(benchmark::State& state, const ClassInfo& info, Loop loop, Signal signal, int32_t frames) {
    Subject subject(info, &loop, poolsFor(signal));
    int32_t offset = 0;
    for (auto _ : state) {
        subject.process(subject.object, offset, frames);
        benchmark::ClobberMemory();
        offset += frames;
        if (offset + frames > kPool) offset = 0;
    }
    setPerSample(state, frames);
}

// Time-stamp counter ticks per nanosecond, measured once against the steady clock.
double ticksPerNanosecond() {
    static const double ratio = [] {
        const auto begin = std::chrono::steady_clock::now();
        const uint64_t ticks = __rdtsc();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t elapsedTicks = __rdtsc() - ticks;
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - begin;
        return static_cast<double>(elapsedTicks) / elapsed.count();
    }();
    return ratio;
}

// The median of many rounds' ticks, from a histogram of one-tick bins: a
// round that a preemption or an interrupt lengthens moves it by one place at most.
class MedianTicks {
public:
    void add(uint64_t ticks) { ++counts[ticks < kBins ? ticks : kBins - 1]; }
    double median() const {
        uint64_t total = 0;
        for (uint32_t count : counts) total += count;
        uint64_t seen = 0;
        for (size_t ticks = 0; ticks < kBins; ++ticks)
            if ((seen += counts[ticks]) * 2 > total) return static_cast<double>(ticks);
        return static_cast<double>(kBins);
    }

private:
    static constexpr size_t kBins = 1 << 16;
    std::vector<uint32_t> counts = std::vector<uint32_t>(kBins);
};

// The median of values (0 for none); reorders them.
double median(std::vector<double>& values) {
    if (values.empty()) return 0.0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

constexpr Loop kLoops[] = {Loop::Module, Loop::Naive, Loop::MemoryBound};

// Samples of work in one round of host-like calls: 16 instances at 64 frames,
// 4 at 256, 1 at 1024.
constexpr int32_t kRoundFrames = 1024;

// Every routine of a host-like benchmark over the same patch: the instances
// of the class, the two reference loops, and doNothing. The figure of each is
// its median round.
struct HostLoop {
    const char* name;
    const Loop* loop;
    std::vector<std::unique_ptr<Subject>> subjects;
    MedianTicks ticks;
};

// Rounds as a host runs a patch: the inputs of every instance refilled, then
// every instance called, one after the other; only the calls are timed, as a
// whole, so that they overlap as a host's calls do, but not with the refill.
// Each iteration runs a round of every routine in turn, so that a stretch in
// which the machine is slower slows them alike. The figures are in seconds
// per sample like the streaming ones; the report takes the doNothing rounds,
// what calling and timing cost, out of the others.
void hostLike(benchmark::State& state, const ClassInfo& info, bool heldThreshold, int32_t frames) {
    const int32_t instances = std::max(1, kRoundFrames / frames);
    HostBlocks blocks(frames, heldThreshold, instances);
    HostLoop loops[] = {{"module", &kLoops[0], {}, {}},
                        {"naive", &kLoops[1], {}, {}},
                        {"memory", &kLoops[2], {}, {}},
                        {"call", nullptr, {}, {}}};
    for (HostLoop& loop : loops)
        for (Buffers& buffers : blocks.buffers)
            loop.subjects.push_back(std::make_unique<Subject>(info, loop.loop, buffers));
    for (auto _ : state) {
        for (HostLoop& loop : loops) {
            blocks.refill();
            _mm_lfence();
            const uint64_t start = __rdtsc();
            _mm_lfence();
            for (const std::unique_ptr<Subject>& subject : loop.subjects) subject->process(subject->object, 0, frames);
            _mm_lfence();
            loop.ticks.add(__rdtsc() - start);
        }
    }
    for (const HostLoop& loop : loops)
        state.counters[loop.name] = loop.ticks.median() / ticksPerNanosecond() * 1e-9 / (instances * frames);
}

// Stretches: 8 instances, each with its own set of block buffers, taken in
// turn. Before each iteration the set's inputs are refilled (untimed) with
// the next 4,096 frames of pools of 2^20 samples per input, so that no branch
// predictor learns them: noise on all inputs, the Threshold too, or gates with
// the Threshold held, where the plain loop's branches are predicted anyway.
// `replayed` is noise that is not refilled: the same 8 blocks every 8
// iterations, which a predictor with a long enough history learns, so that
// the plain loop runs as if the noise were gates (replayed/noise in the
// plain loop's time shows how much a core learns).
// A round calls one instance for consecutive stretches of `frames` across its
// block; each iteration times a round of the module and one of the plain loop
// on the same set, the order switched every iteration so that neither always
// meets the buffers first.
// Both are called through a pointer with the same arguments, so both pay
// the same call. The figure is module/plain, the median over the iterations
// of each one's ratio: the machine's drift hits both rounds of a pair alike.
constexpr int32_t kStretchBlock = 4096;
constexpr int kStretchSets = 8;
constexpr size_t kStretchPool = size_t{1} << 20;

// What a stretch benchmark's inputs are: noise or gates, refilled or replayed.
struct StretchKind {
    const char* name;
    Signal signal;
    bool replayed;
};

constexpr StretchKind kStretchKinds[] = {
    {"noise", Signal::Noise, false},
    {"gates", Signal::Gates, false},
    {"replayed", Signal::Noise, true},
};

// The inputs of the stretch sets: pools the sets are refilled from, in turn.
class StretchInputs {
public:
    // Made once per kind in a process: every benchmark of the kind starts from the same samples.
    static StretchInputs& of(const StretchKind& kind) {
        static std::unique_ptr<StretchInputs> made[std::size(kStretchKinds)];
        std::unique_ptr<StretchInputs>& inputs = made[&kind - kStretchKinds];
        if (!inputs) inputs.reset(new StretchInputs(kind));
        inputs->next = 0;
        return *inputs;
    }

    // The next block into a set's inputs; a replayed set keeps its own block.
    // The buffers never move: assign() of as many samples keeps the storage.
    void fill(Buffers& buffers, int index) {
        if (!refilled && !buffers.pins[kSet].empty()) return;
        const size_t from = refilled ? next : static_cast<size_t>(index) * kStretchBlock;
        const auto copy = [from](const std::vector<float>& source, std::vector<float>& pin) {
            pin.assign(source.begin() + static_cast<ptrdiff_t>(from),
                       source.begin() + static_cast<ptrdiff_t>(from + kStretchBlock));
        };
        copy(set, buffers.pins[kSet]);
        copy(reset, buffers.pins[kReset]);
        if (threshold.empty())
            buffers.pins[kThresholdPin].assign(kStretchBlock, kThreshold);
        else
            copy(threshold, buffers.pins[kThresholdPin]);
        next = (next + kStretchBlock) % pool;
    }

private:
    explicit StretchInputs(const StretchKind& kind)
        : refilled(!kind.replayed), pool(refilled ? kStretchPool : static_cast<size_t>(kStretchBlock) * kStretchSets) {
        std::mt19937 random(17);
        set = makeInput(kind.signal, random(), pool);
        reset = makeInput(kind.signal, random(), pool);
        if (kind.signal == Signal::Noise) threshold = movingThreshold(random, pool);
    }

    bool refilled;
    size_t pool;
    size_t next = 0;
    std::vector<float> set, reset, threshold;
};

void stretches(benchmark::State& state, const ClassInfo& info, const StretchKind& kind, int32_t frames) {
    StretchInputs& inputs = StretchInputs::of(kind);
    std::vector<Buffers> sets(kStretchSets);
    std::vector<std::unique_ptr<Subject>> modules, plains;
    const Loop module = Loop::Module, plain = Loop::Naive;
    for (int index = 0; index < kStretchSets; ++index) {
        Buffers& buffers = sets[index];
        inputs.fill(buffers, index);
        buffers.pins[kOut].assign(kStretchBlock, 0.0f);
        buffers.pins[kNegOut].assign(kStretchBlock, 0.0f);
        modules.push_back(std::make_unique<Subject>(info, &module, buffers));
        plains.push_back(std::make_unique<Subject>(info, &plain, buffers));
    }
    const int32_t calls = kStretchBlock / frames;
    const auto round = [calls, frames](const Subject& subject) {
        _mm_lfence();
        const uint64_t start = __rdtsc();
        _mm_lfence();
        for (int32_t call = 0; call < calls; ++call) subject.process(subject.object, call * frames, frames);
        _mm_lfence();
        return __rdtsc() - start;
    };
    // A round here can take more ticks than MedianTicks has bins.
    std::vector<double> moduleTicks, plainTicks, ratios;
    int set = 0;
    bool moduleFirst = true;
    for (auto _ : state) {
        inputs.fill(sets[set], set);
        uint64_t moduleRound, plainRound;
        if (moduleFirst) {
            moduleRound = round(*modules[set]);
            plainRound = round(*plains[set]);
        } else {
            plainRound = round(*plains[set]);
            moduleRound = round(*modules[set]);
        }
        moduleTicks.push_back(static_cast<double>(moduleRound));
        plainTicks.push_back(static_cast<double>(plainRound));
        ratios.push_back(static_cast<double>(moduleRound) / static_cast<double>(plainRound));
        moduleFirst = !moduleFirst;
        if (++set == kStretchSets) set = 0;
    }
    const double samples = static_cast<double>(calls) * frames;
    state.counters["module"] = median(moduleTicks) / ticksPerNanosecond() * 1e-9 / samples;
    state.counters["plain"] = median(plainTicks) / ticksPerNanosecond() * 1e-9 / samples;
    state.counters["ratio"] = median(ratios);
}

void makeOpenClose(benchmark::State& state, const ClassInfo& info) {
    BenchHost host;
    host.pinCount = info.complementary ? 5 : info.perSampleThreshold ? 4 : 3;
    for (auto _ : state) {
        sem::ModuleRecord* record = info.makeModule(0, 1, &answerRequest, &host);
        record->dispatchEntry(record, static_cast<int32_t>(sem::ModuleOp::Open), 0, 0, nullptr, 0.0f);
        record->dispatchEntry(record, static_cast<int32_t>(sem::ModuleOp::Close), 0, 0, nullptr, 0.0f);
    }
}

// A PinStateChange on upSET, alternating Streaming and Static: the module
// recomputes and reports its output states.
void pinStateEvent(benchmark::State& state, const ClassInfo& info) {
    OpenInstance instance(info, &poolsFor(Signal::Noise));
    sem::HostEvent event{0, static_cast<int32_t>(sem::HostEventType::PinStateChange), 0, 0, kSet, 0};
    for (auto _ : state) {
        event.value = event.value == 0 ? static_cast<int32_t>(sem::PinState::Streaming) : 0;
        instance.record->eventEntry(instance.record->object, &event);
    }
    benchmark::DoNotOptimize(instance.host.stateReports);
}

void registerAll() {
    for (const ClassInfo& info : kClasses) {
        for (Signal signal : {Signal::Noise, Signal::Gates, Signal::Dither}) {
            for (const Loop& loop : kLoops) {
                const std::string name =
                    std::string("BM_Stream/") + nameOf(loop) + "/" + info.name + "/" + nameOf(signal);
                benchmark::RegisterBenchmark(name.c_str(), [&info, &loop, signal](benchmark::State& state) {
                    streaming(state, info, loop, signal, static_cast<int32_t>(state.range(0)));
                })->Arg(64)->Arg(1024)->Arg(65536);
            }
        }
        // "held": the Threshold input holds its value, as under a knob.
        for (bool held : {false, true}) {
            if (held && !info.perSampleThreshold) continue;
            const std::string name = std::string("BM_Host/") + info.name + "/" + (held ? "held" : "noise");
            benchmark::RegisterBenchmark(name.c_str(), [&info, held](benchmark::State& state) {
                hostLike(state, info, held, static_cast<int32_t>(state.range(0)));
            })->Arg(64)->Arg(256)->Arg(1024);
        }
        benchmark::RegisterBenchmark((std::string("BM_MakeOpenClose/") + info.name).c_str(),
                                     [&info](benchmark::State& state) { makeOpenClose(state, info); });
        benchmark::RegisterBenchmark((std::string("BM_PinStateEvent/") + info.name).c_str(),
                                     [&info](benchmark::State& state) { pinStateEvent(state, info); });
        benchmark::AddCustomContext(std::string("bytes/") + info.name, std::to_string(info.instanceBytes));
    }
    for (const ClassInfo& info : kDeliverables) {
        for (const StretchKind& kind : kStretchKinds) {
            const std::string name = std::string("BM_Stretch/") + info.name + "/" + kind.name;
            benchmark::RegisterBenchmark(name.c_str(), [&info, &kind](benchmark::State& state) {
                stretches(state, info, kind, static_cast<int32_t>(state.range(0)));
            })->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(7)->Arg(8)->Arg(15)->Arg(16)->Arg(31)->Arg(32)->Arg(33)->Arg(64)
            ->Arg(256)->Arg(1024);
        }
    }
    benchmark::AddCustomContext("bytes/Pin", std::to_string(sizeof(sem::Pin)));
    benchmark::AddCustomContext("tsc_ticks_per_ns", std::to_string(ticksPerNanosecond()));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    registerAll();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
