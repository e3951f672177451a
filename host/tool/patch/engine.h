// Runs a patch as a host does: block by block, each group of instances in
// order, loops in stretches no longer than their shortest delay, every
// instance's stretch split where an event for it falls, and instances whose
// outputs cannot change asleep.
//
// On several threads, each block's parts (see splitPatch) are claimed in
// order by every thread, each part run by one thread after the parts it
// reads; events for an instance of another part that come a block or more
// later are passed on once the block is done, so that each instance sees
// what it sees on one thread: every output and count is the same whatever
// the number of threads. The first block, in which every instance opens,
// runs on the thread that makes the instances and closes them.
//
// At Open, an instance's input buffers hold the samples of its first stretch
// (element 0 is frame 0): sources rendered, wired outputs already computed
// (instances open in order, each just before its first stretch), frames a
// delay has not reached yet 0.0, unfed inputs their default text's value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child/child_process.h"
#include "patch/graph.h"
#include "run/session.h"
#include "writers/writers.h"

namespace plughost::patch {

inline constexpr int32_t kMostThreads = static_cast<int32_t>(child::kWatchSlots);
inline constexpr size_t kListedReports = 100;  // per instance, in summaries

struct RenderSettings {
    int64_t frames = 0;
    double sampleRate = 48000.0;
    int32_t blockSize = 0;
    bool sleep = true;
    int32_t threads = 1;                    // 1 to kMostThreads
    int64_t leastPartWork = kLeastPartWork;  // see splitPatch
    size_t listedReports = kListedReports;  // reports listed per instance (every one is counted)
    // Reports kept from one call into an instance (all are counted, and
    // requests only counted): a module that asks on every sample costs the
    // host no more than this.
    size_t keptPerCall = 64;
};

// A source's failure named by the patch and its inputs entry (the place in
// the file): a bad text is exit 8, a bad file (also one cut short or changed
// while the run reads it) exit 9.
PatchFault sourceFailure(const Patch& patch, PinRef pin, const SourceError& error);

// The command line's settings over the patch's own: rate, frames (else the
// longest input file, else 48000) and block (else 512, or the whole run when
// shorter). Parses the sources to find the files' lengths and warns as run does.
// Throws ToolError: a bad source (8) or file (9), settings out of range (2).
RenderSettings settingsFor(const Patch& patch, const RunSettings& given);

struct InstanceStats {
    int64_t calls = 0;            // processing calls
    int64_t framesProcessed = 0;
    int64_t framesSlept = 0;
    int64_t reports = 0;          // SetPinState requests received
    int64_t events = 0;           // events delivered, PinStateChange
    uint64_t ticks = 0;           // time in the instance's code, in processor ticks (calls timed by sample)
    std::vector<StateReport> listed;  // the first listedReports, pin and clock as the instance gave them
};

class Render {
public:
    // Makes, sets up and binds every instance (each opens before its first
    // stretch). Throws ToolError for a bad source (8) or input file (9).
    // Pins that nothing reads share scratch buffers: samples() answers for
    // the recorded pins, the pins in `read`, and outputs that feed a wire.
    Render(const Patch& patch, const RenderSettings& settings, const std::vector<PinRef>& read = {});
    ~Render();
    Render(const Render&) = delete;
    Render& operator=(const Render&) = delete;

    bool finished() const { return produced >= settings.frames; }
    // Runs the next block. Throws ToolError when a source fails, the one
    // that a run on one thread meets first.
    void step();
    int64_t blockStart() const { return currentStart; }
    int32_t blockFrames() const { return currentFrames; }
    // The pin's samples of the block just run (an input's are what its instance
    // read; those of an instance asleep all block are filled only when recorded).
    const float* samples(PinRef pin) const;
    // Closes every instance; done by the destructor otherwise.
    void close();

    const RenderSettings& settingsUsed() const { return settings; }
    std::vector<InstanceStats> stats() const;
    double secondsPerTick() const;

    struct NodeRun;
    struct Ring;
    struct Part;
    struct Crew;

    // How many values of constant inputs get a block of their own; the
    // inputs held at any further value have theirs written before each call.
    static constexpr size_t kPooledConstants = 64;

private:
    void runPart(Part& part, child::WatchSlot& slot);
    void runNode(NodeRun& run, int64_t start, int64_t end);
    void runNodeOtherwise(NodeRun& run, int64_t start, int64_t end);
    void runOneFrameLoop(const std::vector<NodeRun*>& loop);
    void runFrame(const std::vector<NodeRun*>& loop, int64_t at, size_t from);
    int64_t plainStretchEnd(const std::vector<NodeRun*>& loop, int64_t at, int64_t end) const;
    int64_t runPlainly(const std::vector<NodeRun*>& loop, int64_t from, int64_t to);
    void claimParts(child::WatchSlot& slot, bool mainThread, int64_t round);
    void finishBlock();
    void openNode(NodeRun& node);
    void fillSourced(NodeRun& node, int64_t start);
    void fillInputs(NodeRun& node, int64_t start, int64_t end);
    void deliver(NodeRun& node, int32_t pin, int32_t state, int64_t clock);
    void collectReports(NodeRun& node, int64_t now);
    void forward(NodeRun& node, size_t output, int32_t state, int64_t clock);
    void awake(NodeRun& node, int64_t start, int64_t end);
    void keepForRings(const NodeRun& node, int64_t start, int64_t end);
    void updateSleep(NodeRun& node) const;
    void hold(NodeRun& node, int64_t start, int64_t end);
    void process(NodeRun& node, int64_t start, int64_t end);
    void keepCalls(NodeRun& node, int64_t calls, int64_t frames, int64_t end);

    const Patch& patch;
    RenderSettings settings;
    std::vector<std::unique_ptr<NodeRun>> nodes;
    std::vector<std::unique_ptr<Ring>> rings;
    // A block of each value that inputs held at a constant read, the first
    // kPooledConstants values of the patch: read on every thread, written once.
    std::vector<float> constants;
    std::vector<std::unique_ptr<Part>> parts;
    std::unique_ptr<Crew> crew;         // the other threads, from the second block on
    int64_t produced = 0;
    int64_t currentStart = 0;
    int32_t currentFrames = 0;
    double startSeconds = 0;
    uint64_t startTicks = 0;
};

// One recorded pin over the run.
struct RecordedPin {
    PinRef pin;
    std::string name;  // instance.pin
    bool output = false;
    float start = 0;
    int64_t changeCount = 0;
    std::vector<OutputChange> listed;  // the first kListedChanges
};

struct PatchResult {
    RenderSettings settings;
    std::vector<InstanceStats> stats;  // per node
    double secondsPerTick = 0;
    std::vector<RecordedPin> recorded;
};

// Where the recorded pins go, in record order; any may be absent.
struct PatchWriters {
    CsvWriter* csv = nullptr;
    WavWriter* wav = nullptr;
    SvgPlot* plot = nullptr;
    bool wavOutputsOnly = false;  // the WAV file gets the recorded outputs only (run's)
};

// The traces of the recorded pins, for the writers: "instance.pin" in record order.
std::vector<TraceInfo> recordedTraces(const Patch& patch);

// Renders the whole patch into the writers and tracks each recorded pin.
PatchResult renderPatch(const Patch& patch, const RenderSettings& settings, const PatchWriters& writers);

std::string summaryText(const Patch& patch, const PatchResult& result);
// What `plughost patch --json` prints, made an instance at a time.
std::string summaryJson(const Patch& patch, const PatchResult& result);

}  // namespace plughost::patch
