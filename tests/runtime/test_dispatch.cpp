// The dispatcher, events and the switchable processing routine.
#include <doctest/doctest.h>

#include <cstring>

#include "probe_module.h"

using namespace testing;
using sem::ModuleOp;

namespace {

// Every case using this starts from one instance built over three descriptions of datatype 5 with
// no flags. Pin indexes 0 to 2 are described, and 3 is the first one that is not.
struct Fixture {
    plughost::Library library = probeLibrary();
    std::unique_ptr<plughost::Instance> instance;
    Fixture() {
        // The descriptions live in shared storage that other cases overwrite, so they are set
        // here, before the instance is made, and never left to what an earlier case put there.
        ProbeModule::descriptions() = {{5, 0, true}, {5, 0, true}, {5, 0, true}};
        instance = plughost::Instance::make(library);
        REQUIRE(instance);
    }
    ProbeModule& probe() { return probeOf(*instance); }
    // Builds a host event in the record's field order: timeStamp, type, value, extra, payload,
    // reserved. The timeStamp 77 is why value entries in the probe's log begin "value 77".
    void deliver(int32_t type, int32_t value, uint32_t extra, uint32_t payload) {
        instance->deliver({77, type, value, extra, payload, 0});
    }
    std::vector<int32_t> opcodes() const {
        std::vector<int32_t> ops;
        for (const auto& request : instance->requests) ops.push_back(request.opcode);
        return ops;
    }
};

constexpr int32_t kRoutineChanged = 22;  // the format's number for ProcessRoutineChanged

}  // namespace

TEST_CASE_FIXTURE(Fixture, "unknown opcodes answer 0, run nothing and ask the host nothing") {
    // These numbers fill the gaps between the ModuleOp numbers 0, 1, 2, 3, 6, 8, 12 and 13, then
    // go past them. A non-null pointer to the loop variable is passed, so a handler that followed
    // it would show.
    for (uint32_t opcode : {4u, 5u, 7u, 9u, 10u, 11u, 14u, 200u, 0xFFFFFFFFu}) {
        CAPTURE(opcode);
        CHECK(instance->dispatch(opcode, 3, 4, &opcode, 1.5f) == 0);
    }
    CHECK(probe().calls.empty());
    CHECK(instance->requests.empty());
}

TEST_CASE_FIXTURE(Fixture, "GetPinProperties answers exactly 1 or 0 and passes the host's record on untouched") {
    sem::PinProperties record;
    // Every byte starts as 0x5A, so any field the runtime leaves alone still reads the pattern
    // afterwards.
    std::memset(&record, 0x5A, sizeof record);
    // Index 1 is one of the three described pins, so the answer is 1 and datatype comes from its
    // description (5).
    CHECK(instance->dispatch(6, 1, 0, &record) == 1);
    CHECK(record.datatype == 5);
    CHECK(record.reserved == 0x5A5A5A5Au);  // not cleared by the runtime
    CHECK(record.defaultValue == reinterpret_cast<const char*>(0x5A5A5A5A));
    // Index 3 is one past the last description and -1 is below the first; both answer 0.
    CHECK(instance->dispatch(6, 3, 0, &record) == 0);
    CHECK(instance->dispatch(6, -1, 0, &record) == 0);
}

TEST_CASE_FIXTURE(Fixture, "Notify, Custom, SetSampleRate and SetBlockSize reach their operations") {
    // Indexes 0 and -3 each log only "notify". Index 2 also logs "notifyCount 2", so only the
    // positive index adds that entry.
    instance->dispatch(8, 0);
    instance->dispatch(8, -3);
    instance->dispatch(8, 2);
    int target = 0;
    // Custom logs value then index ("custom 7 3") and hands the pointer on unchanged, which
    // lastCustomPointer shows.
    instance->dispatch(12, 3, 7, &target);
    // SetSampleRate takes the rate from the float argument (48000.5), not from the integer 96000.
    // SetBlockSize below takes 333 from the integer and ignores 9.0. Both answer 0.
    CHECK(instance->dispatch(2, 0, 96000, nullptr, 48000.5f) == 0);
    CHECK(instance->dispatch(3, 0, 333, nullptr, 9.0f) == 0);
    const std::vector<std::string> expected = {"notify",       "notify",        "notify",       "notifyCount 2",
                                               "custom 7 3",   "setSampleRate", "setBlockSize"};
    CHECK(probe().calls == expected);
    CHECK(probe().lastCustomPointer == &target);
    CHECK(probe().sampleRate() == 48000.5f);
    CHECK(probe().blockSize() == 333);
}

