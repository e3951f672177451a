// Random patches of the five deliverables, linked into this test: random
// sources, wires, delays, loops through delays and block sizes. Each must give
// the same samples on every output with and without sleeping and at every
// block size; and a patch without loops or delays must give what running its
// modules one by one gives, each fed the CSV file its upstream's run wrote.
#include <doctest/doctest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "patch/engine.h"
#include "patch/verify.h"
#include "patch_test_support.h"
#include "plughost/float_bits.h"
#include "run/engine.h"
#include "sources/sources.h"

using namespace plughost;
using namespace plughost::patch;

namespace {

struct Deliverable {
    std::string path;
    ModuleInfo module;
};

// Built once, on the first call, and shared by every later call, so an index that drawPatch draws
// into it names the same module across all seeds. Each entry pairs a deliverable's path with the
// pins describeModule read from it.
const std::vector<Deliverable>& loaded() {
    static const std::vector<Deliverable> all = [] {
        std::vector<Deliverable> described;
        for (const std::string& name : patch_test::deliverables()) {
            const std::string path = patch_test::deliverable(name);
            const Library library = loadLibrary(path);
            described.push_back({path, describeModule(library)});
        }
        return described;
    }();
    return all;
}

// Draws only from a Mersenne Twister seeded in the constructor, so a seed always rebuilds the same
// patch and a failing seed can be rerun alone.
class Generator {
public:
    explicit Generator(uint32_t seed) : random(seed) {}
    // n must be above zero, since it is the divisor of the modulo.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    std::string level() {
        static const char* const levels[] = {"0", "0.5", "0.2", "1", "0.333", "-0.5", "nan", "0.3329"};
        // The eight texts above and below(8) must stay the same size.
        return levels[below(8)];
    }
    std::string sourceText() {
        // Constants often, so that whole parts of a patch go to sleep.
        switch (below(12)) {
        case 0: return level();
        case 1: return "step:at=" + std::to_string(below(600)) + ",from=" + level() + ",to=" + level();
        case 2: {
            // The period is 2 to 201, and the width 1 to the period, so a pulse is never wider
            // than its period. For example, a period of 5 gives a width of 1 to 5.
            const uint32_t period = 2 + below(200);
            return "pulse:period=" + std::to_string(period) + ",width=" + std::to_string(1 + below(period)) +
                   ",delay=" + std::to_string(below(50));
        }
        case 3: return "square:freq=" + std::to_string(100 + below(4000));
        case 4: return "noise:seed=" + std::to_string(below(1000)) + ",min=0,max=0.7";
        case 5: return "sine:freq=" + std::to_string(50 + below(2000)) + ",amp=0.4,offset=0.3";
        case 6: return "ramp:from=0,to=0.6,frames=" + std::to_string(1 + below(800));
        default: return level();
        }
    }

private:
    std::mt19937 random;
};

// loops is set only when a delayed wire runs from an instance to itself or to one drawn before it.
// A delayed forward wire leaves it false.
struct Drawn {
    PatchFile file;
    bool loops = false;
};

// Instances are named at random, so that the order by name is not the order they were drawn in;
// a wire without a delay only goes from one drawn earlier to one drawn later.
Drawn drawPatch(Generator& draw, bool delays, bool sourcesOnThresholds) {
    Drawn drawn;
    PatchFile& file = drawn.file;
    file.path = "random";
    // One to six instances.
    const uint32_t count = 1 + draw.below(6);
    std::vector<std::string> names;
    std::vector<size_t> kinds;
    for (uint32_t i = 0; i < count; ++i) {
        // The index suffix keeps names distinct when letters repeat, so no entry of file.modules
        // overwrites another. With "q0" and "c1", the order by name puts c1 first.
        names.push_back(std::string(1, static_cast<char>('a' + draw.below(26))) + std::to_string(i));
        kinds.push_back(draw.below(static_cast<uint32_t>(loaded().size())));
        file.modules[names.back()] = loaded()[kinds.back()].path;
    }
    for (uint32_t i = 0; i < count; ++i) {
        for (const PinInfo& pin : loaded()[kinds[i]].module.pins) {
            if (pin.direction == wire::direction::kOutput) continue;
            const PinName to{names[i], pin.name, {}};
            const bool threshold = pin.name == "Threshold";
            // Of ten draws, 0 to 3 give a source, 4 to 7 a wire and 8 to 9 the pin's default. A
            // Threshold pin always takes a source when sourcesOnThresholds is set.
            const uint32_t choice = draw.below(10);
            if (choice < 4 || (threshold && sourcesOnThresholds)) {
                file.inputs.push_back({to, draw.sourceText()});
                continue;
            }
            if (choice >= 8) continue;  // its default
            // The upstream instance may be any instance, the pin's own included.
            const uint32_t from = draw.below(count);
            std::vector<std::string> outputs;
            for (const PinInfo& candidate : loaded()[kinds[from]].module.pins)
                if (candidate.direction == wire::direction::kOutput) outputs.push_back(candidate.name);
            // Every deliverable must have an output pin, or below would be called with zero.
            const PinName start{names[from], outputs[draw.below(static_cast<uint32_t>(outputs.size()))], {}};
            int64_t delay = 0;
            // A wire from the same or a later instance needs a delay. Without delays, that pin
            // gets a source instead, so every wire points forward and the patch has no loop. With
            // delays, a forward wire is also delayed 40 times in 100.
            if (from >= i || (delays && draw.chance(40))) {
                if (!delays) {
                    file.inputs.push_back({to, draw.sourceText()});
                    continue;
                }
                // Half the delays are 1 to 4 frames and half are 1 to 300.
                delay = draw.chance(50) ? 1 + draw.below(4) : 1 + draw.below(300);
                drawn.loops = drawn.loops || from >= i;
            }
            file.wires.push_back({start, to, delay, {}});
        }
    }
    // 20 to 1519 frames.
    file.frames = 20 + draw.below(1500);
    // The cap is 64 or 2000, whichever the draw picks, and never more than the frames. With 30
    // frames, the block is 1 to 30 frames.
    file.block = static_cast<int32_t>(1 + draw.below(static_cast<uint32_t>(std::min<int64_t>(*file.frames, draw.chance(50) ? 64 : 2000))));
    return drawn;
}

