// instance.*: making, opening and closing instances, the record they hand
// the host, and which records their requests carry.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "check.h"
#include "driver.h"

namespace plughost::validate {
namespace {

// A fixed non-null handle passed to makeModule, so recordFields can see that the record stores
// exactly the value it was given; no code in this file dereferences it.
void* const kHostHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5EC0DE00u));

// Makes an instance with index 0 and profile 1. A cycle of -1 means the caller runs no cycles, so
// the failure message carries no cycle number.
std::unique_ptr<Instance> makeOne(const Library& library, int cycle = -1, void* hostHandle = nullptr) {
    auto instance = Instance::make(library, 0, 1, true, hostHandle);
    if (!instance) {
        // A cycle number of 0 or more comes from makeCloseCycles and is named in the failure.
        if (cycle >= 0) fail(format("makeModule(0, 1) answered null in cycle %d", cycle));
        fail("makeModule(0, 1) answered null");
    }
    return instance;
}

std::string makeCloseCycles(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        auto instance = makeOne(library, cycle);
        // Odd cycles are opened first, so 500 instances close after Open and 500 close straight
        // after make.
        if (cycle % 2) instance->open();
        instance->close();
    }
    // Checked once, after all cycles, so a stray request left by any cycle fails the check.
    requireNoStrayRequests("over the cycles");
    return "1000 cycles, every other one opened";
}

std::string closeWithoutOpen(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    // The first instance is closed at once without configuration; the second gets a rate and block
    // size but no Open.
    makeOne(library)->close();
    auto configured = makeOne(library);
    configured->setSampleRate(48000.0f);
    configured->setBlockSize(256);
    configured->close();
    requireNoStrayRequests("around the closes");
    return "closes straight after make and after SetSampleRate/SetBlockSize";
}

std::string openTwice(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    const Shape shape = shapeOf(library);
    const Stream stream = makeStream(context.seed(), shape.inputs.size(), 2048);
    kit::Random rng(context.seed());
    DriveSettings settings;
    // With this setting the driver's start opens the instance twice, as the message below assumes.
    settings.openTwice = true;
    Driver driver(library, stream, randomPlan(rng, stream.frames, 512), settings);
    driver.start();
    // Checked straight after start, before any block is processed.
    require(driver.instance().record()->processEntry != nullptr, "processEntry is null after the second Open");
    driver.runAll();
    require(!driver.faults.any(), "after two Opens: " + driver.faults.describeFirst());
    driver.close();
    requireNoStrayRequests("around the two Opens");
    return "opens twice, then processes 2048 frames cleanly";
}

std::string manyInterleaved(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    constexpr int kInstances = 64;
    const Shape shape = shapeOf(library);
    kit::Random rng(context.seed());
    std::vector<Stream> streams;
    std::vector<Plan> plans;
    for (int i = 0; i < kInstances; ++i) {
        // Each stream is seeded from seed+1000+i, so instances get different input that repeats
        // for the same seed.
        streams.push_back(makeStream(context.seed() + 1000 + i, shape.inputs.size(), 1024));
        // Plans are drawn from one shared rng in index order, so plan i depends on every plan
        // drawn before it.
        plans.push_back(randomPlan(rng, 1024, 300, 40));
    }
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int i = 0; i < kInstances; ++i) drivers.push_back(std::make_unique<Driver>(library, streams[i], plans[i]));
    std::vector<int> order(kInstances);
    std::iota(order.begin(), order.end(), 0);
    // Fisher–Yates style shuffle of 0..63 from the back, so the instances start in a random order.
    for (int i = kInstances - 1; i > 0; --i) std::swap(order[i], order[rng.range(0, i)]);
    for (int i : order) drivers[i]->start();
    // Round-robin: each pass steps every driver once, and the loop stops after a pass in which no
    // driver stepped. step() comes before `|| any`, so it runs even when any is already true; the
    // other order would short-circuit and skip drivers.
    for (bool any = true; any;) {
        any = false;
        for (int i : order) any = drivers[i]->step() || any;
    }
    // A second shuffle, so the closing order differs from the starting order.
    for (int i = kInstances - 1; i > 0; --i) std::swap(order[i], order[rng.range(0, i)]);
    for (int i : order) drivers[i]->close();
    requireNoStrayRequests("with 64 instances alive");
    for (int i = 0; i < kInstances; ++i) {
        require(!drivers[i]->faults.any(), format("instance %d of 64: ", i) + drivers[i]->faults.describeFirst());
        // Reruns the same stream and plan on a fresh instance alone. The outputs must match, so
        // any state shared between instances shows as a difference.
        const RunResult alone = runPlan(library, streams[i], plans[i]);
        const std::string difference =
            compareOutputs(shape, drivers[i]->outputs, alone.outputs, "64 instances interleaved", "that instance alone");
        // compareOutputs answers an empty string when the two outputs agree.
        require(difference.empty(), format("instance %d: ", i) + difference);
    }
    return "64 instances made, opened, processed round-robin and closed in shuffled orders; each as alone";
}

