// Building the pin table from the host's count and the module's descriptions,
// and the Pin's traffic with the host.
#include <doctest/doctest.h>

#include "alloc_counter.h"
#include "probe_module.h"

using namespace testing;
using sem::HostOp;

namespace {

// The AudioStream datatype number, as test_format fixes it.
constexpr int32_t kAudio = 5;
// Held as unsigned so flags can be combined with | inside a description.
constexpr uint32_t kRepeat = sem::PinFlags::Repeat;
constexpr uint32_t kNoPin = sem::PinFlags::NoPin;
constexpr uint32_t kForcePin = sem::PinFlags::ForcePin;

// What a built pin should be: its datatype and whose storage it uses.
enum class Storage { Variable, Own, None, Unfilled };
// The datatype and storage expected at one table index. description names the module variable a
// Variable pin must point at, and is -1 or 0 where unused.
struct ExpectedPin {
    int32_t datatype;
    Storage storage;
    int32_t description;  // for Variable: whose module variable
};

// One table scenario. hostCount is the host's answer to GetPinCount, queries lists the description
// indexes the runtime asks the module for in order, and pins lists every table entry expected.
struct TableCase {
    const char* name;
    int32_t hostCount;
    std::vector<ProbeDescription> descriptions;
    std::vector<int32_t> queries;
    std::vector<ExpectedPin> pins;
    std::vector<int32_t> bufferRequests;  // GetPinBuffer indexes, in order
};

// Datatype 5, no flags and a true third field, which the cases show as a pin over the module's own
// variable; false gives own storage instead.
const ProbeDescription audio{kAudio, 0, true};

}  // namespace

