// Soak run: one instance of each of the five deliverables, loaded from its
// built file (or linked in), driven through our host for a long stretch of
// random blocks (random sizes and offsets, now and then a null buffer), with
// random pin-state events, re-opens and close/make cycles. Every word of every
// buffer is checked after each block: outputs bit for bit against the
// reference model, everything else untouched; every report is compared with
// the report model. Exits 1 on any mismatch.
//
//   soak [--samples N] [--seed S] [--linked] [--dist DIR]
//   N: samples through each deliverable (default 10,000,000); S: seed (default 1).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "plughost/float_bits.h"
#include "complementary/deliverables.h"
#include "deliverables.h"
#include "fixed_threshold/deliverables.h"
#include "plughost/instance.h"
#include "plughost/test_kit.h"
#include "reference_latch.h"
#include "report_model.h"
#include "sem/entry.h"
#include "variable_threshold/deliverables.h"

namespace {

using plughost::bitsOf;
using plughost::floatOf;

using testing::LatchConfig;

// Each guarded buffer holds kMaxOffset + kMaxFrames words, so a block at the largest offset, 64,
// with the most frames, 2048, ends exactly on the last word, 2111.
constexpr int32_t kMaxOffset = 64;
constexpr int32_t kMaxFrames = 2048;
// A block reads its frames from a random start below kPool - frames, so even a 2048-frame block
// stays inside the 65536 prepared samples.
constexpr size_t kPool = 1 << 16;  // samples of each prepared input signal
// Every mismatch is counted, but only the first ten are printed.
constexpr int kShownMismatches = 10;

// What the soak needs of one deliverable: the file it ships as, the rules its models follow, and
// the two entry points used when it is linked in rather than loaded.
struct Deliverable {
    const char* file;
    LatchConfig config;
    sem::GetModulePropertiesFunction getModuleProperties;
    sem::MakeModuleFunction makeModule;
};

// Takes both entry points from sem::EntryPoints of the given module class, so a linked-in run
// makes instances of that class.
template <class Module>
Deliverable deliverable(const char* file, LatchConfig config) {
    return {file, config, &sem::EntryPoints<Module>::getModuleProperties, &sem::EntryPoints<Module>::makeModule};
}

// Totals for one deliverable. samples counts only frames of blocks that ran, so a skipped block
// adds to blocks and skipped but not to samples.
struct Counts {
    uint64_t samples = 0, blocks = 0, skipped = 0, events = 0, reopens = 0, remakes = 0, mismatches = 0;
};

// Drives one instance and checks it against two models: ReferenceLatch for the output words of
// every block and ReportModel for the reports after every pin-state event. remake and reopen reset
// the instance and both models together, so the models start from the state the module starts
// from.
class Soak {
public:
    // Five buffers, one for each pin a deliverable can describe, each big enough for any block;
    // the three pools hold the set, reset and threshold signals that blocks copy from.
    Soak(const Deliverable& d, plughost::Library& library, uint64_t seed)
        : d(d), library(library), random(seed), model(d.config), reports(d.config),
          buffers(5, plughost::kit::GuardedBuffer(kMaxOffset + kMaxFrames)) {
        for (int input = 0; input < 3; ++input) pools[input] = plughost::kit::edgeSignal(random, kPool);
        describedPins = reports.describedPins();
    }

    // Each step draws 0 to 999: 0 and 1 remake the instance, 2 to 5 reopen it, 6 to 59 send a
    // pin-state event, and the rest, 94%, run a block. Only blocks add samples, and the last one
    // is cut to what is left, so the loop ends on exactly the requested count.
    Counts run(uint64_t samples) {
        remake();
        while (counts.samples < samples) {
            const uint32_t choice = random.below(1000);
            if (choice < 2) {
                remake();
            } else if (choice < 6) {
                reopen();
            } else if (choice < 60) {
                event();
            } else {
                block(samples - counts.samples);
            }
        }
        // Destroys the instance, which closes it, before the counts are returned.
        instance.reset();
        return counts;
    }

private:
    float* start(int32_t pin) { return buffers[pin].samples(); }

