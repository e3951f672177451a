#include "patch/engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "child/child_process.h"
#include "child/isolation.h"
#include "patch/call_site.h"
#include "plughost/float_bits.h"
#include "tool_error.h"
#include "version.h"

namespace plughost::patch {
namespace {

constexpr int32_t kStatic = wire::code(wire::PinState::Static);
constexpr int32_t kOneChange = wire::code(wire::PinState::OneChange);
constexpr int32_t kStreaming = wire::code(wire::PinState::Streaming);
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
// Reading the processor's clock costs more than a one-frame call does (in a
// virtual machine, many times more), so an instance's calls are timed one in
// kTimedEvery, its time their mean times its calls.
constexpr int32_t kTimedEvery = 64;
// Whether an instance's call numbered `call` (from 0) is timed.
bool timedCall(int64_t call) { return static_cast<uint32_t>(call) % kTimedEvery == 0; }

uint64_t ticksNow() {
#if defined(__i386__) || defined(__x86_64__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What an input wired to an output is told of the output's reported state.
// OneChange tells an input that it changes once, at the event's clock, and is
// Static after; an output reported OneChange may still change later (ours say
// so when a Static input sits at 0), so the input it feeds is told Streaming.
// A state outside the three is taken as Streaming too.
int32_t toldState(int32_t reported) { return reported == kStatic ? kStatic : kStreaming; }

}  // namespace

PatchFault sourceFailure(const Patch& patch, PinRef pin, const SourceError& error) {
    JsonPath where;  // the entry as written: sources are made from them in order
    for (size_t i = 0; i < patch.sources.size(); ++i)
        if (patch.sources[i].pin == pin) where = patch.file.inputs[i].pin.where;
    return PatchFault(error.origin == SourceError::Origin::File ? ExitCode::BadAudioFile : ExitCode::BadSource,
                      oneLine(patch.file.path + ": inputs." + patch.pinText(pin) + ": " + error.what()), where,
                      oneLine(error.what()));
}

namespace {

std::unique_ptr<SignalSource> openSource(const Patch& patch, const Source& source, double sampleRate) {
    if (source.made) return readThrough(source.made);
    try {
        return parseSource(source.text, sampleRate);
    } catch (const SourceError& error) {
        throw sourceFailure(patch, source.pin, error);
    }
}

}  // namespace

// Frame f at f & mask: a power of two at least the delay and a block long,
// or, when that would pass the run's length, the whole run (mask all ones).
// No modulo per frame, and never longer than the run. Frames are below 2^31,
// so they fit a 32-bit size_t.
struct Render::Ring {
    std::vector<float> samples;
    size_t mask = SIZE_MAX;
    int32_t delay = 0;
    float at(int64_t frame) const { return samples[static_cast<size_t>(frame) & mask]; }
    float& at(int64_t frame) { return samples[static_cast<size_t>(frame) & mask]; }
    // What the wire delivers at `frame`: 0.0 before the delay has passed.
    float delivered(int32_t frame) const {
        const int32_t from = frame - delay;
        return from < 0 ? 0.0f : samples[static_cast<size_t>(from) & mask];
    }
};

struct Render::NodeRun {
    // Silent: a delayed wire whose delay reaches past the run, 0.0 all run.
    enum class Feed { Constant, Source, Direct, Delayed, Silent };
    struct Input {
        int32_t pin = 0;
        Feed feed = Feed::Constant;
        std::unique_ptr<SignalSource> source;
        InputPlan plan{wire::PinState::Static, -1};
        size_t ring = 0;     // Delayed
        PinRef from;         // Direct, Delayed
        // The last state queued for it from its output, so that a report that
        // changes nothing is not passed on (in a loop it would echo for ever).
        // None at first: the first state after a delay's zeros always goes.
        int32_t lastTold = -1;
        // The last state delivered to the instance for it; Streaming until the first.
        int32_t delivered = kStreaming;
    };
    struct Consumer {
        int32_t node, pin;
        int64_t delay;
        Input* input;
    };
    struct Output {
        int32_t pin = 0;
        int32_t state = kStreaming;  // as reported, from `since` on; Streaming until a report
        int64_t since = 0;
        bool reported = false;
        float held = 0.0f;           // its last sample, held while asleep
        std::vector<Consumer> consumers;
    };
    struct Pending {
        int64_t clock;
        int32_t pin, state;
    };