TEST_CASE("the pin table is built from the host's count and the descriptions") {
    // With three pins and three descriptions, the runtime asks 0, 1 and 2, then 3 past the end,
    // then reads 2 again as the last one. With count 2 it stops at 2 and reads back 1. A NoPin
    // description takes no index, so pin 1 comes from description 2. Repeat fills extra entries
    // with own storage, each asking GetPinBuffer for its own index. A count of 0 or less builds no
    // table yet still asks for descriptions 0 and -1.
    const TableCase cases[] = {
        {"count equals descriptions", 3, {audio, audio, audio}, {0, 1, 2, 3, 2},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 1}, {5, Storage::Variable, 2}}, {}},
        {"count below descriptions asks one past the last used", 2, {audio, audio, audio}, {0, 1, 2, 1},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 1}}, {}},
        {"Repeat on the last fills the rest with own buffers", 5, {audio, audio, {kAudio, kRepeat, true}},
         {0, 1, 2, 3, 2},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 1}, {5, Storage::Variable, 2}, {5, Storage::Own, -1},
          {5, Storage::Own, -1}},
         {3, 4}},
        {"without Repeat extra entries stay unfilled", 5, {audio, audio, audio}, {0, 1, 2, 3, 2},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 1}, {5, Storage::Variable, 2}, {0, Storage::Unfilled, 0},
          {0, Storage::Unfilled, 0}},
         {}},
        {"NoPin takes no index", 2, {audio, {kAudio, kNoPin, true}, audio}, {0, 1, 2, 3, 2},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 2}}, {}},
        {"ForcePin cancels NoPin", 2, {audio, {kAudio, kNoPin | kForcePin, true}}, {0, 1, 2, 1},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 1}}, {}},
        {"Repeat before the last does nothing", 4, {{kAudio, kRepeat, true}, audio}, {0, 1, 2, 1},
         {{5, Storage::Variable, 0}, {5, Storage::Variable, 1}, {0, Storage::Unfilled, 0}, {0, Storage::Unfilled, 0}},
         {}},
        {"Repeat on a NoPin last builds nothing", 3, {audio, {kAudio, kRepeat | kNoPin, true}}, {0, 1, 2, 1},
         {{5, Storage::Variable, 0}, {0, Storage::Unfilled, 0}, {0, Storage::Unfilled, 0}}, {}},
        {"count 0 builds no table and asks for 0 and -1", 0, {audio, audio}, {0, -1}, {}, {}},
        {"negative count is no table", -4, {audio}, {0, -1}, {}, {}},
        {"no descriptions asks for 0 then -1", 2, {}, {0, -1},
         {{0, Storage::Unfilled, 0}, {0, Storage::Unfilled, 0}}, {}},
        {"own storage by datatype", 6,
         {{0, 0, false}, {4, 0, false}, {6, 0, false}, {8, 0, false}, {1, 0, false}, {kAudio, 0, false}},
         {0, 1, 2, 3, 4, 5, 6, 5},
         {{0, Storage::Own, -1}, {4, Storage::Own, -1}, {6, Storage::Own, -1}, {8, Storage::Own, -1},
          {1, Storage::None, -1}, {5, Storage::Own, -1}},
         {5}},
    };
    auto library = probeLibrary();
    // Each case gets a fresh instance over its own descriptions; the largest count, 6, stays
    // within the eight bound buffers.
    for (const TableCase& c : cases) {
        CAPTURE(c.name);
        ProbeModule::descriptions() = c.descriptions;
        auto instance = plughost::Instance::make(library);
        // This is the host's answer to GetPinCount during open.
        instance->pinCount = c.hostCount;
        // Eight zeroed buffers of four samples, bound to pins 0 to 7, so each own AudioStream
        // storage has a distinct buffer to be matched against.
        float hostBuffers[8][4] = {};
        for (int32_t pin = 0; pin < 8; ++pin) instance->bindBuffer(pin, hostBuffers[pin]);
        ProbeModule& probe = probeOf(*instance);
        probe.queried.clear();
        // Clearing both logs leaves only what open does.
        instance->clearLog();
        instance->open();

        CHECK(probe.queried == c.queries);
        CHECK(probe.pinCount() == static_cast<int32_t>(c.pins.size()));
        // The pin count is asked for before anything else.
        CHECK(instance->requests.at(0).opcode == static_cast<int32_t>(HostOp::GetPinCount));
        std::vector<int32_t> bufferRequests;
        for (const auto& request : instance->requests)
            if (request.opcode == static_cast<int32_t>(HostOp::GetPinBuffer)) bufferRequests.push_back(request.index);
        CHECK(bufferRequests == c.bufferRequests);

        for (int32_t i = 0; i < static_cast<int32_t>(c.pins.size()); ++i) {
            CAPTURE(i);
            const ExpectedPin& expected = c.pins[i];
            // builtPin answers null for an entry the table left unfilled.
            sem::Pin* pin = probe.builtPin(i);
            if (expected.storage == Storage::Unfilled) {
                CHECK(pin == nullptr);
                continue;
            }
            REQUIRE(pin != nullptr);
            // Every built pin knows its index and datatype and starts Static.
            CHECK(pin->pinIndex() == i);
            CHECK(pin->pinDatatype() == expected.datatype);
            CHECK(pin->state() == sem::PinState::Static);
            switch (expected.storage) {
            case Storage::Variable: CHECK(pin->pinVariable() == &probe.variables[expected.description]); break;
            case Storage::None: CHECK(pin->pinVariable() == nullptr); break;
            default:
                REQUIRE(pin->pinVariable() != nullptr);
                // Own storage is never the module variable at the same index.
                CHECK(pin->pinVariable() != &probe.variables[i]);
                // An own AudioStream storage holds the buffer the host gave under the pin's index.
                if (expected.datatype == kAudio)
                    CHECK(*static_cast<float**>(pin->pinVariable()) == hostBuffers[i]);
                else
                    CHECK(*static_cast<int32_t*>(pin->pinVariable()) == 0);
            }
        }
    }
}

TEST_CASE("a second open rebuilds the table from a new count") {
    // The third description carries Repeat and own storage, so count 5 builds five pins from three
    // descriptions.
    ProbeModule::descriptions() = {audio, audio, {kAudio, kRepeat, false}};
    auto library = probeLibrary();
    auto instance = plughost::Instance::make(library);
    instance->pinCount = 5;
    instance->open();
    CHECK(probeOf(*instance).pinCount() == 5);
    instance->pinCount = 2;
    // A second open with count 2 replaces the five-entry table.
    instance->open();
    CHECK(probeOf(*instance).pinCount() == 2);
    // Index 2 was filled before but lies outside the new table.
    CHECK(probeOf(*instance).builtPin(2) == nullptr);
}