    // The count is raised after it is compared, so the first ten calls print and later ones only
    // count.
    void mismatch(const char* what, int64_t at, uint32_t got, uint32_t want) {
        if (counts.mismatches++ < kShownMismatches)
            std::printf("MISMATCH %s: %s at %" PRId64 " (block %" PRIu64 "): 0x%08X, expected 0x%08X\n", d.file, what, at,
                        counts.blocks, got, want);
    }

    // The first mismatch with the block it sits in, to replay it by hand.
    void showContext(const uint32_t* const (&inputs)[3], int32_t offset, int32_t frames, int32_t i) const {
        // Rows run from i - 4, clamped at 0, up to the failing sample i, each with the raw bits of
        // the three inputs in pool order; for i = 2 that is rows 0, 1 and 2.
        std::printf("first mismatch: block at offset %d, %d frames, sample %d of it; set reset threshold before it:\n",
                    offset, frames, i);
        for (int32_t k = std::max(0, i - 4); k <= i; ++k)
            std::printf("  [%d] 0x%08X 0x%08X 0x%08X\n", k, inputs[0][k], inputs[1][k], inputs[2][k]);
    }

    void remake() {
        instance.reset();  // closes the old one
        instance = plughost::Instance::make(library);
        // makeModule returning null ends the whole run at once with exit code 1, since nothing
        // further can be checked.
        if (!instance) {
            mismatch("makeModule answered null", 0, 0, 1);
            std::exit(1);
        }
        ++counts.remakes;
        for (int32_t pin = 0; pin < describedPins; ++pin) instance->bindBuffer(pin, start(pin));
        // Now and then a host that counts fewer pins than described.
        instance->pinCount = random.chance(0.25) ? random.range(0, describedPins) : describedPins;
        // Buffers are bound and the pin count is set before the open, so both models are reset
        // against the fresh instance.
        reopen();
    }

    // Element 0 of pin 3's buffer is written before open so the module reads the threshold picked
    // here. The reference model gets the same value, or null when the deliverable describes no pin
    // 3, and the report model gets the count the host answers. Zeroing lastFrames puts events
    // before the next block on sample 0.
    void reopen() {
        // A random threshold at element 0, which Open reads.
        const uint32_t atOpen = pools[2][random.below(kPool)];
        buffers[3].write(0, atOpen);
        const float thresholdAtOpen = floatOf(atOpen);
        instance->open();
        model.open(describedPins > 3 ? &thresholdAtOpen : nullptr);
        reports.open(instance->pinCount);
        lastOffset = lastFrames = 0;
        ++counts.reopens;
    }

    void event() {
        // pin runs from -1 to describedPins, one past each end, so out-of-range pins are sent too;
        // with 4 described pins that is -1 to 4. The event falls inside the last block: offset 10
        // with 5 frames gives 10 to 14.
        const int32_t pin = static_cast<int32_t>(random.below(describedPins + 2)) - 1;
        const int32_t state = static_cast<int32_t>(random.below(3));
        const int32_t at = lastFrames > 0 ? lastOffset + static_cast<int32_t>(random.below(lastFrames)) : 0;
        const auto base = static_cast<int32_t>(random.next());
        // The sum is taken unsigned so a base near the top of int32 wraps instead of overflowing.
        // Every pin's block start is base, so the clock minus the block start is at, the word that
        // sampleAt reads.
        instance->sampleClock = static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(at));
        for (int32_t p = 0; p < describedPins; ++p) instance->blockStartClock[p] = base;
        const auto sampleAt = [&](int32_t p) { return floatOf(buffers[p].word(at)); };
        // The expected reports are worked out before the event is sent, from the buffers as the
        // last block left them.
        const std::vector<plughost::StateReport> want = reports.event(pin, state, instance->sampleClock, sampleAt);
        const size_t before = instance->reports.size();
        instance->sendPinState(pin, static_cast<plughost::wire::PinState>(state));
        ++counts.events;
        const size_t got = instance->reports.size() - before;
        // With a different count the reports cannot be paired, so none of them are compared.
        if (got != want.size()) {
            mismatch("report count", pin, static_cast<uint32_t>(got), static_cast<uint32_t>(want.size()));
            return;
        }
        for (size_t i = 0; i < got; ++i) {
            const plughost::StateReport& g = instance->reports[before + i];
            // Pin, state and clock must all match, though the message shows only the states.
            if (g.pin != want[i].pin || g.state != want[i].state || g.clock != want[i].clock)
                mismatch("report", pin, static_cast<uint32_t>(g.state), static_cast<uint32_t>(want[i].state));
        }
        // The log is trimmed only between events, after this event's reports have been read
        // through before.
        if (instance->reports.size() > 4096) instance->clearLog();
    }

