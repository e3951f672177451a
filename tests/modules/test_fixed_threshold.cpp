// FixedThresholdLatch through our host: the edge rules at 0.333, state across
// blocks, the block window, and the output state it reports.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>

#include "fixed_threshold/deliverables.h"
#include "harness.h"

using namespace testing;

namespace {

// NaN, infinity and the smallest denormal are the inputs where a comparison against 0.333 behaves
// least like ordinary numbers.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const float kDenormal = std::numeric_limits<float>::denorm_min();
// The harness still writes this value into its pin-3 buffer, which exists whatever the module's
// pin count because the harness always allocates eight buffers.
constexpr float _ = 0.0f;  // threshold column: this module has no Threshold pin

struct EdgeCase {
    const char* name;
    std::vector<Step> steps;
};

// Links the module's entry points directly, so no library file is loaded.
plughost::Library library() { return linkedIn<latch::OmbrelLatchModule>(); }

}  // namespace

TEST_CASE("fixed threshold: rising crossings of 0.333 set and reset the output") {
    // Each step lists set, reset, the unused threshold and the expected OUT, where 0.5 is high and
    // 0 is low; for example, 0.2 then 0.333 rises from below to at-or-above 0.333, so OUT goes to
    // 0.5.
    const EdgeCase cases[] = {
        {"no crossing: OUT stays 0", {{0.2f, 0.1f, _, 0}, {0.3f, 0.2f, _, 0}, {0.0f, 0.0f, _, 0}}},
        {"exactly 0.333f is a crossing", {{0.2f, 0, _, 0}, {0.333f, 0, _, 0.5f}, {0.333f, 0, _, 0.5f}}},
        {"0.3329 is below", {{0.2f, 0, _, 0}, {0.3329f, 0, _, 0}}},
        {"the float just below 0.333f is below",
         {{0.2f, 0, _, 0}, {std::nextafter(0.333f, 0.0f), 0, _, 0}, {0.333f, 0, _, 0.5f}}},
        {"a steady high input crosses once",
         {{0.2f, 0, _, 0}, {0.8f, 0, _, 0.5f}, {0.8f, 0, _, 0.5f}, {0.8f, 0.5f, _, 0}, {0.8f, 0.5f, _, 0}}},
        {"high from the first step is no edge until it dips",
         {{0.8f, 0, _, 0}, {0.8f, 0, _, 0}, {0.1f, 0, _, 0}, {0.333f, 0, _, 0.5f}}},
        {"same-sample crossings: reset wins from 0", {{0, 0, _, 0}, {0.5f, 0.5f, _, 0}}},
        {"same-sample crossings: reset wins from 0.5",
         {{0, 0, _, 0}, {0.5f, 0, _, 0.5f}, {0, 0, _, 0.5f}, {0.5f, 0.5f, _, 0}}},
        {"reset while low changes nothing", {{0, 0, _, 0}, {0, 0.9f, _, 0}, {0.9f, 0.9f, _, 0.5f}}},
        {"NaN never crosses, and counts as below for the next sample",
         {{0, 0, _, 0}, {kNan, 0, _, 0}, {0.4f, 0, _, 0.5f}, {kNan, kNan, _, 0.5f}, {0.1f, 0.4f, _, 0}}},
        {"negative samples, -0 and denormals are below",
         {{-1.0f, 0, _, 0}, {-0.0f, 0, _, 0}, {kDenormal, 0, _, 0}, {0.34f, 0, _, 0.5f}}},
        {"-inf is below, +inf crosses", {{-kInf, 0, _, 0}, {kInf, 0, _, 0.5f}, {kInf, kInf, _, 0}}},
    };
    // Each case gets a fresh harness and Open, so no level or previous sample carries over from
    // another case; run sends all its steps as one block at offset 0.
    for (const EdgeCase& c : cases) {
        CAPTURE(c.name);
        Harness harness(library());
        harness.open();
        CHECK(harness.run(c.steps) == expectedOut(c.steps));
    }
}

TEST_CASE("fixed threshold: a crossing between two blocks is seen at the first sample of the second") {
    Harness harness(library());
    harness.open();
    CHECK(harness.run({{0.0f, 0, _, 0}, {0.1f, 0, _, 0}}) == std::vector<float>{0, 0});
    // The second block starts at frame 7, yet its first sample is compared with 0.1, the last set
    // sample of the first block, so 0.1 then 0.5 is a crossing.
    CHECK(harness.run({{0.5f, 0, _, 0.5f}, {0.5f, 0, _, 0.5f}}, 7) == std::vector<float>{0.5f, 0.5f});
}