// Dumps 48 bytes of the record as 12 hex words, for the failure message when words other than
// processEntry change.
std::string recordWords(const wire::ModuleRecord& record) {
    uint32_t words[12];
    std::memcpy(words, &record, sizeof words);
    std::string text;
    for (uint32_t word : words) text += format("%08X ", static_cast<unsigned>(word));
    return text;
}

std::string recordFields(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    // Passes kHostHandle so the stored hostHandle can be compared with it.
    auto instance = makeOne(library, -1, kHostHandle);
    const wire::ModuleRecord& record = *instance->record();
    require(record.magic == wire::kModuleMagic,
            format("magic is 0x%08X, not 0x%08X", static_cast<unsigned>(record.magic),
                   static_cast<unsigned>(wire::kModuleMagic)));
    require(record.version == wire::kModuleVersion, format("version is %d, not %d", record.version, wire::kModuleVersion));
    require(record.hostHandle == kHostHandle,
            format("hostHandle is %p, not the %p passed to makeModule", record.hostHandle, kHostHandle));
    require(record.object != nullptr, "object is null");
    require(record.reserved16 == 0, format("the reserved word at byte 16 is 0x%08X, not 0",
                                           static_cast<unsigned>(record.reserved16)));
    for (int i = 0; i < 4; ++i)
        require(record.reserved32[i] == 0, format("the reserved word at byte %d is 0x%08X, not 0", 32 + 4 * i,
                                                  static_cast<unsigned>(record.reserved32[i])));
    require(record.dispatchEntry != nullptr, "dispatchEntry is null");
    require(record.processEntry != nullptr, "processEntry is null");
    require(record.eventEntry != nullptr, "eventEntry is null");

    // After construction only processEntry may change.
    wire::ModuleRecord before;
    // A bytewise snapshot of the record before any configuration, Open or processing.
    std::memcpy(&before, &record, sizeof before);
    const Shape shape = shapeOf(*instance);
    // One 256-float buffer per pin, indexed by pin number, so every input and output binds its own
    // buffer.
    std::vector<std::vector<float>> buffers(shape.pins.size(), std::vector<float>(256, 0.0f));
    for (int32_t pin : shape.inputs) instance->bindBuffer(pin, buffers[pin].data());
    for (int32_t pin : shape.outputs) instance->bindBuffer(pin, buffers[pin].data());
    instance->setSampleRate(44100.0f);
    instance->setBlockSize(256);
    instance->open();
    // Every pin is set to Streaming before the single 256-frame block runs.
    for (int32_t pin = 0; pin < static_cast<int32_t>(shape.pins.size()); ++pin)
        instance->sendPinState(pin, wire::PinState::Streaming);
    instance->process(0, 256);
    wire::ModuleRecord after;
    std::memcpy(&after, &record, sizeof after);
    // processEntry is copied over from the snapshot, so the comparison ignores it and any other
    // changed byte fails.
    after.processEntry = before.processEntry;
    if (std::memcmp(&before, &after, sizeof before) != 0)
        fail("record words other than processEntry changed after construction: " + recordWords(before) + "-> " +
             recordWords(after));
    instance->close();
    requireNoStrayRequests("during the record check");
    return "magic, version 1, hostHandle stored, object set, reserved words 0, entries set and kept";
}