    std::unique_ptr<Instance> instance;
    // What the call watch is told of a call into the instance (patch/call_site.h).
    size_t node = 0;
    uint32_t caller(CallKind kind) const { return callCode(node, kind); }
    std::vector<float> arena;
    std::vector<float*> buffers;  // per pin
    std::vector<Input> inputs;    // in pin order
    std::vector<Output> outputs;  // in pin order
    std::vector<int32_t> outputOf;  // per pin: index into outputs, or -1
    // What fillInputs and keepForRings go through, so that a one-frame call
    // looks at nothing else: inputs fed by a source, inputs read from a
    // ring and outputs written into one, with their block buffers.
    struct RingCopy {
        float* buffer;
        Ring* ring;
        // Reads: the writing output's block buffer and the delay, so that
        // runPlainly takes a frame of this block from where it was written.
        const float* source = nullptr;
        int32_t delay = 0;
    };
    std::vector<Input*> sourced;
    int64_t sourcedTo = 0;  // the sourced inputs' buffers hold the block's frames up to here
    std::vector<RingCopy> ringReads, ringWrites;
    std::vector<Pending> pending;   // by clock, then pin; from `head` on
    size_t head = 0;
    bool opened = false;
    bool inputsRecorded = false;  // an input's samples are recorded, so they are filled even asleep
    bool feedsRings = false;      // an output feeds a delayed wire
    int64_t lastEvent = 0;   // the clock of the last event delivered
    // The sleep rule's verdict, kept up to date by every event and report:
    // the first frame from which the instance may sleep, kNever when it may not.
    int64_t sleepsFrom = kNever;
    int64_t heldFrames = 0;  // frames from the block's start known to hold every output's held sample
    int64_t runUntil = 0;    // the end of the last stretch it was run for
    InstanceStats stats;
    uint64_t timedTicks = 0;  // the processing calls timed, and their ticks
    int64_t timedCalls = 0;
};

RenderSettings settingsFor(const Patch& patch, const RunSettings& given) {
    RunSettings settings = given;
    if (!settings.frames && patch.file.frames) settings.frames = patch.file.frames;
    std::vector<std::unique_ptr<SignalSource>> opened;
    std::vector<const SignalSource*> all;
    for (const Source& source : patch.sources) {
        opened.push_back(openSource(patch, source, settings.sampleRate));
        all.push_back(opened.back().get());
    }
    const int64_t frames = runLength(all, settings);
    // The patch's block is a default, as 512 is: a shorter run shrinks it.
    if (!settings.blockSize && patch.file.block) settings.blockSize = static_cast<int32_t>(std::min<int64_t>(*patch.file.block, frames));
    try {
        checkSettings(settings, frames);
    } catch (const ToolError& error) {
        throw ToolError(error.code, patch.file.path + ": " + error.what());
    }
    RenderSettings render;
    render.frames = frames;
    render.sampleRate = settings.sampleRate;
    render.blockSize = blockSizeFor(settings, frames);
    return render;
}

Render::Render(const Patch& patch, const RenderSettings& settings) : patch(patch), settings(settings) {
    const auto block = static_cast<size_t>(settings.blockSize);
    for (size_t n = 0; n < patch.nodes.size(); ++n) {
        auto run = std::make_unique<NodeRun>();
        const ModuleInfo& module = patch.modules[patch.nodes[n].library];
        run->node = n;
        run->buffers.assign(module.pins.size(), nullptr);
        run->outputOf.assign(module.pins.size(), -1);
        for (const PinInfo& pin : module.pins) {
            if (pin.isOutput()) {
                run->outputOf[static_cast<size_t>(pin.index)] = static_cast<int32_t>(run->outputs.size());
                run->outputs.push_back({});
                run->outputs.back().pin = pin.index;
            } else {
                run->inputs.push_back({});
                run->inputs.back().pin = pin.index;
            }
        }
        nodes.push_back(std::move(run));
    }
    idleUntil.assign(nodes.size(), 0);
    // Groups that each run the whole block in one stretch run as one: the same
    // order, without a loop per instance around it.
    for (const Group& group : patch.groups) {
        if (!group.stretchLimit && !schedule.empty() && !schedule.back().stretchLimit)
            schedule.back().count += group.count;
        else
            schedule.push_back(group);
    }
    auto inputOf = [&](PinRef pin) -> NodeRun::Input& {
        for (NodeRun::Input& input : nodes[static_cast<size_t>(pin.node)]->inputs)
            if (input.pin == pin.pin) return input;
        throw ToolError(ExitCode::Usage, "internal: not an input");
    };
    for (const Source& source : patch.sources) {
        NodeRun::Input& input = inputOf(source.pin);
        input.feed = NodeRun::Feed::Source;
        input.source = openSource(patch, source, settings.sampleRate);
        input.plan = planFor(*input.source, settings.frames);
        if (input.plan.stepFrame >= 0)
            nodes[static_cast<size_t>(source.pin.node)]->pending.push_back({input.plan.stepFrame, source.pin.pin, kOneChange});
    }
    for (const Wire& wire : patch.wires) {
        NodeRun::Input& input = inputOf(wire.to);
        NodeRun& from = *nodes[static_cast<size_t>(wire.from.node)];
        NodeRun::Output& output = from.outputs[static_cast<size_t>(from.outputOf[static_cast<size_t>(wire.from.pin)])];
        output.consumers.push_back({wire.to.node, wire.to.pin, wire.delay, &input});
        input.from = wire.from;
        if (wire.delay == 0) {
            input.feed = NodeRun::Feed::Direct;
            continue;
        }
        if (wire.delay >= settings.frames) {
            input.feed = NodeRun::Feed::Silent;
            continue;
        }
        input.feed = NodeRun::Feed::Delayed;
        input.ring = rings.size();
        auto ring = std::make_unique<Ring>();
        ring->delay = static_cast<int32_t>(wire.delay);  // below the run's length
        int64_t size = 1;
        while (size < wire.delay + settings.blockSize) size *= 2;
        if (size >= settings.frames)
            size = settings.frames;
        else
            ring->mask = static_cast<size_t>(size - 1);
        ring->samples.assign(static_cast<size_t>(size), 0.0f);
        rings.push_back(std::move(ring));
        from.feedsRings = true;
    }
    for (const PinRef& pin : patch.record)
        if (!patch.isOutput(pin)) nodes[static_cast<size_t>(pin.node)]->inputsRecorded = true;
    for (auto& run : nodes)
        std::sort(run->pending.begin(), run->pending.end(),
                  [](const NodeRun::Pending& a, const NodeRun::Pending& b) { return a.clock != b.clock ? a.clock < b.clock : a.pin < b.pin; });

    // Buffers: one block per pin, but an input wired without a delay reads its output's.
    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeRun& run = *nodes[n];
        size_t owned = run.outputs.size();
        for (const NodeRun::Input& input : run.inputs) owned += input.feed != NodeRun::Feed::Direct;
        run.arena.assign(owned * block, 0.0f);
        size_t next = 0;
        for (NodeRun::Output& output : run.outputs) run.buffers[static_cast<size_t>(output.pin)] = run.arena.data() + block * next++;
        const ModuleInfo& module = patch.modules[patch.nodes[n].library];
        for (NodeRun::Input& input : run.inputs) {
            if (input.feed == NodeRun::Feed::Direct) continue;
            float* buffer = run.arena.data() + block * next++;
            run.buffers[static_cast<size_t>(input.pin)] = buffer;
            if (input.feed == NodeRun::Feed::Constant) {
                const PinInfo& pin = module.pins[static_cast<size_t>(input.pin)];
                std::fill(buffer, buffer + block, defaultTextToSample(pin.hasDefault ? pin.defaultText.c_str() : nullptr));
            } else if (input.feed == NodeRun::Feed::Source && input.plan.initial == wire::PinState::Static &&
                       input.plan.stepFrame < 0) {
                // A source that never changes is rendered once.
                input.source->render(0, buffer, 1);
                std::fill(buffer + 1, buffer + block, buffer[0]);
                input.feed = NodeRun::Feed::Constant;
            }
        }
    }
    for (auto& run : nodes)
        for (NodeRun::Input& input : run->inputs)
            if (input.feed == NodeRun::Feed::Direct) {
                const NodeRun& from = *nodes[static_cast<size_t>(input.from.node)];
                run->buffers[static_cast<size_t>(input.pin)] = from.buffers[static_cast<size_t>(input.from.pin)];
            }
    for (auto& run : nodes)
        for (NodeRun::Input& input : run->inputs) {
            if (input.feed == NodeRun::Feed::Source) run->sourced.push_back(&input);
            if (input.feed != NodeRun::Feed::Delayed) continue;
            Ring* ring = rings[input.ring].get();
            NodeRun& from = *nodes[static_cast<size_t>(input.from.node)];
            float* written = from.buffers[static_cast<size_t>(input.from.pin)];
            run->ringReads.push_back({run->buffers[static_cast<size_t>(input.pin)], ring, written, ring->delay});
            from.ringWrites.push_back({written, ring});
        }

    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeRun& run = *nodes[n];
        const Library& library = *patch.libraries[patch.nodes[n].library];
        child::watchCalling(run.caller(CallKind::Make));
        run.instance = makeInstance(library);
        run.instance->keptLimit = settings.keptPerCall;
        for (size_t pin = 0; pin < run.buffers.size(); ++pin) run.instance->bindBuffer(static_cast<int32_t>(pin), run.buffers[pin]);
        run.instance->setSampleRate(static_cast<float>(settings.sampleRate));
        run.instance->setBlockSize(settings.blockSize);
        child::watchCalling(child::kNoCall);
        run.instance->clearLog();
    }
    startSeconds = secondsNow();
    startTicks = ticksNow();
}