TEST_CASE("Pin value reads the sample at clock minus block start, asking in that order") {
    ProbeModule::descriptions() = {audio, audio};
    auto library = probeLibrary();
    auto instance = plughost::Instance::make(library);
    float samples[8] = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    instance->bindBuffer(1, samples);
    instance->open();
    // Pin 1's block started at clock 1000 and the clock reads 1003, so value reads samples[1003 -
    // 1000], which is 0.3f.
    instance->blockStartClock[1] = 1000;
    instance->sampleClock = 1003;
    instance->clearLog();
    CHECK(probeOf(*instance).pinAt(1)->value() == 0.3f);
    // Exactly two requests: the block start for pin 1 first, then the sample clock with index 0.
    REQUIRE(instance->requests.size() == 2);
    CHECK(instance->requests[0].opcode == static_cast<int32_t>(HostOp::GetBlockStartClock));
    CHECK(instance->requests[0].index == 1);
    CHECK(instance->requests[1].opcode == static_cast<int32_t>(HostOp::GetSampleClock));
    CHECK(instance->requests[1].index == 0);
    for (const auto& request : instance->requests) CHECK(request.record == instance->record());

    instance->bindBuffer(0, nullptr);  // no buffer: 0.0, nothing read through null
    CHECK(probeOf(*instance).pinAt(0)->value() == 0.0f);
}

TEST_CASE("value reads a sample only through an AudioStream pin that has a buffer") {
    // Every pin's module variable points at real samples, so only the datatype
    // (or a missing buffer) can keep value from reading them.
    struct Case {
        const char* name;
        ProbeDescription description;
        bool bufferGiven;
        float expected;
    };
    const Case cases[] = {
        {"AudioStream with a buffer", {kAudio, 0, true}, true, 0.75f},
        {"AudioStream without a buffer", {kAudio, 0, true}, false, 0.0f},
        {"Value32A", {6, 0, true}, true, 0.0f},
        {"Value16", {0, 0, true}, true, 0.0f},
        {"no storage (1)", {1, 0, true}, true, 0.0f},
        {"own storage, GetPinBuffer answered null", {kAudio, 0, false}, false, 0.0f},
    };
    auto library = probeLibrary();
    for (const Case& c : cases) {
        CAPTURE(c.name);
        ProbeModule::descriptions() = {c.description};
        auto instance = plughost::Instance::make(library);
        float samples[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        // Bound only when the case says so; otherwise the host answers GetPinBuffer for pin 0 with
        // null.
        instance->bindBuffer(0, c.bufferGiven ? samples : nullptr);
        instance->open();
        // Clocks 12 and 10 put the read position at 2, so a read through the buffer gives
        // samples[2], 0.75f. Every other case must answer 0.0f.
        instance->blockStartClock[0] = 10;
        instance->sampleClock = 12;
        CHECK(probeOf(*instance).pinAt(0)->value() == c.expected);
    }
}

TEST_CASE("a host pin count of 0 or less makes Open allocate nothing") {
    ProbeModule::descriptions() = {audio, audio};
    auto library = probeLibrary();
    for (int32_t count : {0, -1}) {
        CAPTURE(count);
        auto instance = plughost::Instance::make(library);
        instance->pinCount = count;
        instance->requests.reserve(16);  // the host's own log and the probe's must not allocate meanwhile
        probeOf(*instance).queried.reserve(16);
        // total counts every allocation, so an unchanged total across open means no table and no
        // pin was allocated.
        const int64_t before = AllocCounter::total();
        instance->open();
        CHECK(AllocCounter::total() == before);
        CHECK(probeOf(*instance).pinCount() == 0);
    }
}

TEST_CASE("reportState sends SetPinState with index, state and clock and keeps the pin's own state") {
    ProbeModule::descriptions() = {audio, audio, audio};
    auto library = probeLibrary();
    auto instance = plughost::Instance::make(library);
    instance->open();
    instance->clearLog();
    // -77 is passed as the clock. The request carries the pin index 2 as index, Streaming's number
    // 2 as value, and -77 as pointer.
    probeOf(*instance).pinAt(2)->reportState(-77, sem::PinState::Streaming);
    REQUIRE(instance->requests.size() == 1);
    const auto& request = instance->requests[0];
    CHECK(request.opcode == static_cast<int32_t>(HostOp::SetPinState));
    CHECK(request.index == 2);
    CHECK(request.value == 2);
    CHECK(request.pointer == -77);
    CHECK(request.record == instance->record());
    // The pin only reports the state; its own state stays Static.
    CHECK(probeOf(*instance).pinAt(2)->state() == sem::PinState::Static);
}