TEST_CASE_FIXTURE(Fixture, "sample rate and block size start at 44100 and 1024") {
    // These are read before any SetSampleRate or SetBlockSize reaches the module.
    CHECK(probe().sampleRate() == 44100.0f);
    CHECK(probe().blockSize() == 1024);
}

TEST_CASE("DescribeRoutineRef answers one library-wide descriptor naming the asking instance") {
    // This case makes its own instances without the fixture, so it clears the shared descriptions
    // itself.
    ProbeModule::descriptions() = {};
    auto library = probeLibrary();
    auto first = plughost::Instance::make(library);
    auto second = plughost::Instance::make(library);
    const intptr_t a = first->dispatch(13);
    const intptr_t b = second->dispatch(13);
    REQUIRE(a != 0);
    // Both instances get the same pointer, so the descriptor is one object for the library, not
    // one per instance.
    CHECK(a == b);
    const auto* descriptor = reinterpret_cast<const sem::RoutineRefDescriptor*>(b);
    CHECK(descriptor->count == 1);
    // One reference of 16 bytes, the size test_format gives ProcessRoutineRef.
    CHECK(descriptor->size == 16);
    CHECK(descriptor->reserved == 0);
    // Right after construction, the reference it points at still holds idleProcess.
    CHECK(codeAddress(descriptor->address->code) == codeAddress(&sem::ModuleBase::idleProcess));
    // The address is second's own routineRef: switching second's routine shows through it.
    probeOf(*second).setProcessRoutine({&ProbeModule::otherProcess, 0, 0, 0});
    // Only second's routine changed, yet the descriptor shows it. The last opcode 13, asked by
    // second, aimed address at second's reference, while first keeps idleProcess.
    CHECK(codeAddress(descriptor->address->code) == codeAddress(&ProbeModule::otherProcess));
    CHECK(codeAddress(probeOf(*first).processRoutine().code) == codeAddress(&sem::ModuleBase::idleProcess));
}

TEST_CASE_FIXTURE(Fixture, "setProcessRoutine tells the host once per real change") {
    struct Step {
        sem::ProcessRoutineRef routine;
        bool changes;
    };
    // A step counts as a change when the code differs or, with the same non-null code, when any of
    // the other three words differs. Two null codes compare equal whatever their other words hold.
    const Step steps[] = {
        {{&sem::ModuleBase::idleProcess, 0, 0, 0}, false},   // the installed one
        {{&ProbeModule::otherProcess, 0, 0, 0}, true},
        {{&ProbeModule::otherProcess, 0, 0, 0}, false},
        {{&ProbeModule::otherProcess, 4, 0, 0}, true},       // same code, other offset
        {{&ProbeModule::otherProcess, 4, 0, 1}, true},
        {{nullptr, 1, 2, 3}, true},
        {{nullptr, 9, 9, 9}, false},                         // null codes are equal whatever else they hold
    };
    // Running total of the changes the table expects, compared after each step with the count the
    // host keeps.
    int expectedChanges = 0;
    for (const Step& step : steps) {
        probe().setProcessRoutine(step.routine);
        expectedChanges += step.changes;
        CHECK(instance->routineChanges == expectedChanges);
        // processEntry follows the installed code after every step, including the steps that
        // change nothing.
        CHECK(codeAddress(instance->record()->processEntry) == codeAddress(probe().processRoutine().code));
    }
    CHECK(probe().processRoutine().thisOffset == 1);  // the equal null-code install kept the words it found
    // Every request sent is ProcessRoutineChanged with zero index, value, pointer and float,
    // addressed with the instance's record.
    for (const auto& request : instance->requests) {
        CHECK(request.opcode == kRoutineChanged);
        CHECK(request.index == 0);
        CHECK(request.value == 0);
        CHECK(request.pointer == 0);
        CHECK(request.opt == 0.0f);
        CHECK(request.record == instance->record());
    }
}

TEST_CASE("without a callback setProcessRoutine still switches the routine") {
    auto library = probeLibrary();
    // The arguments are index 0, profile 1 and false for the host callback, so the module has no
    // host to tell of the change.
    auto instance = plughost::Instance::make(library, 0, 1, false);
    probeOf(*instance).setProcessRoutine({&ProbeModule::otherProcess, 0, 0, 0});
    // The switch still lands in the record's processEntry.
    CHECK(codeAddress(instance->record()->processEntry) == codeAddress(&ProbeModule::otherProcess));
    CHECK(plughost::Instance::strayRequests().empty());
}