    void block(uint64_t left) {
        const uint32_t shape = random.below(10);
        // One block in ten has 1 to 8 frames, seven in ten have 1 to 256, and two in ten have 1 to
        // 2048; the count is then cut to what the run has left.
        uint32_t frames = shape < 1 ? 1 + random.below(8) : shape < 8 ? 1 + random.below(256) : 1 + random.below(kMaxFrames);
        if (frames > left) frames = static_cast<uint32_t>(left);
        const auto n = static_cast<int32_t>(frames);
        const auto offset = static_cast<int32_t>(random.below(kMaxOffset + 1));
        const uint32_t* inputs[3] = {};
        for (int input = 0; input < 3; ++input) inputs[input] = &pools[input][random.below(kPool - frames)];
        const int32_t inputPin[3] = {0, 1, 3};
        const int32_t outputPin[2] = {2, 4};
        const int32_t outputs = d.config.complementary ? 2 : 1;

        // Inputs inside the block, the tag where outputs go.
        for (int input = 0; input < 3; ++input)
            if (inputPin[input] < describedPins)
                for (int32_t i = 0; i < n; ++i) buffers[inputPin[input]].write(offset + i, inputs[input][i]);
        // Each output word of the block gets the tag first, so a word the module never writes
        // still reads as the tag.
        for (int k = 0; k < outputs; ++k)
            for (int32_t i = 0; i < n; ++i) buffers[outputPin[k]].write(offset + i, plughost::kit::kTag);

        // Now and then a block with one buffer variable null: it is skipped and the state stays.
        const int32_t nulled = random.chance(0.01) ? static_cast<int32_t>(random.below(describedPins)) : -1;
        // The reference model steps only for blocks that run, so after a skipped block it stays
        // where the module should stay. No expectation is set then, and the output words must keep
        // the tag.
        if (nulled < 0) {
            for (int32_t i = 0; i < n; ++i) {
                const float level = model.step(floatOf(inputs[0][i]), floatOf(inputs[1][i]), floatOf(inputs[2][i]));
                buffers[2].expect(offset + i, bitsOf(level));
                if (outputs == 2) buffers[4].expect(offset + i, bitsOf(model.negOut()));
            }
        }
        // The null is bound only for this call, and the real buffer is bound back right after.
        if (nulled >= 0) instance->bindBuffer(nulled, nullptr);
        instance->process(offset, n);
        if (nulled >= 0) instance->bindBuffer(nulled, start(nulled));

        // Every described pin's buffer is checked, including the words around the block. One
        // difference per buffer per block is reported, then accept is called on that buffer. An
        // output word inside a block that ran is a value mismatch placed from the run's first
        // sample; anything else is classed as a write in a skipped block, a changed input, or a
        // write outside the block.
        for (int32_t pin = 0; pin < describedPins; ++pin) {
            const auto change = buffers[pin].firstChange();
            if (!change) continue;
            const int32_t i = change->index - offset;
            const bool output = pin == 2 || pin == 4, inside = i >= 0 && i < n;
            if (output && inside && nulled < 0) {
                if (counts.mismatches == 0) showContext(inputs, offset, n, i);
                mismatch(pin == 2 ? "OUT" : "negOUT", static_cast<int64_t>(counts.samples) + i, change->found,
                         change->expected);
            } else {
                mismatch(output && inside ? "skipped block wrote" : inside ? "input changed" : "written outside the block",
                         change->index, change->found, change->expected);
            }
            buffers[pin].accept();
        }
        // A skipped block adds no samples, so the samples total is what was actually checked
        // against the model.
        if (nulled >= 0)
            ++counts.skipped;
        else
            counts.samples += frames;
        // A skipped block still sets the span that the next events fall in.
        lastOffset = offset;
        lastFrames = n;
        ++counts.blocks;
    }