std::string describe(const PatchFile& file) {
    // Shown through CAPTURE when a check fails. A delay is written only when it is nonzero.
    std::string text = "frames " + std::to_string(*file.frames) + ", block " + std::to_string(*file.block) + "\n";
    for (const auto& [name, path] : file.modules) text += "  " + name + ": " + path + "\n";
    for (const SourceText& input : file.inputs) text += "  " + input.pin.text() + " <- " + input.text + "\n";
    for (const WireText& wire : file.wires)
        text += "  " + wire.from.text() + " -> " + wire.to.text() + (wire.delay ? " delay " + std::to_string(wire.delay) : "") + "\n";
    return text;
}

// Calls `check` with each drawn patch of the seeds from `first` on, resolved;
// the seed and the patch are named when a check fails.
template <typename Check>
void forEachDrawn(uint32_t first, uint32_t count, bool delays, bool sourcesOnThresholds, const Check& check) {
    // Each seed starts a fresh Generator, so a patch never depends on the seeds drawn before it.
    for (uint32_t seed = first; seed < first + count; ++seed) {
        Generator draw(seed);
        const Drawn drawn = drawPatch(draw, delays, sourcesOnThresholds);
        CAPTURE(seed);
        const std::string text = describe(drawn.file);
        CAPTURE(text);
        check(resolvePatch(drawn.file), drawn);
    }
}

}  // namespace

TEST_CASE("random patches give the same samples with and without sleeping and at every block size") {
    int renders = 0, loops = 0;
    int64_t slept = 0;
    // Seeds 1000 to 1299, delays allowed.
    forEachDrawn(1000, 300, true, false, [&](const Patch& patch, const Drawn& drawn) {
        const RenderSettings settings = settingsFor(patch, RunSettings{});
        const VerifyOutcome outcome = verifyPatch(patch, settings);
        CHECK_MESSAGE(outcome.identical, outcome.difference);
        renders += outcome.renders;
        loops += drawn.loops;
        // A second render, with sleeping, only to add up the frames each instance slept.
        for (const InstanceStats& stats : renderPatch(patch, settings, {}).stats) slept += stats.framesSlept;
    });
    MESSAGE(renders << " renders of 300 patches, " << loops << " with loops, " << slept << " frames slept");
    // The draw must reach what it is there to test.
    CHECK(loops > 30);
    // Below these counts, the draws would rarely test loops or sleeping.
    CHECK(slept > 5000);
}