Render::~Render() { close(); }

void Render::close() {
    for (auto& run : nodes) {
        if (!run->instance) continue;
        child::watchCalling(run->caller(CallKind::Close));
        run->instance.reset();
        child::watchCalling(child::kNoCall);
    }
}

const float* Render::samples(PinRef pin) const {
    return nodes[static_cast<size_t>(pin.node)]->buffers[static_cast<size_t>(pin.pin)];
}

std::vector<InstanceStats> Render::stats() const {
    std::vector<InstanceStats> all;
    for (const auto& run : nodes) {
        all.push_back(run->stats);
        all.back().framesSlept += produced - run->runUntil;  // passed over since it last ran
        if (run->timedCalls)  // events are timed each, processing calls by sample
            all.back().ticks += static_cast<uint64_t>(static_cast<double>(run->timedTicks) *
                                                      static_cast<double>(run->stats.calls) / static_cast<double>(run->timedCalls));
    }
    return all;
}

double Render::secondsPerTick() const {
    const uint64_t ticks = ticksNow() - startTicks;
    return ticks ? (secondsNow() - startSeconds) / static_cast<double>(ticks) : 0.0;
}

void Render::step() {
    currentStart = produced;
    currentFrames = static_cast<int32_t>(std::min<int64_t>(settings.blockSize, settings.frames - produced));
    const int64_t end = currentStart + currentFrames;
    for (const Group& group : schedule) {
        if (group.stretchLimit == 1) {
            runOneFrameLoop(group);
            continue;
        }
        const int64_t stretch = group.stretchLimit ? std::min<int64_t>(group.stretchLimit, currentFrames) : currentFrames;
        for (int64_t start = currentStart; start < end; start += stretch)
            for (size_t i = 0; i < group.count; ++i) {
                const int32_t node = patch.order[group.first + i];
                const int64_t stretchEnd = std::min(start + stretch, end);
                if (stretchEnd > idleUntil[static_cast<size_t>(node)]) runNode(node, start, stretchEnd);
            }
    }
    produced = end;
}

