// Small patches that each show one rule of the host: the order of instances,
// the clocks events come at, and the cases where sleeping would lose samples
// if the host passed states on carelessly. Linked in; verify compares the
// renders with and without sleeping at every block size.
#include <doctest/doctest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patch/engine.h"
#include "patch/verify.h"
#include "plughost/float_bits.h"
#include "patch_test_support.h"

using namespace plughost;
using namespace plughost::patch;
using Json = nlohmann::json;

namespace {

std::vector<std::string> orderNames(const Patch& patch) {
    std::vector<std::string> names;
    for (int32_t node : patch.order) names.push_back(patch.nodes[static_cast<size_t>(node)].name);
    return names;
}

// Renders the patch with sleeping and returns the reports of one instance as "pin state@clock".
std::vector<std::string> reportsOf(const Patch& patch, const std::string& instance) {
    const PatchResult result = renderPatch(patch, settingsFor(patch, RunSettings{}), {});
    const Json summary = Json::parse(summaryJson(patch, result));
    std::vector<std::string> reports;
    for (const Json& node : summary.at("instances"))
        if (node.at("name") == instance)
            for (const Json& report : node.at("reportsListed"))
                reports.push_back(report.at("pin").get<std::string>() + " " + report.at("state").get<std::string>() + "@" +
                                  std::to_string(report.at("clock").get<int64_t>()));
    return reports;
}

}  // namespace

TEST_CASE("instances run in the order of the wires, ties by name, loops together in stretches of their shortest delay") {
    const std::string latch = patch_test::deliverable("Kestrine");
    const Patch patch = patch_test::patchOf({{"frames", 100},
                                 {"modules", {{"z", latch}, {"y", latch}, {"b", latch}, {"a", latch}, {"m", latch}, {"k", latch}}},
                                 {"wires", Json::array({Json::array({"z.OUT", "b.upSET"}),   // z before b, though b < z
                                                        Json::array({"b.OUT", "y.upSET"}),   // y and m: a loop, delayed one way
                                                        Json::array({"y.OUT", "m.upSET", 5}), Json::array({"m.OUT", "y.upRESET", 3}),
                                                        Json::array({"m.OUT", "a.upSET"})})}});
    CHECK(orderNames(patch) == std::vector<std::string>{"k", "z", "b", "m", "y", "a"});
    REQUIRE(patch.groups.size() == 5);
    const Group& loop = patch.groups[3];
    CHECK(loop.loop);
    CHECK(loop.count == 2);
    CHECK(loop.stretchLimit == 3);
    CHECK_FALSE(patch.groups[0].loop);
}

TEST_CASE("events come at the frame of their cause plus the wire's delay, and the clock a module reads then is true") {
    // up's OUT is reported at 0 (Open) and at its step, 700; down hears of it 40 frames later each time.
    const Patch patch = patch_test::patchOf({{"frames", 1000},
                                 {"block", 256},
                                 {"modules", {{"up", patch_test::deliverable("Ombrel Latch")}, {"down", patch_test::deliverable("Kestrine")}}},
                                 {"inputs", {{"up.upSET", "step:at=700,from=0.1,to=0.9"}, {"up.upRESET", "0.4"},
                                             {"down.upRESET", "0.4"}, {"down.Threshold", "0.333"}}},
                                 {"wires", Json::array({Json::array({"up.OUT", "down.upSET", 40})})}});
    CHECK(reportsOf(patch, "up") == std::vector<std::string>{"OUT Static@0", "OUT Static@0", "OUT OneChange@700"});
    // down: its three inputs at Open, then up's first state after the delay's zeros (OUT at 0: OneChange, as
    // our modules say of an input at 0), then up's step, passed on as Streaming.
    CHECK(reportsOf(patch, "down") ==
          std::vector<std::string>{"OUT OneChange@0", "OUT OneChange@0", "OUT OneChange@0", "OUT OneChange@40", "OUT Streaming@740"});
    // Never asleep (noise streams), fed by sources alone: the step in the middle of a block still comes at 700.
    const Patch awake = patch_test::patchOf({{"frames", 1000},
                                {"block", 256},
                                {"modules", {{"k", patch_test::deliverable("KestrineN")}}},
                                {"inputs", {{"k.upSET", "noise:seed=3,min=0,max=1"}, {"k.upRESET", "step:at=700,from=0.1,to=0.9"},
                                            {"k.Threshold", "0.5"}}}});
    CHECK(reportsOf(awake, "k") == std::vector<std::string>{"OUT Streaming@0", "negOUT Streaming@0", "OUT Streaming@0",
                                                            "negOUT Streaming@0", "OUT Streaming@0", "negOUT Streaming@0",
                                                            "OUT Streaming@700", "negOUT Streaming@700"});
}