TEST_CASE_FIXTURE(Fixture, "events: value events pass the low 16 bits, other types do nothing") {
    deliver(2, -5, 0xABCD1234u, 0);
    // Types 1, 3, 20, 22 and -1 are none of PinStateChange (0), ValueEvent (2) or ScheduledCall
    // (21), so each is ignored.
    for (int32_t type : {1, 3, 20, 22, -1}) deliver(type, 1, 1, 0);
    // 77 is the timeStamp and -5 the value. 4660 is 0x1234, the low 16 bits of extra 0xABCD1234;
    // the high half is dropped.
    CHECK(probe().calls == std::vector<std::string>{"value 77 -5 4660"});
    CHECK(instance->requests.empty());
}

TEST_CASE_FIXTURE(Fixture, "pin-state events reach only built pins; OneChange falls back after the hook") {
    instance->pinCount = 5;  // three described pins, two unfilled entries
    deliver(0, 2, 0, 0);     // before open: no table
    instance->open();
    // For a pin-state event the payload carries the pin position and the value carries the state
    // (2, Streaming). Positions 3 and 4 are unfilled, 5 is past the table and the rest lie far
    // beyond it, so no hook runs.
    for (uint32_t position : {3u, 4u, 5u, 1000u, 0xFFFFFFFFu}) deliver(0, 2, 0, position);
    CHECK(probe().statesSeen.empty());

    // Pins 1 and 2 are built, so both states reach the hook, in order.
    instance->sendPinState(1, plughost::wire::PinState::OneChange);
    instance->sendPinState(2, plughost::wire::PinState::Streaming);
    using Seen = std::vector<std::pair<int32_t, sem::PinState>>;
    CHECK(probe().statesSeen == Seen{{1, sem::PinState::OneChange}, {2, sem::PinState::Streaming}});
    // The hook saw OneChange, but pin 1 reads Static afterwards, while the Streaming pin keeps its
    // state.
    CHECK(probe().pinAt(1)->state() == sem::PinState::Static);
    CHECK(probe().pinAt(2)->state() == sem::PinState::Streaming);
}

TEST_CASE_FIXTURE(Fixture, "scheduleCall hands the host a ScheduledCall that runs the routine on delivery") {
    // This is what the host answers to AddEvent; scheduleCall hands the value back to its caller.
    instance->addEventAnswer = 42;
    // The reference carries thisOffset 8 and two aux words, yet only its code address goes into
    // the event.
    CHECK(probe().scheduleCall(1234, {reinterpret_cast<sem::ProcessFunction>(codeAddress(&ProbeModule::scheduledRoutine)), 8, 1, 2}) == 42);
    REQUIRE(instance->requests.size() == 1);
    const plughost::Request& request = instance->requests[0];
    CHECK(request.opcode == 19 /* AddEvent */);
    CHECK(request.index == 0);
    CHECK(request.value == 0);
    CHECK(request.record == instance->record());
    const plughost::wire::HostEvent& event = request.event;
    CHECK(event.timeStamp == 1234);
    CHECK(event.type == 21);
    CHECK(event.value == 0);
    CHECK(event.extra == 0u);
    CHECK(event.payload == reinterpret_cast<uintptr_t>(&ProbeModule::scheduledRoutine));
    CHECK(event.reserved == 0u);

    // Sending the host's own event back runs the scheduled routine exactly once.
    instance->deliver(event);
    CHECK(probe().scheduledRuns == 1);
    // A code address this instance never scheduled is not called.
    deliver(21, 0, 0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ProbeModule::otherProcess)));
    // An arbitrary word that no routine was scheduled under is likewise not called.
    deliver(21, 0, 0, 0x12345678u);
    CHECK(probe().scheduledRuns == 1);
}

namespace {

// A host reduced to one plain callback, as a real one is: it notes what the
// record's processEntry holds at the moment it hears ProcessRoutineChanged.
std::vector<uintptr_t>& entriesSeenAtChange() {
    // A function-local static, so that bareHost, a plain function with no state of its own, can
    // record into it. Cases clear it before use.
    static std::vector<uintptr_t> seen;
    return seen;
}

// Answers 0 to every request and records only opcode 22, ProcessRoutineChanged.
intptr_t SEM_CDECL bareHost(sem::ModuleRecord* record, int32_t opcode, int32_t, int32_t, void*, float) {
    // Reading processEntry inside the callback shows whether the record was updated before the
    // host was told.
    if (opcode == 22) entriesSeenAtChange().push_back(codeAddress(record->processEntry));
    return 0;
}

}  // namespace