// A loop whose shortest delay is one frame calls every instance on it once
// per frame. While every one of them needs nothing but its delayed inputs
// (see plainStretchEnd), runPlainly calls them; any other frame goes
// through runNode for each.
void Render::runOneFrameLoop(const Group& group) {
    loopRuns.clear();
    for (size_t i = 0; i < group.count; ++i) loopRuns.push_back(nodes[static_cast<size_t>(patch.order[group.first + i])].get());
    const int64_t end = currentStart + currentFrames;
    for (int64_t at = currentStart; at < end;) {
        const int64_t plainEnd = plainStretchEnd(at, end);
        if (plainEnd > at) {
            at = runPlainly(group, at, plainEnd);
            continue;
        }
        runFrame(group, at, 0);
        ++at;
    }
}

// Frame `at` of the loop's instances from the `from`-th on, each by runNode.
void Render::runFrame(const Group& group, int64_t at, size_t from) {
    for (size_t i = from; i < group.count; ++i) {
        const int32_t node = patch.order[group.first + i];
        if (at >= idleUntil[static_cast<size_t>(node)]) runNode(node, at, at + 1);
    }
}

// How far from `at` every instance on the loop can be called plainly: opened,
// awake, no event due, its sources rendered for the block. Only an event or
// a report changes that, and only a call that asks something of the host
// makes either while the loop runs. `at` itself when one of them cannot.
int64_t Render::plainStretchEnd(int64_t at, int64_t end) const {
    int64_t until = end;
    for (const NodeRun* run : loopRuns) {
        if (!run->opened) return at;
        const int64_t nextEvent = run->head < run->pending.size() ? run->pending[run->head].clock : kNever;
        until = std::min({until, run->sleepsFrom, run->sourcedTo, nextEvent});
    }
    return std::max(until, at);
}

// Calls the loop's instances over [from, to) frame by frame: each delayed
// input's sample in, the call; what runNode and process keep (stretches,
// calls, held samples, rings, time) is kept once for the whole stretch. A
// delayed input takes a frame of this block straight from the block buffer
// of the output that wrote it (the group before has run the whole block, an
// instance of the loop every frame before this one), an earlier one from
// the ring. Each call is named to the call watch with one store; a pass over
// the loop counts as progress once. Stops after the frame in which a call
// asked something of the host, whose answer may wake or queue events for
// the instances after it: they run that frame through runNode. Returns the
// frame it stopped at.
int64_t Render::runPlainly(const Group& group, int64_t from, int64_t to) {
    const auto first = static_cast<int32_t>(from - currentStart);
    const auto start = static_cast<int32_t>(currentStart);  // frames are below 2^31
    int32_t last = static_cast<int32_t>(to - currentStart);
    size_t asked = loopRuns.size();  // the instance whose call asked, if any
    for (int32_t f = first; f < last && asked == loopRuns.size(); ++f) {
        for (size_t i = 0; i < loopRuns.size(); ++i) {
            NodeRun& run = *loopRuns[i];
            for (const NodeRun::RingCopy& read : run.ringReads)
                read.buffer[f] = f >= read.delay ? read.source[f - read.delay] : read.ring->delivered(start + f);
            run.instance->sampleClock = start + f;
            child::watchNaming(run.caller(CallKind::Process));
            if (timedCall(run.stats.calls + (f - first))) {
                const uint64_t before = ticksNow();
                run.instance->process(f, 1);
                run.timedTicks += ticksNow() - before;
                ++run.timedCalls;
            } else {
                run.instance->process(f, 1);
            }
            if (!run.instance->requests.empty()) {
                asked = i;
                last = f + 1;
                break;
            }
        }
        child::watchCalling(child::kNoCall);
    }
    // Every instance up to the one that asked ran through `last`, those after it to the frame before.
    for (size_t i = 0; i < loopRuns.size(); ++i) {
        NodeRun& run = *loopRuns[i];
        const int32_t ran = last - first - (i > asked ? 1 : 0);
        if (!ran) continue;
        run.stats.framesSlept += from - run.runUntil;  // as in runNode
        run.runUntil = from + ran;
        keepCalls(run, ran, ran, from + ran);
        keepForRings(run, from, from + ran);
    }
    if (asked == loopRuns.size()) return to;
    const int64_t at = currentStart + last - 1;
    collectReports(*loopRuns[asked], at);
    runFrame(group, at, asked + 1);  // the rest of the frame sees the answer
    return at + 1;
}