TEST_CASE("fixed threshold: only [offset, offset + frames) is written; empty blocks change nothing") {
    Harness harness(library(), 16);
    harness.open();
    float* out = harness.buffer(kOut);
    for (int i = 0; i < 16; ++i) out[i] = -7.0f;
    harness.buffer(kSet)[4] = 0.9f;  // would cross at frame 4
    harness.instance->process(4, 0);
    harness.instance->process(4, -1);
    // Every call above must leave the -7 markers untouched.
    harness.instance->process(-3, 4);  // a negative offset is outside every buffer
    for (int i = 0; i < 16; ++i) CHECK(out[i] == -7.0f);
    harness.instance->process(3, 5);
    for (int i = 0; i < 16; ++i) {
        CAPTURE(i);
        // Frames 3 to 7 are processed: frame 3 holds set 0, so OUT is 0; at frame 4 set goes from
        // 0 to 0.9, crossing, so OUT is 0.5 through frame 7.
        CHECK(out[i] == (i < 3 || i >= 8 ? -7.0f : i >= 4 ? 0.5f : 0.0f));
    }
    for (const auto& request : harness.instance->requests) CHECK_FALSE(request.duringProcess);
}

TEST_CASE("fixed threshold: open resets the level and the previous set sample") {
    Harness harness(library());
    harness.open();
    CHECK(harness.run({{0.0f, 0, _, 0}, {0.9f, 0, _, 0.5f}}) == std::vector<float>{0, 0.5f});
    // Clearing the log first means routineChanges counts only what the second Open does.
    harness.instance->clearLog();
    harness.open();
    CHECK(harness.instance->routineChanges == 0);  // the same routine again is no change
    // 0.9 -> 0.9 after open: the previous sample starts at 0.433, so no new crossing and OUT is 0 again.
    CHECK(harness.run({{0.9f, 0, _, 0}}) == std::vector<float>{0});
}

TEST_CASE("fixed threshold: a null buffer skips the block") {
    Harness harness(library(), 8);
    harness.open();
    // Reset is unbound after Open, so the whole block is skipped: OUT[0] keeps -1 even though set
    // at 0.9 would have crossed.
    harness.instance->bindBuffer(kReset, nullptr);
    harness.buffer(kSet)[0] = 0.9f;
    harness.buffer(kOut)[0] = -1.0f;
    harness.instance->process(0, 8);
    CHECK(harness.buffer(kOut)[0] == -1.0f);
}

TEST_CASE("fixed threshold: the output state reported on each pin-state change") {
    using S = plughost::wire::PinState;
    struct Case {
        const char* name;
        S set, reset;
        float setValue, resetValue;
        int32_t reported;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"both static at 1.0", S::Static, S::Static, 1.0f, 1.0f, 0, {"B0", "C", "B1", "C", "C", "S2=0@5"}},
        {"set streaming, reset static at 0", S::Streaming, S::Static, 0.7f, 0.0f, 1, {"B1", "C", "C", "S2=1@5"}},
        {"both streaming", S::Streaming, S::Streaming, 0.0f, 0.0f, 2, {"C", "S2=2@5"}},
        {"set static at 0, reset static at 1", S::Static, S::Static, 0.0f, 1.0f, 1,
         {"B0", "C", "B1", "C", "C", "S2=1@5"}},
        {"set one change at 0.7, reset static at 0.2", S::OneChange, S::Static, 0.7f, 0.2f, 1,
         {"B0", "C", "B1", "C", "C", "S2=1@5"}},
        {"reset static at -0", S::Streaming, S::Static, 0.5f, -0.0f, 1, {"B1", "C", "C", "S2=1@5"}},
        {"reset static at NaN", S::Streaming, S::Static, 0.5f, kNan, 1, {"B1", "C", "C", "S2=1@5"}},
    };
    for (const Case& c : cases) {
        CAPTURE(c.name);
        Harness harness(library());
        harness.open();
        harness.instance->sampleClock = 5;
        // The sample read for pins 0 and 1 is sample clock minus block start, 5 − 2 = 3, which is
        // why the values go into index 3.
        harness.instance->blockStartClock = {{0, 2}, {1, 2}};
        harness.buffer(kSet)[3] = c.setValue;
        harness.buffer(kReset)[3] = c.resetValue;
        // The second event carries the case's state for set; reset gets its state first.
        harness.instance->sendPinState(kReset, c.reset);
        // The log is cleared after the reset event, so only the requests caused by the set event
        // are compared.
        harness.instance->clearLog();
        harness.instance->sendPinState(kSet, c.set);
        CHECK(requestSequence(*harness.instance) == c.requests);
        CHECK(harness.instance->lastReport.at(kOut).state == static_cast<plughost::wire::PinState>(c.reported));
    }
}

TEST_CASE("fixed threshold: a host counting fewer pins gets no report for a missing output") {
    // Every count here is at most kOut (2), so the OUT pin is never among the counted pins; events
    // are sent to pins -1 through 3, outside the counted range too.
    for (int32_t count : {0, 1, 2}) {
        CAPTURE(count);
        Harness harness(library(), 16, count);
        harness.open();
        for (int32_t pin = -1; pin < 4; ++pin) harness.instance->sendPinState(pin, plughost::wire::PinState::Streaming);
        CHECK(harness.instance->reports.empty());
        for (const auto& request : harness.instance->requests)
            CHECK((request.opcode != 8 /* GetBlockStartClock */ || request.index < count));
    }
}