TEST_CASE("a host told of a new routine already finds it in processEntry") {
    ProbeModule::descriptions() = {};
    entriesSeenAtChange().clear();
    // Made through the export directly with bareHost as callback, so no Instance stands between
    // module and host.
    sem::ModuleRecord* record = ProbeEntry::makeModule(0, 1, &bareHost, nullptr);
    REQUIRE(record);
    // The record's object word holds a ModuleBase pointer, as test_entry_points checks, so the
    // cast goes through ModuleBase to reach the ProbeModule.
    auto& probe = *static_cast<ProbeModule*>(static_cast<sem::ModuleBase*>(record->object));
    probe.setProcessRoutine({&ProbeModule::otherProcess, 0, 0, 0});
    probe.setProcessRoutine({&sem::ModuleBase::idleProcess, 0, 0, 0});
    // Each entry seen equals the routine just installed, so both switches wrote processEntry
    // before calling the host.
    CHECK(entriesSeenAtChange() ==
          std::vector<uintptr_t>{codeAddress(&ProbeModule::otherProcess), codeAddress(&sem::ModuleBase::idleProcess)});
    // Opcode 1 is Close, which answers 1 and frees the module, since no Instance will.
    CHECK(record->dispatchEntry(record, 1, 0, 0, nullptr, 0.0f) == 1);
}

TEST_CASE_FIXTURE(Fixture, "scheduleCall sends nothing for a null code or when its table of routines is full") {
    using Routine = void(SEM_CDECL*)(void*);
    // Wraps a plain function's code address in a reference with zero offset and zero aux words.
    const auto ref = [](Routine routine) {
        return sem::ProcessRoutineRef{reinterpret_cast<sem::ProcessFunction>(codeAddress(routine)), 0, 0, 0};
    };
    instance->addEventAnswer = 42;
    // A null code answers 0 and sends no AddEvent.
    CHECK(probe().scheduleCall(1, {nullptr, 0, 0, 0}) == 0);
    CHECK(instance->requests.empty());

    // Four distinct routines fit; the same one again takes no new place; a fifth is refused.
    const Routine routines[] = {&ProbeModule::scheduledRoutine, &ProbeModule::scheduledRoutineB,
                                &ProbeModule::scheduledRoutineC, &ProbeModule::scheduledRoutineD};
    for (Routine routine : routines) CHECK(probe().scheduleCall(2, ref(routine)) == 42);
    // A routine already in the table is accepted again and sends its own AddEvent without taking a
    // new place, so five requests come from four places.
    CHECK(probe().scheduleCall(3, ref(&ProbeModule::scheduledRoutine)) == 42);
    CHECK(instance->requests.size() == 5);
    // The fifth distinct code finds all four places taken: 0 comes back and no request goes out.
    CHECK(probe().scheduleCall(4, ref(&ProbeModule::scheduledRoutineE)) == 0);
    CHECK(instance->requests.size() == 5);
    // Neither the refused routine nor a null payload runs when delivered.
    deliver(21, 0, 0, static_cast<uint32_t>(codeAddress(&ProbeModule::scheduledRoutineE)));
    deliver(21, 0, 0, 0);
    CHECK(probe().scheduledRuns == 0);
}

TEST_CASE_FIXTURE(Fixture, "null pointers from the host are answered with 0 or ignored, never followed") {
    plughost::wire::ModuleRecord* record = instance->record();
    probe().queried.clear();
    // With no record to fill, the answer is 0 before the module's description is asked for, so
    // queried stays empty.
    CHECK(record->dispatchEntry(record, 6, 0, 0, nullptr, 0.0f) == 0);  // GetPinProperties into no record
    CHECK(probe().queried.empty());
    // A null record, and below it a record whose object is null, both answer 0 to
    // DescribeRoutineRef.
    CHECK(record->dispatchEntry(nullptr, 13, 0, 0, nullptr, 0.0f) == 0);
    plughost::wire::ModuleRecord orphan = *record;  // a record whose object word is null
    orphan.object = nullptr;
    CHECK(record->dispatchEntry(&orphan, 13, 0, 0, nullptr, 0.0f) == 0);

    const plughost::wire::HostEvent event{0, 2, 5, 0, 0, 0};
    // Neither a null object nor a null event reaches the module's value handler.
    record->eventEntry(nullptr, &event);
    record->eventEntry(record->object, nullptr);
    CHECK(probe().calls.empty());
    record->eventEntry(record->object, &event);  // a valid event still arrives
    // timeStamp 0, value 5 and extra 0 give "value 0 5 0".
    CHECK(probe().calls == std::vector<std::string>{"value 0 5 0"});
    CHECK(instance->requests.empty());
}