// fillInputs, awake, process and keepForRings are forced inline into
// runNode: a loop's short stretches pass through all four, and the calls
// between them cost a fifth of it.
[[gnu::always_inline]] inline void Render::fillInputs(NodeRun& run, int64_t start, int64_t end) {
    const auto offset = static_cast<size_t>(start - currentStart);
    const auto frames = static_cast<int32_t>(end - start);
    // The rest of the block at once: a loop's one-frame stretches then cost
    // no call into the sources each.
    if (start >= run.sourcedTo) {
        const int64_t blockEnd = currentStart + currentFrames;
        for (NodeRun::Input* input : run.sourced) {
            try {
                input->source->render(start, run.buffers[static_cast<size_t>(input->pin)] + offset,
                                      static_cast<int32_t>(blockEnd - start));
            } catch (const SourceError& error) {
                const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.get() == &run; });
                throw sourceFailure(patch, {static_cast<int32_t>(node - nodes.begin()), input->pin}, error);
            }
        }
        run.sourcedTo = blockEnd;
    }
    for (const NodeRun::RingCopy& read : run.ringReads) {
        float* buffer = read.buffer + offset;
        const Ring& ring = *read.ring;
        const int64_t from = start - ring.delay;
        int32_t i = 0;
        for (; i < frames && from + i < 0; ++i) buffer[i] = 0.0f;
        for (; i < frames; ++i) buffer[i] = ring.at(from + i);
    }
}

void Render::runNode(int32_t node, int64_t start, int64_t end) {
    NodeRun& run = *nodes[static_cast<size_t>(node)];
    run.stats.framesSlept += start - run.runUntil;  // the stretches step passed over
    run.runUntil = end;
    // Asleep for the whole stretch: no input is read, so none is filled (the
    // stretch that wakes it fills its own); the outputs hold.
    const int64_t nextEvent = run.head < run.pending.size() ? run.pending[run.head].clock : kNever;
    if (start >= run.sleepsFrom && nextEvent >= end) {
        hold(run, start, end);
        if (run.inputsRecorded) fillInputs(run, start, end);
        // Nothing to do until its next event when the buffers hold a whole block
        // and nothing else reads its stretches: step passes over it till then.
        if (run.heldFrames >= settings.blockSize && !run.inputsRecorded && !run.feedsRings)
            idleUntil[static_cast<size_t>(node)] = nextEvent;
    } else {
        awake(run, start, end);
    }
    if (run.feedsRings) keepForRings(run, start, end);
}

[[gnu::always_inline]] inline void Render::awake(NodeRun& run, int64_t start, int64_t end) {
    fillInputs(run, start, end);
    if (!run.opened) openNode(run);
    for (int64_t at = start; at < end;) {
        while (run.head < run.pending.size() && run.pending[run.head].clock <= at) {
            const NodeRun::Pending event = run.pending[run.head++];
            deliver(run, event.pin, event.state, at);
        }
        if (run.head > 64 && run.head * 2 > run.pending.size()) {
            run.pending.erase(run.pending.begin(), run.pending.begin() + static_cast<std::ptrdiff_t>(run.head));
            run.head = 0;
        }
        const int64_t next = run.head < run.pending.size() ? std::min(end, run.pending[run.head].clock) : end;
        if (at >= run.sleepsFrom)
            hold(run, at, next);
        else
            process(run, at, next);
        at = next;
    }
}

// What delayed wires will read later.
[[gnu::always_inline]] inline void Render::keepForRings(const NodeRun& run, int64_t start, int64_t end) {
    const auto frames = static_cast<int32_t>(end - start);
    for (const NodeRun::RingCopy& write : run.ringWrites) {
        const float* samples = write.buffer + (start - currentStart);
        for (int32_t i = 0; i < frames; ++i) write.ring->at(start + i) = samples[i];
    }
}