// Opcodes this check treats as unknown to the module, including the extremes of the signed and
// unsigned 32-bit ranges.
const uint32_t kUnknownOpcodes[] = {4, 5, 7, 9, 10, 11, 14, 15, 100, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

void askUnknown(Instance& instance, kit::Random& rng, const char* when) {
    for (uint32_t opcode : kUnknownOpcodes) {
        unsigned char scratch[256];
        // The scratch buffer is filled with a known byte, so any write through the pointer shows
        // in the all_of test below.
        std::memset(scratch, 0x6B, sizeof scratch);
        // The log is cleared before each opcode, so a request seen after the dispatch belongs to
        // that opcode.
        instance.clearLog();
        // Index and value are random in range(-5, 300), so unknown opcodes meet both negative and
        // large arguments.
        const int32_t index = rng.range(-5, 300), value = rng.range(-5, 300);
        const intptr_t answer = instance.dispatch(opcode, index, value, scratch, 0.0f);
        require(answer == 0, format("opcode %u %s answered %ld, not 0", static_cast<unsigned>(opcode), when,
                                    static_cast<long>(answer)));
        // Any request at all fails the check, and the first one is named.
        if (!instance.requests.empty())
            fail(format("opcode %u %s made host request %d (%s)", static_cast<unsigned>(opcode), when,
                        instance.requests[0].opcode, hostOpName(instance.requests[0].opcode)));
        require(std::all_of(scratch, scratch + sizeof scratch, [](unsigned char b) { return b == 0x6B; }),
                format("opcode %u %s wrote through its pointer", static_cast<unsigned>(opcode), when));
        requireNoStrayRequests(format("for opcode %u", static_cast<unsigned>(opcode)).c_str());
    }
}

std::string unknownOpcodes(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    kit::Random rng(context.seed());
    auto instance = makeOne(library);
    askUnknown(*instance, rng, "before Open");
    instance->open();
    askUnknown(*instance, rng, "after Open");
    instance->close();
    return "4, 5, 7, 9, 10, 11, 14, 15, 100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF answer 0, before and after Open";
}

// Runs each instance's life while another stays alive: every request must
// reach the host under the record of the instance being driven.
class ForeignRequestWatch {
public:
    // The other instance's request count and the driving instance's record are taken here, so the
    // watch must be made before the action it covers.
    ForeignRequestWatch(Driver& driving, Driver& other, const char* what)
        : driving(driving),
          other(other),
          what(what),
          record(driving.instance().record()),
          otherBefore(other.instance().requests.size()) {}
    void verify() const {
        // If the other instance's log grew, a request reached the host under its record while only
        // the driving instance was acting.
        if (other.instance().requests.size() != otherBefore)
            fail(format("%s on one instance made a request carrying the other instance's record (opcode %d)", what,
                        other.instance().requests.back().opcode));
        requireNoStrayRequests(what);
        // Every request in the driving instance's log is checked, including those logged before
        // this watch was made.
        for (const Request& request : driving.instance().requests)
            require(request.record == record, format("%s: a request (opcode %d) carried record %p, not %p", what,
                                                      request.opcode, static_cast<const void*>(request.record),
                                                      static_cast<const void*>(record)));
    }

private:
    Driver& driving;
    Driver& other;
    const char* what;
    const wire::ModuleRecord* record;
    size_t otherBefore;
};

std::string ownRecordRequests(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    const Shape shape = shapeOf(library);
    const Stream stream = makeStream(context.seed(), shape.inputs.size(), 1024);
    kit::Random rng(context.seed());
    const Plan plan = randomPlan(rng, stream.frames, 256, 16);
    // Both drivers share one stream and one plan, so they process the same input.
    Driver a(library, stream, plan), b(library, stream, plan);
    // Each order makes one driver the one acting and the other the one watched, so both directions
    // are covered.
    Driver* const orders[2][2] = {{&a, &b}, {&b, &a}};
    for (const auto& order : orders) {
        Driver& driving = *order[0];
        const ForeignRequestWatch opening(driving, *order[1], "Open and pin events");
        driving.start();
        // The loop runs to pin == size, one past the last pin, so an event for a missing pin is
        // sent too.
        for (int32_t pin = 0; pin <= static_cast<int32_t>(shape.pins.size()); ++pin)
            for (int32_t state : {0, 1, 2}) driving.instance().sendPinState(pin, static_cast<wire::PinState>(state));
        opening.verify();
        const ForeignRequestWatch processing(driving, *order[1], "processing");
        // Three steps per instance here; runAll finishes the rest in the next loop.
        for (int i = 0; i < 3; ++i) driving.step();
        processing.verify();
    }
    for (const auto& order : orders) {
        const ForeignRequestWatch processing(*order[0], *order[1], "processing");
        order[0]->runAll();
        processing.verify();
    }
    // Counted before Close, so the summary covers Open, pin events and processing.
    const size_t requests = a.instance().requests.size() + b.instance().requests.size();
    // Only a's Close is watched, while b is still alive; b is closed afterwards with only the
    // stray check.
    const ForeignRequestWatch closing(a, b, "Close");
    a.close();
    closing.verify();
    b.close();
    requireNoStrayRequests("at Close");
    return format("%zu requests from two live instances, each with its own record", requests);
}

// A request number this host does not know means the module and the host
// disagree on the format: a real host would leave the request unanswered or
// take it for another one.
std::string knownRequests(CheckContext& context) {
    const Library& library = context.library();
    const Shape shape = shapeOf(library);
    const Stream stream = makeStream(context.seed(), shape.inputs.size(), 512);
    // A fixed plan of 128-frame blocks over the 512-frame stream.
    Driver driver(library, stream, fixedPlan(stream.frames, 128));
    driver.start();
    for (int32_t pin = 0; pin < static_cast<int32_t>(shape.pins.size()); ++pin) {
        // Each pin's events are clocked first and followed by a step, so events interleave with
        // processing.
        driver.clockForEvents();
        for (wire::PinState state : {wire::PinState::Static, wire::PinState::OneChange, wire::PinState::Streaming})
            driver.instance().sendPinState(pin, state);
        driver.step();
    }
    driver.runAll();
    // Copied before Close, so requests made during Close are not part of this check.
    const std::vector<Request> requests = driver.instance().requests;
    driver.close();
    for (const Request& request : requests) {
        // hostRequestName answers null for a number the format lacks.
        require(wire::hostRequestName(request.opcode) != nullptr,
                format("the module sent request %d, which is none of the format's requests (SetPinState 0, "
                       "GetSampleClock 3, GetPinBuffer 7, GetBlockStartClock 8, GetPinCount 14, AddEvent 19, "
                       "ProcessRoutineChanged 22)",
                       request.opcode));
        require(bitsOf(request.opt) == 0, format("request %d (%s) carried opt %s, not 0", request.opcode,
                                                 hostOpName(request.opcode), floatText(request.opt).c_str()));
        // SetPinState reports must carry a state from Static to Streaming.
        if (request.opcode == wire::code(wire::HostRequest::SetPinState))
            require(request.value >= wire::code(wire::PinState::Static) &&
                        request.value <= wire::code(wire::PinState::Streaming),
                    format("SetPinState for pin %d reported state %d, which is no pin state", request.index,
                           request.value));
    }
    return format("%zu requests through Open, pin events and processing, each one the format knows", requests.size());
}

std::string openInstallsRoutine(CheckContext& context) {
    const Library& library = context.library();
    clearStrayRequests();
    auto instance = makeOne(library);
    // The routine present at make, kept so Open can be shown to replace it.
    const wire::ProcessFunction idle = instance->record()->processEntry;
    // routineChanges counts ProcessRoutineChanged requests, which must not come before Open.
    require(instance->routineChanges == 0,
            format("ProcessRoutineChanged came %d time(s) before Open", instance->routineChanges));
    instance->open();
    const wire::ProcessFunction installed = instance->record()->processEntry;
    require(installed != nullptr, "processEntry is null after Open");
    // The routine must differ from the one present at make, not merely be non-null.
    require(installed != idle, "Open left processEntry at the routine it had at make: no processing routine installed");
    require(instance->routineChanges == 1,
            format("Open sent ProcessRoutineChanged %d time(s), not once", instance->routineChanges));
    instance->close();
    requireNoStrayRequests("at Open");
    return "processEntry changed at Open, ProcessRoutineChanged once";
}

}  // namespace