TEST_CASE("a patch without loops or delays gives what its modules give run one by one on their upstream's CSV") {
    // Seeds 5000 to 5039, with no delays, so every wire goes forward and patch.order puts each
    // upstream instance before the instances it feeds.
    forEachDrawn(5000, 40, false, true, [&](const Patch& patch, const Drawn&) {
        RenderSettings settings = settingsFor(patch, RunSettings{});
        patch_test::Scratch scratch;

        // Each instance run alone, in the patch's order, its wired inputs read from the CSV of the run upstream.
        for (int32_t node : patch.order) {
            // Inputs take the command-line form "pin=text", and a wired input takes
            // "pin=path#column". The upstream's CSV already exists because its run came earlier in
            // patch.order.
            const ModuleInfo& module = patch.moduleOf(node);
            std::vector<std::string> inputs;
            for (const Source& source : patch.sources)
                if (source.pin.node == node) inputs.push_back(patch.pinInfo(source.pin).name + "=" + source.text);
            for (const Wire& wire : patch.wires)
                if (wire.to.node == node)
                    inputs.push_back(patch.pinInfo(wire.to).name + "=" + scratch.at(patch.nodes[static_cast<size_t>(wire.from.node)].name + ".csv") +
                                     "#" + patch.pinInfo(wire.from).name);
            // Only frames and block size come from the patch. The sample rate stays the
            // RunSettings default.
            RunSettings alone;
            alone.frames = settings.frames;
            alone.blockSize = settings.blockSize;
            InputSources sources = inputSources(module, inputs, alone.sampleRate);
            std::vector<TraceInfo> traces;
            // Every pin becomes a column named after it, outputs marked, so a downstream "#name"
            // finds the upstream output's column.
            for (const PinInfo& pin : module.pins) traces.push_back({pin.name, pin.direction == wire::direction::kOutput});
            writers::OutputSet files;
            writers::OutputFile& csv = files.add("--csv", scratch.at(patch.nodes[static_cast<size_t>(node)].name + ".csv"));
            files.open();
            CsvWriter writer(csv, traces);
            runInstance(patch.libraries[patch.nodes[static_cast<size_t>(node)].library], module, std::move(sources),
                        settings.frames, alone, {&writer, nullptr, nullptr});
            // Committed before the next instance runs, which may read this file.
            files.commit();
        }

        // Every output of the patch against the CSV its instance's run wrote.
        struct Check {
            PinRef pin;
            std::unique_ptr<SignalSource> alone;
        };
        std::vector<Check> checks;
        for (size_t n = 0; n < patch.nodes.size(); ++n)
            for (const PinInfo& pin : patch.moduleOf(static_cast<int32_t>(n)).pins)
                if (pin.direction == wire::direction::kOutput)
                    checks.push_back({{static_cast<int32_t>(n), pin.index},
                                      parseSource(scratch.at(patch.nodes[n].name + ".csv") + "#" + pin.name, 48000.0)});
        std::vector<PinRef> outputs;
        for (const Check& check : checks) outputs.push_back(check.pin);
        Render render(patch, settings, outputs);
        std::vector<float> expected;
        int64_t differing = 0;
        while (!render.finished()) {
            render.step();
            // Resized every block because the last block may be shorter.
            expected.resize(static_cast<size_t>(render.blockFrames()));
            for (Check& check : checks) {
                check.alone->render(render.blockStart(), expected.data(), render.blockFrames());
                const float* got = render.samples(check.pin);
                // Bit patterns are compared, so NaN matches NaN while 0.0 and -0.0 count as
                // different.
                for (int32_t i = 0; i < render.blockFrames(); ++i) differing += bitsOf(got[i]) != bitsOf(expected[static_cast<size_t>(i)]);
            }
        }
        // No sample of any output may differ from its lone run.
        CHECK(differing == 0);
    });
}

TEST_CASE("random patches split into parts that threads can run: each group once, every read of this block waited for") {
    int64_t parts = 0, waits = 0;
    // Seeds 7000 to 7199, delays allowed.
    forEachDrawn(7000, 200, true, false, [&](const Patch& patch, const Drawn&) {
        std::vector<size_t> groupOf(patch.nodes.size());
        for (size_t g = 0; g < patch.groups.size(); ++g)
            for (size_t i = 0; i < patch.groups[g].count; ++i) groupOf[static_cast<size_t>(patch.order[patch.groups[g].first + i])] = g;
        // Twelve splits per patch: four block sizes at three thread counts.
        for (int64_t block : {1, 16, 64, 4096})
            for (int32_t threads : {1, 2, 7}) {
                CAPTURE(block);
                CAPTURE(threads);
                const std::vector<Part> split = splitPatch(patch, block, threads, 1);
                if (threads == 1) CHECK(split.size() == 1);
                // SIZE_MAX marks a group that no part has claimed yet.
                std::vector<size_t> partOf(patch.groups.size(), SIZE_MAX);
                for (size_t p = 0; p < split.size(); ++p) {
                    CHECK(std::is_sorted(split[p].groups.begin(), split[p].groups.end()));
                    for (size_t g : split[p].groups) {
                        CHECK(partOf[g] == SIZE_MAX);  // in one part only
                        partOf[g] = p;
                    }
                    // A part waits only for parts before it, so running the parts in index order
                    // never waits on a later one.
                    for (size_t waited : split[p].waitsFor) CHECK(waited < p);
                    waits += static_cast<int64_t>(split[p].waitsFor.size());
                }
                CHECK(std::count(partOf.begin(), partOf.end(), SIZE_MAX) == 0);
                for (const Wire& wire : patch.wires) {
                    const size_t from = partOf[groupOf[static_cast<size_t>(wire.from.node)]];
                    const size_t to = partOf[groupOf[static_cast<size_t>(wire.to.node)]];
                    // A wire whose delay is at least the block reads a sample written in an
                    // earlier block, so no wait is needed. At a block of 64, a delay of 64 needs
                    // none, while a delay of 16 must appear among the target part's waits.
                    if (wire.delay >= block || from == to) continue;
                    const std::vector<size_t>& waited = split[to].waitsFor;
                    CHECK(std::find(waited.begin(), waited.end(), from) != waited.end());
                }
                parts += static_cast<int64_t>(split.size());
            }
    });
    MESSAGE(parts << " parts, " << waits << " waits");
    // Fewer waits would mean the draws seldom split wires across parts.
    CHECK(waits > 500);
}