void Render::openNode(NodeRun& run) {
    run.instance->sampleClock = 0;
    for (size_t pin = 0; pin < run.buffers.size(); ++pin) run.instance->blockStartClock[static_cast<int32_t>(pin)] = 0;
    child::watchCalling(run.caller(CallKind::Open));
    run.instance->open();
    child::watchCalling(child::kNoCall);
    run.opened = true;
    collectReports(run, 0);
    // The first events tell every input's state as it stands now; events already
    // queued at frame 0 from outputs wired without a delay are part of that.
    std::vector<NodeRun::Pending> kept;
    for (size_t i = run.head; i < run.pending.size(); ++i) {
        const NodeRun::Pending& event = run.pending[i];
        const bool direct = std::any_of(run.inputs.begin(), run.inputs.end(), [&](const NodeRun::Input& input) {
            return input.pin == event.pin && input.feed == NodeRun::Feed::Direct;
        });
        if (!(event.clock == 0 && direct)) kept.push_back(event);
    }
    run.pending = std::move(kept);
    run.head = 0;
    for (NodeRun::Input& input : run.inputs) {
        int32_t state = kStatic;  // a constant, or a delayed wire's zeros
        if (input.feed == NodeRun::Feed::Source) {
            state = wire::code(input.plan.initial);
        } else if (input.feed == NodeRun::Feed::Direct) {
            const NodeRun& from = *nodes[static_cast<size_t>(input.from.node)];
            state = toldState(from.outputs[static_cast<size_t>(from.outputOf[static_cast<size_t>(input.from.pin)])].state);
            input.lastTold = state;
        }
        deliver(run, input.pin, state, 0);
    }
    // An output that says nothing of itself may do anything.
    for (size_t o = 0; o < run.outputs.size(); ++o)
        if (!run.outputs[o].reported) forward(run, o, kStreaming, 0);
}

void Render::deliver(NodeRun& run, int32_t pin, int32_t state, int64_t clock) {
    Instance& instance = *run.instance;
    instance.sampleClock = static_cast<int32_t>(clock);
    for (size_t p = 0; p < run.buffers.size(); ++p) instance.blockStartClock[static_cast<int32_t>(p)] = static_cast<int32_t>(currentStart);
    const uint64_t before = ticksNow();
    child::watchCalling(run.caller(CallKind::Event));
    instance.sendPinState(pin, static_cast<wire::PinState>(state));
    child::watchCalling(child::kNoCall);
    run.stats.ticks += ticksNow() - before;
    ++run.stats.events;
    run.lastEvent = clock;
    for (NodeRun::Input& input : run.inputs)
        if (input.pin == pin) input.delivered = state;
    collectReports(run, clock);
}

void Render::collectReports(NodeRun& run, int64_t now) {
    Instance& instance = *run.instance;
    run.stats.reports += static_cast<int64_t>(instance.reportCount);
    for (const StateReport& report : instance.reports) {
        if (run.stats.listed.size() >= settings.listedReports) break;
        run.stats.listed.push_back(report);
    }
    auto take = [&](const StateReport& report) {
        if (report.pin < 0 || static_cast<size_t>(report.pin) >= run.outputOf.size() || run.outputOf[static_cast<size_t>(report.pin)] < 0)
            return;  // not an output of this instance
        const auto o = static_cast<size_t>(run.outputOf[static_cast<size_t>(report.pin)]);
        // A clock in the past takes effect now: what has been run cannot change.
        const int64_t clock = std::max<int64_t>(report.clock, now);
        const int32_t state = static_cast<int32_t>(report.state);
        NodeRun::Output& output = run.outputs[o];
        output.state = state >= kStatic && state <= kStreaming ? state : kStreaming;
        output.since = clock;
        output.reported = true;
        forward(run, o, output.state, clock);
    };
    if (instance.reportCount <= instance.reports.size()) {
        for (const StateReport& report : instance.reports) take(report);
    } else {
        // More reports in one call than are kept: what the dropped ones said is
        // unknown, so every output may change from now on (Streaming, which is
        // always true) until its last report, which stands.
        for (const NodeRun::Output& output : run.outputs) take({output.pin, wire::PinState::Streaming, static_cast<int32_t>(now)});
        for (const auto& [pin, report] : instance.lastReport) take(report);
    }
    instance.clearLog();
    updateSleep(run);
}

