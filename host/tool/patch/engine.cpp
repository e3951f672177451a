#include "patch/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <sstream>

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "child/child_process.h"
#include "child/isolation.h"
#include "patch/call_site.h"
#include "plughost/float_bits.h"
#include "threads/threads.h"
#include "tool_error.h"
#include "version.h"
#include "writers/json.h"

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
    JsonPath where;  // the entry as written
    for (const Source& source : patch.sources)
        if (source.pin == pin) where = JsonPath().key("inputs").key(source.key);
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
// so they fit a 32-bit size_t. A writer and a reader a block or more apart
// never touch the same frame's place in one block, so they may run at once.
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

// Blocks of floats, each starting on a cache line of its own, so that the
// blocks of two instances on two threads never share one.
class Blocks {
public:
    static constexpr size_t kLine = child::kLine / sizeof(float);  // floats
    void assign(size_t count, size_t frames) {
        stride = (frames + kLine - 1) / kLine * kLine;
        storage.assign(count ? count * stride + kLine - 1 : 0, 0.0f);
        const auto address = reinterpret_cast<uintptr_t>(storage.data());
        first = storage.data() + (kLine - address / sizeof(float) % kLine) % kLine;
    }
    float* at(size_t index) { return first + index * stride; }

private:
    std::vector<float> storage;
    float* first = nullptr;
    size_t stride = 0;
};

struct Render::NodeRun {
    // Silent: a delayed wire whose delay reaches past the run, 0.0 all run.
    enum class Feed { Constant, Source, Direct, Delayed, Silent };
    struct Input {
        int32_t pin = 0;
        Feed feed = Feed::Constant;
        // Constant and Silent, read by this instance alone: its buffer is the
        // render's block of `constant` (pooled, its index), or, past
        // kPooledConstants values, its part's scratch with `constant` written
        // into it before every stretch the instance runs (refilled).
        size_t pooled = SIZE_MAX;
        bool refilled = false;
        float constant = 0.0f;
        bool heldConstant() const { return feed == Feed::Constant || feed == Feed::Silent; }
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
        NodeRun* node;
        int32_t pin;
        int64_t delay;
        Input* input;
        // In another part, a block or more later: its events wait for the block's end.
        bool deferred;
    };
    struct Output {
        int32_t pin = 0;
        int32_t state = kStreaming;  // as reported, from `since` on; Streaming until a report
        int64_t since = 0;
        bool reported = false;
        bool owned = false;          // a buffer of its own (read or recorded), not scratch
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
    Part* part = nullptr;
    size_t group = 0;  // into Patch::groups
    Blocks owned;      // the buffers of the pins it reads alone or someone records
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
    struct SourcedInput {
        SignalSource* source;
        float* buffer;
        int32_t pin;
    };
    std::vector<SourcedInput> sourced;
    int64_t sourcedTo = 0;  // the sourced inputs' buffers hold the block's frames up to here
    std::vector<RingCopy> ringReads, ringWrites;
    std::vector<Pending> pending;   // by clock, then pin; from `head` on
    size_t head = 0;
    int64_t nextEvent() const { return head < pending.size() ? pending[head].clock : kNever; }
    bool opened = false;
    bool refills = false;         // an input is refilled (see Input::refilled)
    bool inputsRecorded = false;  // an input's samples are recorded, so they are filled even asleep
    bool feedsRings = false;      // an output feeds a delayed wire
    // Sources alone fill its inputs (none is refilled or read from a ring) and
    // no ring keeps its outputs: an open, awake stretch without an event is
    // its sources and the call (runNode's first case).
    bool sourcesOnly = false;
    int64_t lastEvent = 0;   // the clock of the last event delivered
    // The sleep rule's verdict, kept up to date by every event and report:
    // the first frame from which the instance may sleep, kNever when it may not.
    int64_t sleepsFrom = kNever;
    int64_t heldFrames = 0;  // frames from the block's start known to hold every output's held sample
    int64_t runUntil = 0;    // the end of the last stretch it was run for
    // A part need not run it for a stretch that ends at or before this frame
    // (asleep, its buffers holding, no event before then); 0 when unknown.
    int64_t idleUntil = 0;
    InstanceStats stats;
    uint64_t timedTicks = 0;  // the processing calls timed, and their ticks
    int64_t timedCalls = 0;
};

struct Render::Part {
    std::vector<NodeRun*> nodes;     // in patch order
    std::vector<Group> schedule;     // into nodes: its groups, those without stretches joined
    std::vector<std::vector<NodeRun*>> loops;  // per schedule entry: a one-frame loop's instances, else none
    std::vector<size_t> waitsFor;    // see Part in graph.h
    bool oneThread = false;
    bool awaited = false;            // a part waits for it: its end is announced
    Blocks scratch;                  // per pin of one instance, shared by its instances in turn
    child::WatchSlot* slot = &child::watchSlots[0];  // of the thread running it
    // Events for instances of other parts (Consumer::deferred), passed on in
    // this order once the block is done.
    struct Deferred {
        NodeRun* node;
        NodeRun::Pending event;
    };
    std::vector<Deferred> deferred;
    // What stopped it this block: thrown while its group `failedGroup` ran.
    std::exception_ptr failure;
    size_t failedGroup = SIZE_MAX;
    std::atomic<int64_t> doneRound{0};  // the last round of the crew it finished
};

// The threads beside the one that made the render. Each round (a block) they
// and that thread claim parts in order from one counter; a part whose reads
// are not done yet is waited for. The making thread alone runs the parts of
// libraries kept to one thread, in their turn among the others.
struct Render::Crew {
    Crew(Render& render, int32_t threads) : render(render) {
        for (int32_t index = 1; index < threads; ++index)
            workers.push_back(std::make_unique<threads::Thread>([this, index] { work(index); }));
    }
    ~Crew() {
        stopping.store(true);
        meeting.wake();
        workers.clear();  // joined
    }
    void work(int32_t index) {
        child::WatchSlot& slot = child::watchSlots[index];
        int64_t seen = 0;
        for (;;) {
            meeting.waitUntil([&] { return round.load() != seen || stopping.load(); });
            if (stopping.load()) return;
            seen = round.load();
            // Again each round: another render's crew may have used the slot.
            child::watchThisThread(slot);
            render.claimParts(slot, false, seen);
            if (busy.fetch_sub(1) == 1) meeting.wake();
        }
    }
    void runBlock() {
        claimed.store(0);
        busy.store(static_cast<int32_t>(workers.size()));
        const int64_t now = round.load() + 1;
        round.store(now);
        meeting.wake();
        render.claimParts(child::watchSlots[0], true, now);
        meeting.waitUntil([&] { return busy.load() == 0; });
    }

