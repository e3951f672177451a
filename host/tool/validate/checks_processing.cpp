// processing.*: what processEntry does with its buffers, checked after every
// call, and whether the output depends on anything but the input.
#include <algorithm>
#include <atomic>

#include "check.h"
#include "driver.h"
#include "threads/threads.h"

namespace plughost::validate {
namespace {

// Checks what processEntry does with the buffers it is given, and whether its output depends only
// on its input. Every check drives the module through Driver, either with runPlan over a whole
// plan of blocks or step by step, and the Driver records faults after each call. One group fails
// on a single fault kind across several block plans. The other compares output bit for bit against
// a reference run: one block, a lone instance, a closed instance, or the default sample rate or
// block size. All runs use kFrames frames from a stream made from the context seed.
constexpr int32_t kFrames = 8000;

// The shape, an input stream of kFrames frames, and a one-block plan covering the whole stream,
// built once per check.
struct Setup {
    Shape shape;
    Stream stream;
    Plan oneBlock;
};

Setup setup(CheckContext& context, bool extremes = false) {
    Setup s{shapeOf(context.library()), {}, {}};
    s.stream = makeStream(context.seed(), s.shape.inputs.size(), kFrames, extremes);
    s.oneBlock = {{0, kFrames}};
    return s;
}

// Fails on the first fault kind that occurred, in the order of the Fault values, reporting its
// first detail and how many more calls had it.
void requireClean(const Faults& faults, const std::string& what) {
    if (faults.any()) fail(what + ": " + faults.describeFirst());
}

// The plans the per-call checks run: one block, then fixed and random splits with offsets.
std::vector<Plan> workload(kit::Random& rng) {
    // Each of these plans runs on a fresh instance in perCall, all over the same kFrames frames.
    return {{{0, kFrames}}, fixedPlan(kFrames, 17, 3), fixedPlan(kFrames, 1024, 100), randomPlan(rng, kFrames)};
}

std::string perCall(CheckContext& context, Fault fault, const char* passText) {
    const Setup s = setup(context);
    // Unwritten and NonFinite concern outputs only, so a module without AudioStream outputs skips
    // those two checks rather than passing them; the other three kinds still run.
    if (s.shape.outputs.empty() && (fault == Fault::Unwritten || fault == Fault::NonFinite))
        throw CheckSkipped("no AudioStream output");
    kit::Random rng(context.seed());
    int64_t calls = 0;
    for (const Plan& plan : workload(rng)) {
        // Only the requested fault kind is looked at; faults of other kinds in the same run do not
        // fail this check.
        const RunResult result = runPlan(context.library(), s.stream, plan);
        calls += static_cast<int64_t>(plan.size());
        if (result.faults.has(fault)) fail(result.faults.describe(fault));
    }
    // Empty and negative blocks, between real ones, must write nothing at all.
    Driver driver(context.library(), s.stream, {{0, 600}});
    driver.start();
    // The first 300 frames go through normally, then three blocks of 0, -1 and -300 frames at
    // offset 5, then the next 300. The empty calls consume no input, so the second real block
    // reads frames 300 to 599.
    driver.processBlock(0, 300);
    for (int32_t frames : {0, -1, -300}) driver.processBlock(5, frames);
    driver.processBlock(0, 300);
    driver.close();
    if (driver.faults.has(fault)) fail(driver.faults.describe(fault));
    // calls + 5 adds the five direct processBlock calls to the blocks of the four plans.
    return format("%s (%lld calls, blocks of 1..4096 frames at offsets 0..255, and of 0 and fewer)", passText,
                  static_cast<long long>(calls + 5));
}

std::string outputsOverwritten(CheckContext& context) {
    return perCall(context, Fault::Unwritten, "every output sample of every block written");
}
std::string writesInsideBlock(CheckContext& context) {
    return perCall(context, Fault::OutOfBlock, "nothing written outside [offset, offset + frames)");
}
std::string inputsUntouched(CheckContext& context) {
    return perCall(context, Fault::InputChanged, "inputs bit-identical after every call");
}
std::string noRequests(CheckContext& context) {
    return perCall(context, Fault::RequestInProcess, "no host request from inside processEntry");
}
std::string outputsFinite(CheckContext& context) {
    return perCall(context, Fault::NonFinite, "every output sample finite");
}

std::string splits(CheckContext& context) {
    const Setup s = setup(context);
    const RunResult reference = runPlan(context.library(), s.stream, s.oneBlock);
    requireClean(reference.faults, "one block");
    kit::Random rng(context.seed());
    std::vector<std::pair<std::string, Plan>> plans;
    for (int32_t size : {1, 10, 17, 256, 1024, 4096, 2027})
        plans.emplace_back(format("blocks of %d", size), fixedPlan(kFrames, size));
    for (int i = 0; i < 3; ++i) plans.emplace_back(format("random split %d", i + 1), randomPlan(rng, kFrames));
    for (const auto& [name, plan] : plans) {
        const RunResult result = runPlan(context.library(), s.stream, plan);
        requireClean(result.faults, name);
        // Any differing bit fails, so -0 against +0, or two NaNs with different payloads, count as
        // a difference.
        const std::string difference = compareOutputs(s.shape, result.outputs, reference.outputs, name.c_str(), "one block");
        require(difference.empty(), difference);
    }
    return format("%zu splits of %d frames give the one-block output bit for bit", plans.size(), kFrames);
}

// Both instances closed, clean, and each with the output it gives alone.
void requireAsAlone(const Shape& shape, Driver& a, Driver& b, const RunResult& aloneA, const RunResult& aloneB,
                    const char* together, const char* alone) {
    // Both instances are closed before any check below can fail; the first instance's faults and
    // output are checked before the second's.
    a.close();
    b.close();
    requireClean(a.faults, "first instance");
    requireClean(b.faults, "second instance");
    std::string difference = compareOutputs(shape, a.outputs, aloneA.outputs, together, alone);
    require(difference.empty(), "first instance: " + difference);
    difference = compareOutputs(shape, b.outputs, aloneB.outputs, together, alone);
    require(difference.empty(), "second instance: " + difference);
}

std::string interleaved(CheckContext& context) {
    const Setup s = setup(context);
    // The second stream comes from a different seed, so the instances get different inputs and any
    // state shared between them would show in the outputs.
    const Stream other = makeStream(context.seed() ^ 0xA5A5A5A5u, s.shape.inputs.size(), kFrames);
    kit::Random rng(context.seed());
    const Plan planA = randomPlan(rng, kFrames, 700, 50), planB = randomPlan(rng, kFrames, 700, 50);
    // The alone runs give each instance's reference output for its own plan and stream.
    const RunResult aloneA = runPlan(context.library(), s.stream, planA);
    const RunResult aloneB = runPlan(context.library(), other, planB);
    Driver a(context.library(), s.stream, planA), b(context.library(), other, planB);
    a.start();
    b.start();
    // Each pass steps a and, with chance 0.3, steps b once more, so b runs ahead by a varying
    // amount. step on a finished driver returns false and does nothing, so the loop runs until
    // both are done.
    while (!a.done() || !b.done()) {
        a.step();
        b.step();
        if (rng.chance(0.3)) b.step();
    }
    requireAsAlone(s.shape, a, b, aloneA, aloneB, "two interleaved", "alone");
    return "two instances on different inputs, blocks interleaved, each as alone";
}

// The two drivers' blocks in rounds, one on this thread and one on another:
// each round starts both blocks at once and ends when both are done, so that
// every call of one instance overlaps a call of the other as far as a host
// running them side by side can make it.
void stepTogether(Driver& a, Driver& b) {
    threads::Meeting meeting;
    // started is the last round the main thread has begun; doneByOther is the last round the other
    // thread has finished.
    std::atomic<int64_t> started{0}, doneByOther{0};
    threads::Thread other([&] {
        // Each thread counts rounds by its own driver's done(), so both drivers need plans of the
        // same length for the rounds to pair up.
        for (int64_t round = 1; !b.done(); ++round) {
            // The other thread waits until its round has started, steps b, publishes the finished
            // round and wakes the main thread.
            meeting.waitUntil([&] { return started.load() >= round; });
            b.step();
            doneByOther.store(round);
            meeting.wake();
        }
    });
    for (int64_t round = 1; !a.done(); ++round) {
        // Publishing the round and waking the other thread before stepping a lets both blocks
        // start at about the same moment.
        started.store(round);
        meeting.wake();
        a.step();
        // No new round starts until b's block of this round has finished, so every pair of blocks
        // runs together and no block of one instance overlaps two of the other.
        meeting.waitUntil([&] { return doneByOther.load() >= round; });
    }
}

std::string twoThreads(CheckContext& context) {
    const Setup s = setup(context);
    const Stream other = makeStream(context.seed() ^ 0x5A5A5A5Au, s.shape.inputs.size(), kFrames);
    kit::Random rng(context.seed());
    const Plan plan = randomPlan(rng, kFrames, 700, 50);  // one plan: the rounds pair every block
    // Each reference run uses its own instance on the same plan, one after the other.
    const RunResult aloneA = runPlan(context.library(), s.stream, plan);
    const RunResult aloneB = runPlan(context.library(), other, plan);
    Driver a(context.library(), s.stream, plan), b(context.library(), other, plan);
    a.start();
    b.start();
    stepTogether(a, b);
    requireAsAlone(s.shape, a, b, aloneA, aloneB, "two threads at once", "one after the other");
    return format("two instances on different inputs, %zu blocks each processed at once on two threads, each as one after the other",
                  plan.size());
}

std::string reopen(CheckContext& context) {
    const Setup s = setup(context);
    kit::Random rng(context.seed());
    const Plan plan = randomPlan(rng, kFrames);
    // Each runPlan makes, opens and closes its own instance, so the second run uses a new instance
    // made after the first was closed.
    const RunResult first = runPlan(context.library(), s.stream, plan);
    const RunResult second = runPlan(context.library(), s.stream, plan);
    requireClean(first.faults, "first instance");
    requireClean(second.faults, "second instance");
    const std::string difference = compareOutputs(s.shape, second.outputs, first.outputs, "a new instance", "the closed one");
    require(difference.empty(), difference);
    return "close, make and open again reproduces the output";
}

std::string extremeInputs(CheckContext& context) {
    const Setup s = setup(context, true);
    kit::Random rng(context.seed());
    for (const Plan& plan : {s.oneBlock, randomPlan(rng, kFrames)}) {
        const RunResult result = runPlan(context.library(), s.stream, plan);
        // planName labels a failure with the plan that produced it.
        requireClean(result.faults, "NaN, infinite and denormal inputs, " + planName(plan));
    }
    return "NaN, infinities, denormals and extremes in: outputs finite, every rule kept";
}

std::string sampleRates(CheckContext& context) {
    const Setup s = setup(context);
    DriveSettings settings;
    // The reference uses DriveSettings as constructed; messages label it 44100 Hz.
    const RunResult reference = runPlan(context.library(), s.stream, s.oneBlock, settings);
    requireClean(reference.faults, "44100 Hz");
    const float rates[] = {8000, 11025, 16000, 22050, 32000, 48000, 88200, 96000, 176400, 192000, 384000, 768000};
    for (float rate : rates) {
        // Only sampleRate changes between runs; the same settings object carries each rate into
        // its run.
        settings.sampleRate = rate;
        const RunResult result = runPlan(context.library(), s.stream, s.oneBlock, settings);
        const std::string name = format("%.0f Hz", static_cast<double>(rate));
        requireClean(result.faults, name);
        const std::string difference = compareOutputs(s.shape, result.outputs, reference.outputs, name.c_str(), "44100 Hz");
        require(difference.empty(), difference);
    }
    return "the same output at 8000 to 768000 Hz";
}

std::string blockSizes(CheckContext& context) {
    const Setup s = setup(context);
    const RunResult reference = runPlan(context.library(), s.stream, s.oneBlock);
    requireClean(reference.faults, "one block");
    for (int32_t size : {1, 2, 3, 16, 64, 100, 512, 1000, 4096, 8192}) {
        DriveSettings settings;
        settings.blockSize = size;
        // Block sizes are capped at kFrames, so SetBlockSize(8192) runs with blocks of 8000 frames
        // while the module is still told 8192.
        const RunResult result = runPlan(context.library(), s.stream, fixedPlan(kFrames, std::min(size, kFrames)), settings);
        const std::string name = format("SetBlockSize(%d)", size);
        requireClean(result.faults, name);
        const std::string difference = compareOutputs(s.shape, result.outputs, reference.outputs, name.c_str(), "one block");
        require(difference.empty(), difference);
    }
    return "the same output for SetBlockSize 1 to 8192 and blocks of that size";
}

}  // namespace

void addProcessingChecks(std::vector<Check>& checks) {
    checks.push_back({"processing.outputs-overwritten", &outputsOverwritten, false,
                      "every output sample of a block is written"});
    checks.push_back({"processing.writes-inside-block", &writesInsideBlock, false,
                      "nothing is written outside the block, in any buffer"});
    checks.push_back({"processing.inputs-untouched", &inputsUntouched, false,
                      "input buffers are left as they were"});
    checks.push_back({"processing.no-requests", &noRequests, false,
                      "processEntry makes no host request"});
    checks.push_back({"processing.outputs-finite", &outputsFinite, false,
                      "finite inputs give finite outputs"});
    checks.push_back({"processing.splits", &splits, false,
                      "any split of a run into blocks gives the one-block output bit for bit"});
    checks.push_back({"processing.interleaved", &interleaved, false,
                      "two instances on different inputs, blocks interleaved, each give what they give alone"});
    checks.push_back({"processing.threads", &twoThreads, false,
                      "two instances processed at the same time on two threads give what they give one after the other"});
    checks.push_back({"processing.reopen", &reopen, false,
                      "close, make and open again reproduces the output"});
    checks.push_back({"processing.extreme-inputs", &extremeInputs, false,
                      "NaN, infinities, denormals and extremes in: outputs stay finite and the rules hold"});
    checks.push_back({"processing.sample-rates", &sampleRates, false,
                      "the output is the same at sample rates from 8000 to 768000 Hz"});
    checks.push_back({"processing.block-sizes", &blockSizes, false,
                      "the output is the same for SetBlockSize 1 to 8192 and blocks of that size"});
}

}  // namespace plughost::validate