void Render::forward(NodeRun& run, size_t o, int32_t state, int64_t clock) {
    for (const NodeRun::Consumer& consumer : run.outputs[o].consumers) {
        const int64_t at = clock + consumer.delay;
        if (at >= settings.frames) continue;
        NodeRun& to = *nodes[static_cast<size_t>(consumer.node)];
        NodeRun::Input& input = *consumer.input;
        if (input.lastTold == toldState(state)) continue;
        input.lastTold = toldState(state);
        const NodeRun::Pending event{at, consumer.pin, toldState(state)};
        const auto place = std::upper_bound(to.pending.begin() + static_cast<std::ptrdiff_t>(to.head), to.pending.end(), event,
                                            [](const NodeRun::Pending& a, const NodeRun::Pending& b) {
                                                return a.clock != b.clock ? a.clock < b.clock : a.pin < b.pin;
                                            });
        to.pending.insert(place, event);
        idleUntil[static_cast<size_t>(consumer.node)] = std::min(idleUntil[static_cast<size_t>(consumer.node)], at);
    }
}

// The sleep rule: an instance is not called for a stretch when every output
// was last reported Static at a clock at or after the instance's last event
// (a claim made on its inputs' states as they are) and before the stretch (so
// that the sample at that clock has been computed by the instance itself and
// is the one held), and no input streams: a module whose output stays put may
// still keep something of a moving input (a count, a running mean) that it
// would miss asleep. An input told OneChange changes at its event, which
// wakes the instance, and holds after it. An event at the stretch's first
// frame always wakes it, as no report can yet answer it; reports come at Open
// at the earliest, at frame 0, so the first stretch always runs.
//
// Only events and reports change the verdict, so it is found again after
// each of them, not at every stretch.
void Render::updateSleep(NodeRun& run) const {
    run.sleepsFrom = kNever;
    if (!settings.sleep) return;
    for (const NodeRun::Input& input : run.inputs)
        if (input.delivered == kStreaming) return;
    int64_t lastReport = -1;  // with no output, from the first frame
    for (const NodeRun::Output& output : run.outputs) {
        if (output.state != kStatic || output.since < run.lastEvent) return;
        lastReport = std::max(lastReport, output.since);
    }
    run.sleepsFrom = lastReport + 1;
}

void Render::hold(NodeRun& run, int64_t start, int64_t end) {
    const int64_t from = start - currentStart, to = end - currentStart;
    run.stats.framesSlept += end - start;
    if (to <= run.heldFrames) return;  // the buffers hold it already
    // Frames held from the block's start stay held while asleep, block after block.
    const bool extends = from <= run.heldFrames;
    for (const NodeRun::Output& output : run.outputs) {
        float* buffer = run.buffers[static_cast<size_t>(output.pin)];
        std::fill(buffer + (extends ? run.heldFrames : from), buffer + to, output.held);
    }
    if (extends) run.heldFrames = to;
}

// What processing calls over `frames` frames ending at `end` leave: the
// counts, and each output's last sample, held while the instance sleeps.
[[gnu::always_inline]] inline void Render::keepCalls(NodeRun& run, int64_t calls, int64_t frames, int64_t end) {
    run.stats.calls += calls;
    run.stats.framesProcessed += frames;
    run.heldFrames = 0;
    for (NodeRun::Output& output : run.outputs)
        output.held = run.buffers[static_cast<size_t>(output.pin)][end - 1 - currentStart];
}

[[gnu::always_inline]] inline void Render::process(NodeRun& run, int64_t start, int64_t end) {
    Instance& instance = *run.instance;
    instance.sampleClock = static_cast<int32_t>(start);
    const bool timed = timedCall(run.stats.calls);
    const uint64_t before = timed ? ticksNow() : 0;
    child::watchCalling(run.caller(CallKind::Process));
    instance.process(static_cast<int32_t>(start - currentStart), static_cast<int32_t>(end - start));
    child::watchCalling(child::kNoCall);
    if (timed) {
        run.timedTicks += ticksNow() - before;
        ++run.timedCalls;
    }
    keepCalls(run, 1, end - start, end);
    if (!instance.requests.empty()) collectReports(run, start);
}

std::vector<TraceInfo> recordedTraces(const Patch& patch) {
    std::vector<TraceInfo> traces;
    for (const PinRef& pin : patch.record) traces.push_back({patch.pinText(pin), patch.isOutput(pin)});
    return traces;
}