TEST_CASE("sleeping loses no sample where a careless host would") {
    struct Case {
        const char* what;
        Json patch;
        int64_t slept;  // at least this many frames asleep in all, so that the case tests sleeping
    };
    const std::string healthy = patch_test::fixture("healthy");  // OUT = IN / 2, reported as IN is told
    const std::vector<Case> cases = {
        // After the delay's zeros, both told Static: the jump at frame 100 still needs its event.
        {"a delay's first samples",
         {{"frames", 600}, {"block", 64},
          {"modules", {{"first", healthy}, {"second", healthy}}},
          {"inputs", {{"first.IN", "0.5"}}},
          {"wires", Json::array({Json::array({"first.OUT", "second.IN", 100})})}},
         500},
        // cross reports OneChange (its Threshold is a constant 0) while its negOUT toggles; told OneChange,
        // latch would fall back to Static, report Static at its reset input's step and sleep through a rise.
        {"an output reported OneChange",
         {{"frames", 2000}, {"block", 64},
          {"modules", {{"cross", patch_test::deliverable("KestrineN")}, {"latch", patch_test::deliverable("Ombrel Latch")}}},
          {"inputs", {{"cross.upSET", "square:freq=100,high=0.5,low=-0.5"},
                      {"cross.upRESET", "pulse:period=480,width=100,delay=200,high=0.5,low=-0.5"},
                      {"cross.Threshold", "0"},
                      {"latch.upRESET", "step:at=100,from=0.1,to=0.2"}}},
          {"wires", Json::array({Json::array({"cross.negOUT", "latch.upSET"})})}},
         0},
        // A module that reports once and stays silent when its input steps: its old Static no longer holds.
        {"a claim made before the last event",
         {{"frames", 600}, {"block", 64},
          {"modules", {{"lazy", patch_test::fixture("reports_once")}}},
          {"inputs", {{"lazy.IN", "step:at=100,from=0.2,to=0.6"}}}},
         30},
        // An output that never reports may change at any time: after the delay's zeros, quiet is Streaming.
        {"an output that never reports",
         {{"frames", 600}, {"block", 64},
          {"modules", {{"silent", patch_test::fixture("misnumbered_request")}, {"after", healthy}}},
          {"inputs", {{"silent.IN", "0.5"}}},
          {"wires", Json::array({Json::array({"silent.OUT", "after.IN", 200})})}},
         0},
        // A constant chain sleeps after its first block, yet the first samples are computed.
        {"the first samples after Open",
         {{"frames", 300}, {"block", 50},
          {"modules", {{"a", patch_test::deliverable("KestrineN")}, {"b", patch_test::deliverable("pSKestrineN")}}},
          {"inputs", {{"a.upSET", "0.5"}, {"a.upRESET", "0.5"}, {"a.Threshold", "0.3"}, {"b.upRESET", "0.5"}, {"b.Threshold", "0.3"}}},
          {"wires", Json::array({Json::array({"a.negOUT", "b.upSET"})})}},
         400},
        // after sleeps, its buffers holding, with nothing queued: the event up's step sends it must wake it.
        {"an instance woken by an upstream report long after it fell asleep",
         {{"frames", 600}, {"block", 64},
          {"modules", {{"up", healthy}, {"after", healthy}}},
          {"inputs", {{"up.IN", "step:at=300,from=0.2,to=0.6"}}},
          {"wires", Json::array({Json::array({"up.OUT", "after.IN"})})}},
         400},
    };
    for (const Case& scenario : cases) {
        CAPTURE(scenario.what);
        const Patch patch = patch_test::patchOf(scenario.patch);
        const RenderSettings settings = settingsFor(patch, RunSettings{});
        const VerifyOutcome outcome = verifyPatch(patch, settings);
        CHECK_MESSAGE(outcome.identical, outcome.difference);
        int64_t slept = 0;
        for (const InstanceStats& stats : renderPatch(patch, settings, {}).stats) slept += stats.framesSlept;
        CHECK(slept >= scenario.slept);
    }
}