// Registers the nine instance checks in order, each with its name, function, flag and summary.
void addInstanceChecks(std::vector<Check>& checks) {
    checks.push_back({"instance.make-close-cycles", &makeCloseCycles, false,
                      "1000 instances made and closed, opened or not, leave no request behind"});
    checks.push_back({"instance.close-without-open", &closeWithoutOpen, false,
                      "Close straight after makeModule, or after SetSampleRate/SetBlockSize, is clean"});
    checks.push_back({"instance.open-twice", &openTwice, false,
                      "a second Open leaves an instance that processes cleanly"});
    checks.push_back({"instance.many-interleaved", &manyInterleaved, false,
                      "64 instances processed round-robin and closed in any order each behave as if alone"});
    checks.push_back({"instance.record-fields", &recordFields, false,
                      "the ModuleRecord carries its magic, version 1, hostHandle, object, zero reserved words and entries that stay"});
    checks.push_back({"instance.unknown-opcodes", &unknownOpcodes, false,
                      "opcodes the module does not know answer 0, before and after Open"});
    checks.push_back({"instance.own-record-requests", &ownRecordRequests, false,
                      "every request an instance makes names its own record"});
    checks.push_back({"instance.known-requests", &knownRequests, false,
                      "every request the module sends is one of the format's seven, with opt 0 and a valid state"});
    checks.push_back({"instance.open-installs-routine", &openInstallsRoutine, false,
                      "Open installs a processing routine and says so with ProcessRoutineChanged once"});
}

}  // namespace plughost::validate