    // Held by reference: the deliverable and the library must outlive the Soak, as they do in
    // main.
    const Deliverable& d;
    plughost::Library& library;
    plughost::kit::Random random;
    testing::ReferenceLatch model;
    testing::ReportModel reports;
    std::unique_ptr<plughost::Instance> instance;
    std::vector<uint32_t> pools[3];
    std::vector<plughost::kit::GuardedBuffer> buffers;
    int32_t describedPins = 0;
    int32_t lastOffset = 0, lastFrames = 0;
    Counts counts;
};

// Exit code 2 for bad usage keeps it apart from 1, which means a mismatch.
[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: soak [--samples N] [--seed S] [--linked] [--dist DIR]\n");
    std::exit(2);
}

}  // namespace

// An unknown word, or an option that needs a value but comes last, ends in usage.
int main(int argc, char** argv) {
    uint64_t samples = 10000000, seed = 1;
    bool linked = false;
    std::string dist = SEM_DIST_DIR;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--samples" && hasValue)
            samples = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--seed" && hasValue)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--dist" && hasValue)
            dist = argv[++i];
        else if (arg == "--linked")
            linked = true;
        else
            usage();
    }

    const Deliverable deliverables[] = {
        deliverable<latch::OmbrelLatchModule>("Ombrel Latch.sem", testing::kOmbrelLatch),
        deliverable<latch::KestrineNModule>("KestrineN.sem", testing::kKestrineN),
        deliverable<latch::PSKestrineNModule>("pSKestrineN.sem", testing::kPSKestrineN),
        deliverable<latch::OmbrelLatch2Module>("Ombrel_Latch2.sem", testing::kOmbrelLatch2),
        deliverable<latch::KestrineModule>("Kestrine.sem", testing::kKestrine),
    };
    // Every file the build ships is soaked: a new one needs its model here.
    std::vector<std::string> soaked, shipped = deliverableFiles();
    // Both lists are sorted before they are compared, so the table's order does not matter, but
    // every name must appear in both lists the same number of times.
    for (const Deliverable& d : deliverables) soaked.push_back(d.file);
    std::sort(soaked.begin(), soaked.end());
    std::sort(shipped.begin(), shipped.end());
    if (soaked != shipped) {
        std::printf("soak: the deliverables soaked are not those the build ships\n");
        return 1;
    }
    std::printf("soak: %" PRIu64 " samples through each deliverable, seed %" PRIu64 ", %s\n", samples, seed,
                linked ? "classes linked in" : ("files from " + dist).c_str());
    uint64_t checked = 0, mismatches = 0;
    uint64_t index = 0;
    for (const Deliverable& d : deliverables) {
        try {
            // A file that fails to load counts as one mismatch, and the other deliverables still
            // run.
            plughost::Library library = linked ? plughost::Library::linkedIn(d.getModuleProperties, d.makeModule, d.file)
                                               : plughost::Library::load(dist + "/" + d.file);
            // Each deliverable gets its own seed from the given seed and its place; with seed 1
            // the third one gets 0x100000001B3 + 2. The Soak is a temporary, gone before the
            // library is.
            const Counts c = Soak(d, library, seed * 0x100000001B3ull + index++).run(samples);
            std::printf("  %-18s %" PRIu64 " samples in %" PRIu64 " blocks (%" PRIu64 " skipped), %" PRIu64
                        " events, %" PRIu64 " opens, %" PRIu64 " makes: %" PRIu64 " mismatches\n",
                        d.file, c.samples, c.blocks, c.skipped, c.events, c.reopens, c.remakes, c.mismatches);
            checked += c.samples;
            mismatches += c.mismatches;
        } catch (const plughost::LoadError& error) {
            std::printf("  %s: %s\n", d.file, error.what());
            ++mismatches;
        }
    }
    std::printf("soak: %" PRIu64 " samples checked, %" PRIu64 " mismatches\n", checked, mismatches);
    // Flushed so all output is written before the process exits with the result.
    std::fflush(stdout);
    return mismatches == 0 ? 0 : 1;
}