TEST_CASE("a recorded input reads the same with and without sleeping, its instance asleep or not") {
    // second sleeps from frame 101 on, mid-block: its delayed input's buffer then holds the delay's zeros
    // in front of 0.25, and later blocks, which it sleeps through, must still show the wire's samples.
    const std::string healthy = patch_test::fixture("healthy");
    const Patch patch = patch_test::patchOf({{"frames", 600},
                                 {"block", 64},
                                 {"modules", {{"first", healthy}, {"second", healthy}}},
                                 {"inputs", {{"first.IN", "0.5"}}},
                                 {"wires", Json::array({Json::array({"first.OUT", "second.IN", 100})})},
                                 {"record", {"second.IN", "second.OUT"}}});
    RenderSettings sleeping = settingsFor(patch, RunSettings{}), awake = sleeping;
    awake.sleep = false;
    Render a(patch, sleeping), b(patch, awake);
    int64_t differing = 0;
    while (!a.finished()) {
        a.step();
        b.step();
        for (const PinRef& pin : patch.record)
            for (int32_t i = 0; i < a.blockFrames(); ++i) differing += bitsOf(a.samples(pin)[i]) != bitsOf(b.samples(pin)[i]);
    }
    CHECK(differing == 0);
    CHECK(a.stats()[static_cast<size_t>(patch.record[0].node)].framesSlept >= 400);  // second
}

TEST_CASE("a delayed wire reads 0.0 until its delay, then its output, whatever the delay's length against the run") {
    // first.OUT is 0.25 from frame 0 on (healthy halves its constant 0.5); second.IN reads it `delay` frames late.
    struct Case {
        int64_t frames, delay;
        int32_t block;
    };
    const Case cases[] = {
        {600, 100, 64},         // a ring that wraps, many times
        {600, 550, 64},         // delay and a block pass the run: the ring is the run
        {600, 599, 600},        // the last frame only
        {600, 600, 64},         // reaches no frame: no ring
        {300, 2147483647, 64},  // the longest delay on a short run
    };
    const std::string healthy = patch_test::fixture("healthy");
    for (const Case& c : cases) {
        CAPTURE(c.delay);
        const Patch patch = patch_test::patchOf({{"frames", c.frames}, {"block", c.block},
                                     {"modules", {{"first", healthy}, {"second", healthy}}},
                                     {"inputs", {{"first.IN", "0.5"}}},
                                     {"wires", Json::array({Json::array({"first.OUT", "second.IN", c.delay})})},
                                     {"record", Json::array({"second.IN"})}});
        Render render(patch, settingsFor(patch, RunSettings{}));
        int64_t wrong = 0;
        while (!render.finished()) {
            render.step();
            const float* read = render.samples(patch.record[0]);
            for (int32_t i = 0; i < render.blockFrames(); ++i)
                wrong += read[i] != (render.blockStart() + i < c.delay ? 0.0f : 0.25f);
        }
        CHECK(wrong == 0);
    }
}

TEST_CASE("one-frame loops run mid-block as they do a frame at a time: events, asking the host, falling asleep") {
    // settles counts to 0.099 and says so from inside processing at frame 99, so it sleeps from 100 on,
    // holding that sample; the wire to liar's input brings the news within the same frame. ff, a loop of
    // its own, hears of its step at frame 40. At blocks of 64 a loop runs frame by frame without looking
    // between calls where nothing is due; an event stops that, and so does a call that asks, mid-block:
    // what each instance ran, slept, was told and said must come out as at one frame a block.
    const Patch patch = patch_test::patchOf({{"frames", 300},
                                 {"block", 64},
                                 {"modules", {{"settles", patch_test::fixture("static_in_process")},
                                              {"liar", patch_test::fixture("lies_static")},
                                              {"ff", patch_test::deliverable("KestrineN")}}},
                                 {"inputs", {{"ff.upSET", "step:at=40,from=0,to=1"}}},
                                 {"wires", Json::array({Json::array({"settles.OUT", "liar.IN"}),
                                                        Json::array({"liar.OUT", "settles.IN", 1}),
                                                        Json::array({"ff.OUT", "ff.upRESET", 1})})},
                                 {"record", {"settles.OUT", "liar.OUT", "ff.OUT"}}});
    const RenderSettings own = settingsFor(patch, RunSettings{});
    const VerifyOutcome outcome = verifyPatch(patch, own);
    CHECK_MESSAGE(outcome.identical, outcome.difference);
    RenderSettings oneFrame = own;
    oneFrame.blockSize = 1;
    auto counts = [&](const RenderSettings& settings) {
        const PatchResult result = renderPatch(patch, settings, {});
        Json all = Json::parse(summaryJson(patch, result)).at("instances");
        for (Json& node : all) {
            CHECK(node.at("seconds").get<double>() > 0.0);  // timed, though not every call is
            node.erase("seconds");
        }
        return all;
    };
    const Json atBlocksOf64 = counts(own);
    CHECK(atBlocksOf64 == counts(oneFrame));
    for (const Json& node : atBlocksOf64)
        if (node.at("name") != "ff") CHECK(node.at("framesSlept") == 200);  // asleep from frame 100
}