    Render& render;
    threads::Meeting meeting;
    std::atomic<int64_t> round{0};
    std::atomic<size_t> claimed{0};
    std::atomic<int32_t> busy{0};
    std::atomic<bool> stopping{false};
    std::vector<std::unique_ptr<threads::Thread>> workers;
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

Render::Render(const Patch& patch, const RenderSettings& settings, const std::vector<PinRef>& read)
    : patch(patch), settings(settings) {
    const auto block = static_cast<size_t>(settings.blockSize);
    std::vector<size_t> groupOf(patch.nodes.size());
    for (size_t g = 0; g < patch.groups.size(); ++g)
        for (size_t i = 0; i < patch.groups[g].count; ++i) groupOf[static_cast<size_t>(patch.order[patch.groups[g].first + i])] = g;
    for (size_t n = 0; n < patch.nodes.size(); ++n) {
        auto run = std::make_unique<NodeRun>();
        const ModuleInfo& module = patch.modules[patch.nodes[n].library];
        run->node = n;
        run->group = groupOf[n];
        run->buffers.assign(module.pins.size(), nullptr);
        run->outputOf.assign(module.pins.size(), -1);
        size_t outputs = 0;
        for (const PinInfo& pin : module.pins) outputs += pin.direction == wire::direction::kOutput;
        run->outputs.reserve(outputs);
        run->inputs.reserve(module.pins.size() - outputs);
        for (const PinInfo& pin : module.pins) {
            if (pin.isOutput()) {
                run->outputOf[static_cast<size_t>(pin.index)] = static_cast<int32_t>(run->outputs.size());
                run->outputs.push_back({});
                run->outputs.back().pin = pin.index;
            } else {
                run->inputs.push_back({});
                run->inputs.back().pin = pin.index;
                run->inputs.back().constant = defaultTextToSample(pin.hasDefault ? pin.defaultText.c_str() : nullptr);
            }
        }
        nodes.push_back(std::move(run));
    }

    // The parts, each with its groups' instances and schedule.
    std::vector<size_t> partOfGroup(patch.groups.size());
    for (const patch::Part& split : splitPatch(patch, settings.blockSize, settings.threads, settings.leastPartWork)) {
        auto part = std::make_unique<Part>();
        part->waitsFor = split.waitsFor;
        part->oneThread = split.oneThread;
        for (size_t g : split.groups) {
            const Group& group = patch.groups[g];
            partOfGroup[g] = parts.size();
            Group local = group;
            local.first = part->nodes.size();
            for (size_t i = 0; i < group.count; ++i) part->nodes.push_back(nodes[static_cast<size_t>(patch.order[group.first + i])].get());
            // Groups that each run the whole block in one stretch run as one:
            // the same order, without a loop per instance around it.
            if (!local.stretchLimit && !part->schedule.empty() && !part->schedule.back().stretchLimit)
                part->schedule.back().count += local.count;
            else
                part->schedule.push_back(local);
        }
        for (const Group& entry : part->schedule) {
            part->loops.emplace_back();
            if (entry.stretchLimit == 1)
                part->loops.back().assign(part->nodes.begin() + static_cast<std::ptrdiff_t>(entry.first),
                                          part->nodes.begin() + static_cast<std::ptrdiff_t>(entry.first + entry.count));
        }
        parts.push_back(std::move(part));
    }
    for (auto& part : parts)
        for (size_t waited : part->waitsFor) parts[waited]->awaited = true;
    for (auto& run : nodes) run->part = parts[partOfGroup[run->group]].get();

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
        if (input.plan.initial == wire::PinState::Static && input.plan.stepFrame < 0) {
            // A source that never changes is rendered once.
            input.source->render(0, &input.constant, 1);
            input.source.reset();
            input.feed = NodeRun::Feed::Constant;
        }
    }
    for (const Wire& wire : patch.wires) {
        NodeRun::Input& input = inputOf(wire.to);
        NodeRun& from = *nodes[static_cast<size_t>(wire.from.node)];
        NodeRun& to = *nodes[static_cast<size_t>(wire.to.node)];
        NodeRun::Output& output = from.outputs[static_cast<size_t>(from.outputOf[static_cast<size_t>(wire.from.pin)])];
        output.consumers.push_back({&to, wire.to.pin, wire.delay, &input, to.part != from.part && wire.delay >= settings.blockSize});
        output.owned = true;
        input.from = wire.from;
        if (wire.delay == 0) {
            input.feed = NodeRun::Feed::Direct;
            continue;
        }
        if (wire.delay >= settings.frames) {
            input.feed = NodeRun::Feed::Silent;
            input.constant = 0.0f;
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
    // Pins someone reads after the instance's stretch: recorded, asked for, and
    // every input of a loop's instance, as a loop runs its instances by turns.
    std::vector<bool> inLoop(nodes.size(), false);
    for (const Group& group : patch.groups)
        for (size_t i = 0; i < group.count && group.loop; ++i) inLoop[static_cast<size_t>(patch.order[group.first + i])] = true;
    std::vector<std::vector<bool>> kept(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) kept[n].assign(nodes[n]->buffers.size(), inLoop[n]);
    for (const std::vector<PinRef>* pins : {&patch.record, &read})
        for (const PinRef& pin : *pins) {
            kept[static_cast<size_t>(pin.node)][static_cast<size_t>(pin.pin)] = true;
            if (!patch.isOutput(pin)) nodes[static_cast<size_t>(pin.node)]->inputsRecorded = true;
        }
    for (auto& run : nodes)
        std::sort(run->pending.begin(), run->pending.end(),
                  [](const NodeRun::Pending& a, const NodeRun::Pending& b) { return a.clock != b.clock ? a.clock < b.clock : a.pin < b.pin; });

    // Buffers: a block of its own for each pin kept or read by another
    // instance; an input wired without a delay reads its output's; an input
    // held at a constant reads the render's block of that value, which no
    // one writes; every other pin a block of its part's scratch, distinct
    // within the instance.
    std::vector<size_t> scratchPins(parts.size(), 0);
    std::map<uint32_t, size_t> constantBlock;  // a constant's bits -> its block in `constants`
    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeRun& run = *nodes[n];
        size_t owned = 0, shared = 0;
        for (NodeRun::Output& output : run.outputs) {
            output.owned = output.owned || kept[n][static_cast<size_t>(output.pin)];
            (output.owned ? owned : shared) += 1;
        }
        for (NodeRun::Input& input : run.inputs) {
            if (input.feed == NodeRun::Feed::Direct) continue;
            const bool own = kept[n][static_cast<size_t>(input.pin)];
            if (!own && input.heldConstant()) {
                const auto found = constantBlock.find(bitsOf(input.constant));
                if (found != constantBlock.end()) {
                    input.pooled = found->second;
                    continue;
                }
                if (constantBlock.size() < kPooledConstants) {
                    input.pooled = constantBlock.size();
                    constantBlock.emplace(bitsOf(input.constant), input.pooled);
                    continue;
                }
            }
            (own ? owned : shared) += 1;
            input.refilled = !own && input.heldConstant();
            run.refills = run.refills || input.refilled;
        }
        run.owned.assign(owned, block);
        size_t& most = scratchPins[partOfGroup[run.group]];
        most = std::max(most, shared);
    }
    for (size_t p = 0; p < parts.size(); ++p) parts[p]->scratch.assign(scratchPins[p], block);
    constants.assign(constantBlock.size() * block, 0.0f);
    for (const auto& [bits, index] : constantBlock)
        std::fill_n(constants.begin() + static_cast<std::ptrdiff_t>(index * block), block, floatOf(bits));
    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeRun& run = *nodes[n];
        size_t owned = 0, shared = 0;
        auto place = [&](int32_t pin, bool own) {
            float* buffer = own ? run.owned.at(owned++) : run.part->scratch.at(shared++);
            run.buffers[static_cast<size_t>(pin)] = buffer;
            return buffer;
        };
        for (NodeRun::Output& output : run.outputs) place(output.pin, output.owned);
        for (NodeRun::Input& input : run.inputs) {
            if (input.feed == NodeRun::Feed::Direct) continue;
            if (input.pooled != SIZE_MAX) {
                run.buffers[static_cast<size_t>(input.pin)] = constants.data() + input.pooled * block;
                continue;
            }
            float* buffer = place(input.pin, kept[n][static_cast<size_t>(input.pin)]);
            if (!input.refilled && input.heldConstant())
                std::fill(buffer, buffer + block, input.constant);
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
            if (input.feed == NodeRun::Feed::Source)
                run->sourced.push_back({input.source.get(), run->buffers[static_cast<size_t>(input.pin)], input.pin});
            if (input.feed != NodeRun::Feed::Delayed) continue;
            Ring* ring = rings[input.ring].get();
            NodeRun& from = *nodes[static_cast<size_t>(input.from.node)];
            float* written = from.buffers[static_cast<size_t>(input.from.pin)];
            run->ringReads.push_back({run->buffers[static_cast<size_t>(input.pin)], ring, written, ring->delay});
            from.ringWrites.push_back({written, ring});
        }
    for (auto& run : nodes) run->sourcesOnly = !run->refills && run->ringReads.empty() && !run->feedsRings;

    for (size_t n = 0; n < nodes.size(); ++n) {
        NodeRun& run = *nodes[n];
        const Library& library = *patch.libraries[patch.nodes[n].library];
        child::watchCalling(child::watchSlots[0], run.caller(CallKind::Make));
        run.instance = makeInstance(library);
        run.instance->keptLimit = settings.keptPerCall;
        run.instance->keptRequests = 0;  // counted only: a call that asked is looked at again
        for (size_t pin = 0; pin < run.buffers.size(); ++pin) run.instance->bindBuffer(static_cast<int32_t>(pin), run.buffers[pin]);
        run.instance->setSampleRate(static_cast<float>(settings.sampleRate));
        run.instance->setBlockSize(settings.blockSize);
        child::watchCalling(child::watchSlots[0], child::kNoCall);
        run.instance->clearLog();
    }
    startSeconds = secondsNow();
    startTicks = ticksNow();
}

Render::~Render() { close(); }

void Render::close() {
    crew.reset();
    for (auto& run : nodes) {
        if (!run->instance) continue;
        child::watchCalling(child::watchSlots[0], run->caller(CallKind::Close));
        run->instance.reset();
        child::watchCalling(child::watchSlots[0], child::kNoCall);
    }
}

const float* Render::samples(PinRef pin) const {
    return nodes[static_cast<size_t>(pin.node)]->buffers[static_cast<size_t>(pin.pin)];
}

std::vector<InstanceStats> Render::stats() const {
    std::vector<InstanceStats> all;
    all.reserve(nodes.size());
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
    // The first block opens every instance: on this thread, part by part.
    if (produced > 0 && parts.size() > 1 && settings.threads > 1) {
        if (!crew) crew = std::make_unique<Crew>(*this, std::min<int32_t>(settings.threads, static_cast<int32_t>(parts.size())));
        crew->runBlock();
    } else {
        for (auto& part : parts) runPart(*part, child::watchSlots[0]);
    }
    finishBlock();
    produced = currentStart + currentFrames;
}

// Every thread's share of a round: the parts it claims, in order, each once
// the parts it reads are done. The main thread also runs the parts kept to
// one thread, each before any part it claims after it, so that a part waits
// only for parts that a running thread has claimed or done.
void Render::claimParts(child::WatchSlot& slot, bool mainThread, int64_t round) {
    size_t ownNext = 0;  // the main thread's: the next part kept to one thread to look at
    auto run = [&](size_t index) {
        Part& part = *parts[index];
        for (size_t waited : part.waitsFor)
            crew->meeting.waitUntil([&] { return parts[waited]->doneRound.load() == round; });
        runPart(part, slot);
        part.doneRound.store(round);
        if (part.awaited) crew->meeting.wake();
    };
    auto runOwnBefore = [&](size_t end) {
        for (; ownNext < end; ++ownNext)
            if (parts[ownNext]->oneThread) run(ownNext);
    };
    for (;;) {
        const size_t index = crew->claimed.fetch_add(1);
        if (mainThread) runOwnBefore(std::min(index, parts.size()));
        if (index >= parts.size()) break;
        if (!parts[index]->oneThread) run(index);
    }
    if (mainThread) runOwnBefore(parts.size());
}

void Render::runPart(Part& part, child::WatchSlot& slot) {
    part.slot = &slot;
    try {
        const int64_t end = currentStart + currentFrames;
        for (size_t e = 0; e < part.schedule.size(); ++e) {
            const Group& group = part.schedule[e];
            if (group.stretchLimit == 1) {
                runOneFrameLoop(part.loops[e]);
                continue;
            }
            const int64_t stretch = group.stretchLimit ? std::min<int64_t>(group.stretchLimit, currentFrames) : currentFrames;
            for (int64_t start = currentStart; start < end; start += stretch)
                for (size_t i = 0; i < group.count; ++i) {
                    NodeRun& run = *part.nodes[group.first + i];
                    const int64_t stretchEnd = std::min(start + stretch, end);
                    if (stretchEnd > run.idleUntil) runNode(run, start, stretchEnd);
                }
        }
    } catch (...) {
        part.failure = std::current_exception();
    }
}

namespace {

// Queues an event for an instance, in clock order, then pin order; events
// for one pin keep the order they came in.
void queue(Render::NodeRun& to, const Render::NodeRun::Pending& event) {
    const auto place = std::upper_bound(to.pending.begin() + static_cast<std::ptrdiff_t>(to.head), to.pending.end(), event,
                                        [](const Render::NodeRun::Pending& a, const Render::NodeRun::Pending& b) {
                                            return a.clock != b.clock ? a.clock < b.clock : a.pin < b.pin;
                                        });
    to.pending.insert(place, event);
    to.idleUntil = std::min(to.idleUntil, event.clock);
}

}  // namespace

// After every part has run the block: the events held back for other parts
// are queued, part by part, and the failure a run on one thread would have
// met first (the earliest group's) is thrown.
void Render::finishBlock() {
    Part* failed = nullptr;
    for (auto& part : parts) {
        for (const Part::Deferred& deferred : part->deferred) queue(*deferred.node, deferred.event);
        part->deferred.clear();
        if (part->failure && (!failed || part->failedGroup < failed->failedGroup)) failed = part.get();
    }
    if (failed) std::rethrow_exception(failed->failure);
}

// A loop whose shortest delay is one frame calls every instance on it once
// per frame. While every one of them needs nothing but its delayed inputs
// (see plainStretchEnd), runPlainly calls them; any other frame goes
// through runNode for each.
void Render::runOneFrameLoop(const std::vector<NodeRun*>& loop) {
    const int64_t end = currentStart + currentFrames;
    for (int64_t at = currentStart; at < end;) {
        const int64_t plainEnd = plainStretchEnd(loop, at, end);
        if (plainEnd > at) {
            at = runPlainly(loop, at, plainEnd);
            continue;
        }
        runFrame(loop, at, 0);
        ++at;
    }
}

// Frame `at` of the loop's instances from the `from`-th on, each by runNode.
void Render::runFrame(const std::vector<NodeRun*>& loop, int64_t at, size_t from) {
    for (size_t i = from; i < loop.size(); ++i)
        if (at >= loop[i]->idleUntil) runNode(*loop[i], at, at + 1);
}

// How far from `at` every instance on the loop can be called plainly: opened,
// awake, no event due, its sources rendered for the block. Only an event or
// a report changes that, and only a call that asks something of the host
// makes either while the loop runs. `at` itself when one of them cannot.
int64_t Render::plainStretchEnd(const std::vector<NodeRun*>& loop, int64_t at, int64_t end) const {
    int64_t until = end;
    for (const NodeRun* run : loop) {
        if (!run->opened) return at;
        until = std::min({until, run->sleepsFrom, run->sourcedTo, run->nextEvent()});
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
int64_t Render::runPlainly(const std::vector<NodeRun*>& loop, int64_t from, int64_t to) {
    const auto first = static_cast<int32_t>(from - currentStart);
    const auto start = static_cast<int32_t>(currentStart);  // frames are below 2^31
    int32_t last = static_cast<int32_t>(to - currentStart);
    child::WatchSlot& slot = *loop.front()->part->slot;
    size_t asked = loop.size();  // the instance whose call asked, if any
    for (int32_t f = first; f < last && asked == loop.size(); ++f) {
        for (size_t i = 0; i < loop.size(); ++i) {
            NodeRun& run = *loop[i];
            for (const NodeRun::RingCopy& read : run.ringReads)
                read.buffer[f] = f >= read.delay ? read.source[f - read.delay] : read.ring->delivered(start + f);
            run.instance->sampleClock = start + f;
            child::watchNaming(slot, run.caller(CallKind::Process));
            if (timedCall(run.stats.calls + (f - first))) {
                const uint64_t before = ticksNow();
                run.instance->process(f, 1);
                run.timedTicks += ticksNow() - before;
                ++run.timedCalls;
            } else {
                run.instance->process(f, 1);
            }
            if (run.instance->requestCount) {
                asked = i;
                last = f + 1;
                break;
            }
        }
        child::watchCalling(slot, child::kNoCall);
    }
    // Every instance up to the one that asked ran through `last`, those after it to the frame before.
    for (size_t i = 0; i < loop.size(); ++i) {
        NodeRun& run = *loop[i];
        const int32_t ran = last - first - (i > asked ? 1 : 0);
        if (!ran) continue;
        run.stats.framesSlept += from - run.runUntil;  // as in runNode
        run.runUntil = from + ran;
        keepCalls(run, ran, ran, from + ran);
        keepForRings(run, from, from + ran);
    }
    if (asked == loop.size()) return to;
    const int64_t at = currentStart + last - 1;
    collectReports(*loop[asked], at);
    runFrame(loop, at, asked + 1);  // the rest of the frame sees the answer
    return at + 1;
}

// The sourced inputs from `start` to the block's end at once: a loop's
// one-frame stretches then cost no call into the sources each. Inputs in
// scratch are filled at every stretch, which is the whole block (only a
// loop's are shorter, and a loop's instances keep their own).
[[gnu::always_inline]] inline void Render::fillSourced(NodeRun& run, int64_t start) {
    if (start < run.sourcedTo) return;
    const auto offset = static_cast<size_t>(start - currentStart);
    const int64_t blockEnd = currentStart + currentFrames;
    for (const NodeRun::SourcedInput& input : run.sourced) {
        try {
            input.source->render(start, input.buffer + offset, static_cast<int32_t>(blockEnd - start));
        } catch (const SourceError& error) {
            const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.get() == &run; });
            run.part->failedGroup = run.group;
            throw sourceFailure(patch, {static_cast<int32_t>(node - nodes.begin()), input.pin}, error);
        }
    }
    run.sourcedTo = blockEnd;
}

// fillInputs, awake, process and keepForRings are forced inline into
// runNode and runNodeOtherwise: a loop's short stretches pass through all
// four, and the calls between them cost a fifth of it.
[[gnu::always_inline]] inline void Render::fillInputs(NodeRun& run, int64_t start, int64_t end) {
    const auto offset = static_cast<size_t>(start - currentStart);
    const auto frames = static_cast<int32_t>(end - start);
    if (run.refills)
        for (const NodeRun::Input& input : run.inputs)
            if (input.refilled) std::fill_n(run.buffers[static_cast<size_t>(input.pin)] + offset, frames, input.constant);
    fillSourced(run, start);
    for (const NodeRun::RingCopy& read : run.ringReads) {
        float* buffer = read.buffer + offset;
        const Ring& ring = *read.ring;
        const int64_t from = start - ring.delay;
        int32_t i = 0;
        for (; i < frames && from + i < 0; ++i) buffer[i] = 0.0f;
        for (; i < frames; ++i) buffer[i] = ring.at(from + i);
    }
}

// Inline where a part runs its instances: most stretches take the first
// case, and a call into all of the rest cost 1,000 KestrineN on noise 8 % of
// their CPU.
[[gnu::always_inline]] inline void Render::runNode(NodeRun& run, int64_t start, int64_t end) {
    run.stats.framesSlept += start - run.runUntil;  // the stretches step passed over
    run.runUntil = end;
    // Open, awake for the whole stretch, no event in it, and sources alone to
    // fill: what awake does, without looking for the rest.
    if (run.sourcesOnly && run.opened && run.sleepsFrom >= end && run.nextEvent() >= end) {
        fillSourced(run, start);
        process(run, start, end);
    } else {
        runNodeOtherwise(run, start, end);
    }
}

void Render::runNodeOtherwise(NodeRun& run, int64_t start, int64_t end) {
    // Asleep for the whole stretch: no input is read, so none is filled (the
    // stretch that wakes it fills its own); the outputs hold.
    const int64_t nextEvent = run.nextEvent();
    if (start >= run.sleepsFrom && nextEvent >= end) {
        hold(run, start, end);
        if (run.inputsRecorded) fillInputs(run, start, end);
        // Nothing to do until its next event when the buffers hold a whole block
        // and nothing else reads its stretches: its part passes over it till then.
        if (run.heldFrames >= settings.blockSize && !run.inputsRecorded && !run.feedsRings) run.idleUntil = nextEvent;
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
    child::WatchSlot& slot = *run.part->slot;
    run.instance->sampleClock = 0;
    run.instance->blockStart = 0;
    child::watchCalling(slot, run.caller(CallKind::Open));
    run.instance->open();
    child::watchCalling(slot, child::kNoCall);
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
    child::WatchSlot& slot = *run.part->slot;
    instance.sampleClock = static_cast<int32_t>(clock);
    instance.blockStart = static_cast<int32_t>(currentStart);
    const uint64_t before = ticksNow();
    child::watchCalling(slot, run.caller(CallKind::Event));
    instance.sendPinState(pin, static_cast<wire::PinState>(state));
    child::watchCalling(slot, child::kNoCall);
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
        NodeRun::Input& input = *consumer.input;
        if (input.lastTold == toldState(state)) continue;
        input.lastTold = toldState(state);
        const NodeRun::Pending event{at, consumer.pin, toldState(state)};
        if (consumer.deferred)
            run.part->deferred.push_back({consumer.node, event});
        else
            queue(*consumer.node, event);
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

// Outputs in scratch are read by no one, so only the others hold.
void Render::hold(NodeRun& run, int64_t start, int64_t end) {
    const int64_t from = start - currentStart, to = end - currentStart;
    run.stats.framesSlept += end - start;
    if (to <= run.heldFrames) return;  // the buffers hold it already
    // Frames held from the block's start stay held while asleep, block after block.
    const bool extends = from <= run.heldFrames;
    for (const NodeRun::Output& output : run.outputs) {
        if (!output.owned) continue;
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
    child::WatchSlot& slot = *run.part->slot;
    instance.sampleClock = static_cast<int32_t>(start);
    const bool timed = timedCall(run.stats.calls);
    const uint64_t before = timed ? ticksNow() : 0;
    child::watchCalling(slot, run.caller(CallKind::Process));
    instance.process(static_cast<int32_t>(start - currentStart), static_cast<int32_t>(end - start));
    child::watchCalling(slot, child::kNoCall);
    if (timed) {
        run.timedTicks += ticksNow() - before;
        ++run.timedCalls;
    }
    keepCalls(run, 1, end - start, end);
    if (instance.requestCount) collectReports(run, start);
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
    result.secondsPerTick = render.secondsPerTick();
    // Closed first: the instances' memory goes before their counts are copied.
    render.close();
    result.stats = render.stats();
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

std::string summaryJson(const Patch& patch, const PatchResult& result) {
    writers::JsonTextStream json;
    json.member("version", toolVersion());
    json.member("patch", patch.file.path);
    json.member("frames", result.settings.frames);
    json.member("sampleRate", result.settings.sampleRate);
    json.member("blockSize", result.settings.blockSize);
    json.member("sleep", result.settings.sleep);
    json.beginArray("instances");
    for (size_t n = 0; n < patch.nodes.size(); ++n) {
        const InstanceStats& stats = result.stats[n];
        json.element({{"name", patch.nodes[n].name},
                      {"library", patch.libraryPathOf(static_cast<int32_t>(n))},
                      {"id", patch.modules[patch.nodes[n].library].id},
                      {"calls", stats.calls},
                      {"framesProcessed", stats.framesProcessed},
                      {"framesSlept", stats.framesSlept},
                      {"reports", stats.reports},
                      {"events", stats.events},
                      {"seconds", static_cast<double>(stats.ticks) * result.secondsPerTick},
                      {"reportsListed", reportList(patch, static_cast<int32_t>(n), stats)}});
    }
    json.endArray();
    json.beginArray("recorded");
    for (const RecordedPin& track : result.recorded) {
        nlohmann::ordered_json changes = nlohmann::ordered_json::array();
        for (const OutputChange& change : track.listed) changes.push_back({{"sample", change.frame}, {"value", change.value}});
        json.element({{"pin", track.name},
                      {"output", track.output},
                      {"start", track.start},
                      {"changes", track.changeCount},
                      {"listed", track.listed.size()},
                      {"list", changes}});
    }
    json.endArray();
    return json.finish();
}

}  // namespace plughost::patch