PatchResult renderPatch(const Patch& patch, const RenderSettings& settings, const PatchWriters& writers) {
    PatchResult result;
    result.settings = settings;
    for (const PinRef& pin : patch.record) result.recorded.push_back({pin, patch.pinText(pin), patch.isOutput(pin), 0.0f, 0, {}});
    std::vector<uint32_t> last(patch.record.size(), 0);
    std::vector<const float*> samples(patch.record.size());
    std::vector<size_t> toWav;  // the recorded pins the WAV file takes, in record order
    for (size_t r = 0; r < patch.record.size(); ++r)
        if (!writers.wavOutputsOnly || patch.isOutput(patch.record[r])) toWav.push_back(r);
    std::vector<const float*> wavSamples(toWav.size());
    child::CallWatch watch("patch");
    Render render(patch, settings);
    while (!render.finished()) {
        render.step();
        const int64_t start = render.blockStart();
        const int32_t frames = render.blockFrames();
        for (size_t r = 0; r < patch.record.size(); ++r) {
            samples[r] = render.samples(patch.record[r]);
            RecordedPin& track = result.recorded[r];
            for (int32_t i = 0; i < frames; ++i) {
                const uint32_t bits = bitsOf(samples[r][i]);
                if (start + i == 0) {
                    track.start = samples[r][i];
                } else if (bits != last[r]) {
                    const OutputChange change{static_cast<int32_t>(r), start + i, samples[r][i]};
                    if (track.listed.size() < kListedChanges) track.listed.push_back(change);
                    ++track.changeCount;
                    if (writers.plot && track.output) writers.plot->change(change);
                }
                last[r] = bits;
            }
        }
        if (writers.csv) writers.csv->write(samples.data(), frames);
        if (writers.wav) {
            for (size_t w = 0; w < toWav.size(); ++w) wavSamples[w] = samples[toWav[w]];
            writers.wav->write(wavSamples.data(), frames);
        }
        if (writers.plot) writers.plot->add(samples.data(), start, frames);
        child::watchFrames(start + frames);
    }
    result.stats = render.stats();
    result.secondsPerTick = render.secondsPerTick();
    render.close();
    return result;
}

std::string summaryText(const Patch& patch, const PatchResult& result) {
    std::ostringstream out;
    out << patch.file.path << ": " << patch.nodes.size() << " instance" << (patch.nodes.size() == 1 ? "" : "s") << ", "
        << result.settings.frames << " frames at " << result.settings.sampleRate << " Hz, blocks of "
        << result.settings.blockSize << (result.settings.sleep ? "" : ", no sleeping") << "\n";
    for (size_t n = 0; n < patch.nodes.size(); ++n) {
        const InstanceStats& stats = result.stats[n];
        out << "  " << patch.nodes[n].name << ": " << stats.calls << " calls, " << stats.framesProcessed
            << " frames processed, " << stats.framesSlept << " slept, " << stats.reports << " reports, " << stats.events
            << " events\n";
    }
    for (const RecordedPin& track : result.recorded) {
        out << "  " << track.name << ": starts at " << track.start << ", " << track.changeCount << " change"
            << (track.changeCount == 1 ? "" : "s") << "\n";
        for (size_t shown = 0; shown < track.listed.size(); ++shown) {
            if (shown == 20) {
                out << "    ... " << track.changeCount - 20 << " more\n";
                break;
            }
            out << "    sample " << track.listed[shown].frame << " -> " << track.listed[shown].value << "\n";
        }
    }
    return out.str();
}

namespace {

nlohmann::ordered_json reportList(const Patch& patch, int32_t node, const InstanceStats& stats) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    const ModuleInfo& module = patch.moduleOf(node);
    for (const StateReport& report : stats.listed) {
        const bool known = report.pin >= 0 && static_cast<size_t>(report.pin) < module.pins.size();
        list.push_back({{"pin", known ? module.pins[static_cast<size_t>(report.pin)].name : std::to_string(report.pin)},
                        {"state", stateName(static_cast<int32_t>(report.state))},
                        {"clock", report.clock}});
    }
    return list;
}

}  // namespace

nlohmann::ordered_json summaryJson(const Patch& patch, const PatchResult& result) {
    nlohmann::ordered_json json;
    json["version"] = toolVersion();
    json["patch"] = patch.file.path;
    json["frames"] = result.settings.frames;
    json["sampleRate"] = result.settings.sampleRate;
    json["blockSize"] = result.settings.blockSize;
    json["sleep"] = result.settings.sleep;
    json["instances"] = nlohmann::ordered_json::array();
    for (size_t n = 0; n < patch.nodes.size(); ++n) {
        const InstanceStats& stats = result.stats[n];
        json["instances"].push_back({{"name", patch.nodes[n].name},
                                     {"library", patch.nodes[n].libraryPath},
                                     {"id", patch.modules[patch.nodes[n].library].id},
                                     {"calls", stats.calls},
                                     {"framesProcessed", stats.framesProcessed},
                                     {"framesSlept", stats.framesSlept},
                                     {"reports", stats.reports},
                                     {"events", stats.events},
                                     {"seconds", static_cast<double>(stats.ticks) * result.secondsPerTick},
                                     {"reportsListed", reportList(patch, static_cast<int32_t>(n), stats)}});
    }
    json["recorded"] = nlohmann::ordered_json::array();
    for (const RecordedPin& track : result.recorded) {
        nlohmann::ordered_json changes = nlohmann::ordered_json::array();
        for (const OutputChange& change : track.listed) changes.push_back({{"sample", change.frame}, {"value", change.value}});
        json["recorded"].push_back({{"pin", track.name},
                                    {"output", track.output},
                                    {"start", track.start},
                                    {"changes", track.changeCount},
                                    {"listed", track.listed.size()},
                                    {"list", changes}});
    }
    return json;
}

}  // namespace plughost::patch
