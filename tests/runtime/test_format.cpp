// The numbers of the format, written out as the format defines them and never
// taken from a header: the runtime's (sem/records.h) and our host's
// (plughost/wire.h) must each match them, so one wrong number on either side
// fails here instead of being shared by both. The host library includes only
// its own header.
#include <doctest/doctest.h>

#include <cstddef>
#include <optional>

#include "plughost/wire.h"
#include "sem/records.h"

namespace {

namespace wire = plughost::wire;

// One row per code: the number the format defines, beside what each side's header makes of it.
struct Number {
    const char* name;
    int64_t format;   // the format's number, written out
    int64_t runtime;  // what the module runtime uses
    int64_t host;     // what our host uses
};

// Converts a scoped enum, a flag constant or a plain constant to int64_t, so every kind compares
// in one type.
template <class Code>
int64_t n(Code code) {
    return static_cast<int64_t>(code);
}

}  // namespace

// Each row is a code that crosses between module and host: requests the host makes of an instance,
// requests an instance makes of the host, event types, pin flags, datatypes, directions, pin
// states and three record words.
TEST_CASE("every code that crosses the boundary has the format's number on both sides") {
    // ModuleOp and HostOp reuse numbers (Open and SetPinState are both 0) because they travel in
    // opposite directions. The ModuleOp gaps 4, 5, 7, 9 to 11 and 14 are the numbers test_dispatch
    // expects to answer 0. The ScheduledCall number 21 is the event type that scheduleCall's
    // AddEvent carries and that delivery runs.
    const Number numbers[] = {
        // ModuleOp: what the host asks an instance
        {"Open", 0, n(sem::ModuleOp::Open), n(wire::ModuleRequest::Open)},
        {"Close", 1, n(sem::ModuleOp::Close), n(wire::ModuleRequest::Close)},
        {"SetSampleRate", 2, n(sem::ModuleOp::SetSampleRate), n(wire::ModuleRequest::SetSampleRate)},
        {"SetBlockSize", 3, n(sem::ModuleOp::SetBlockSize), n(wire::ModuleRequest::SetBlockSize)},
        {"GetPinProperties", 6, n(sem::ModuleOp::GetPinProperties), n(wire::ModuleRequest::GetPinProperties)},
        {"Notify", 8, n(sem::ModuleOp::Notify), n(wire::ModuleRequest::Notify)},
        {"Custom", 12, n(sem::ModuleOp::Custom), n(wire::ModuleRequest::Custom)},
        {"DescribeRoutineRef", 13, n(sem::ModuleOp::DescribeRoutineRef), n(wire::ModuleRequest::DescribeRoutineRef)},
        // HostOp: what an instance asks the host
        {"SetPinState", 0, n(sem::HostOp::SetPinState), n(wire::HostRequest::SetPinState)},
        {"GetSampleClock", 3, n(sem::HostOp::GetSampleClock), n(wire::HostRequest::GetSampleClock)},
        {"GetPinBuffer", 7, n(sem::HostOp::GetPinBuffer), n(wire::HostRequest::GetPinBuffer)},
        {"GetBlockStartClock", 8, n(sem::HostOp::GetBlockStartClock), n(wire::HostRequest::GetBlockStartClock)},
        {"GetPinCount", 14, n(sem::HostOp::GetPinCount), n(wire::HostRequest::GetPinCount)},
        {"AddEvent", 19, n(sem::HostOp::AddEvent), n(wire::HostRequest::AddEvent)},
        {"ProcessRoutineChanged", 22, n(sem::HostOp::ProcessRoutineChanged),
         n(wire::HostRequest::ProcessRoutineChanged)},
        // HostEventType
        {"PinStateChange", 0, n(sem::HostEventType::PinStateChange), n(wire::EventType::PinStateChange)},
        {"ValueEvent", 2, n(sem::HostEventType::ValueEvent), n(wire::EventType::ValueEvent)},
        {"ScheduledCall", 21, n(sem::HostEventType::ScheduledCall), n(wire::EventType::ScheduledCall)},
        // PinFlags
        {"Repeat", 0x8, n(sem::PinFlags::Repeat), n(wire::pin_flags::kRepeat)},
        {"NoPin", 0x400, n(sem::PinFlags::NoPin), n(wire::pin_flags::kNoPin)},
        {"ForcePin", 0x8000, n(sem::PinFlags::ForcePin), n(wire::pin_flags::kForcePin)},
        // PinDatatype
        {"Value16", 0, n(sem::PinDatatype::Value16), n(wire::datatype::kValue16)},
        {"Value8", 4, n(sem::PinDatatype::Value8), n(wire::datatype::kValue8)},
        {"AudioStream", 5, n(sem::PinDatatype::AudioStream), n(wire::datatype::kAudioStream)},
        {"Value32A", 6, n(sem::PinDatatype::Value32A), n(wire::datatype::kValue32A)},
        {"Value32B", 8, n(sem::PinDatatype::Value32B), n(wire::datatype::kValue32B)},
        // PinDirection
        {"Input", 0, n(sem::PinDirection::Input), n(wire::direction::kInput)},
        {"Output", 1, n(sem::PinDirection::Output), n(wire::direction::kOutput)},
        // PinState
        {"Static", 0, n(sem::PinState::Static), n(wire::PinState::Static)},
        {"OneChange", 1, n(sem::PinState::OneChange), n(wire::PinState::OneChange)},
        {"Streaming", 2, n(sem::PinState::Streaming), n(wire::PinState::Streaming)},
        // Words of the records
        {"stamp", 2230, n(sem::kStamp), n(wire::kStamp)},
        {"magic", 0x5345504C, n(sem::kModuleMagic), n(wire::kModuleMagic)},
        {"version", 1, n(sem::kModuleVersion), n(wire::kModuleVersion)},
    };
    // CAPTURE names the failing row in the report, since every row goes through the same two
    // checks.
    for (const Number& number : numbers) {
        CAPTURE(number.name);
        CHECK(number.runtime == number.format);
        CHECK(number.host == number.format);
    }
}

TEST_CASE("the magic reads SEPL in memory order") {
    // Copied into a local so its bytes can be read in memory order.
    const uint32_t magic = sem::kModuleMagic;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&magic);
    // Low byte first, as on a little-endian machine. test_entry_points reads the same two end
    // bytes straight from a fresh record.
    CHECK(bytes[0] == 0x4C);
    CHECK(bytes[1] == 0x50);
    CHECK(bytes[2] == 0x45);
    CHECK(bytes[3] == 0x53);
}

TEST_CASE("every record has the format's size and field offsets") {
    // The host describes the records it reads in its own header; the routine
    // references are the runtime's alone.
    struct Layout {
        const char* field;
        size_t format;
        size_t runtime;
        std::optional<size_t> host;
    };
    // Every field sits at a multiple of 4 and pointer fields such as name, defaultValue and
    // address take 4 bytes, so these layouts hold for a build with 4-byte pointers.
    // ModuleProperties has no named field at bytes 12 to 19, which test_entry_points expects to
    // stay untouched. ProcessRoutineRef is four words (code, thisOffset, auxA, auxB), and its 16
    // bytes are what the descriptor's size field reports in test_dispatch.
    const Layout layouts[] = {
        {"ModuleProperties", 24, sizeof(sem::ModuleProperties), sizeof(wire::ModuleProperties)},
        {"ModuleProperties.id", 0, offsetof(sem::ModuleProperties, id), offsetof(wire::ModuleProperties, id)},
        {"ModuleProperties.name", 4, offsetof(sem::ModuleProperties, name), offsetof(wire::ModuleProperties, name)},
        {"ModuleProperties.about", 8, offsetof(sem::ModuleProperties, about), offsetof(wire::ModuleProperties, about)},
        {"ModuleProperties.stamp", 20, offsetof(sem::ModuleProperties, stamp), offsetof(wire::ModuleProperties, stamp)},
        {"ModuleRecord", 48, sizeof(sem::ModuleRecord), sizeof(wire::ModuleRecord)},
        {"ModuleRecord.magic", 0, offsetof(sem::ModuleRecord, magic), offsetof(wire::ModuleRecord, magic)},
        {"ModuleRecord.version", 4, offsetof(sem::ModuleRecord, version), offsetof(wire::ModuleRecord, version)},
        {"ModuleRecord.hostHandle", 8, offsetof(sem::ModuleRecord, hostHandle), offsetof(wire::ModuleRecord, hostHandle)},
        {"ModuleRecord.object", 12, offsetof(sem::ModuleRecord, object), offsetof(wire::ModuleRecord, object)},
        {"ModuleRecord.reserved16", 16, offsetof(sem::ModuleRecord, reserved16), offsetof(wire::ModuleRecord, reserved16)},
        {"ModuleRecord.dispatchEntry", 20, offsetof(sem::ModuleRecord, dispatchEntry), offsetof(wire::ModuleRecord, dispatchEntry)},
        {"ModuleRecord.processEntry", 24, offsetof(sem::ModuleRecord, processEntry), offsetof(wire::ModuleRecord, processEntry)},
        {"ModuleRecord.eventEntry", 28, offsetof(sem::ModuleRecord, eventEntry), offsetof(wire::ModuleRecord, eventEntry)},
        {"ModuleRecord.reserved32", 32, offsetof(sem::ModuleRecord, reserved32), offsetof(wire::ModuleRecord, reserved32)},
        {"PinProperties", 32, sizeof(sem::PinProperties), sizeof(wire::PinProperties)},
        {"PinProperties.variableAddress", 0, offsetof(sem::PinProperties, variableAddress), offsetof(wire::PinProperties, variableAddress)},
        {"PinProperties.direction", 4, offsetof(sem::PinProperties, direction), offsetof(wire::PinProperties, direction)},
        {"PinProperties.datatype", 8, offsetof(sem::PinProperties, datatype), offsetof(wire::PinProperties, datatype)},
        {"PinProperties.name", 12, offsetof(sem::PinProperties, name), offsetof(wire::PinProperties, name)},
        {"PinProperties.defaultValue", 16, offsetof(sem::PinProperties, defaultValue), offsetof(wire::PinProperties, defaultValue)},
        {"PinProperties.extraText", 20, offsetof(sem::PinProperties, extraText), offsetof(wire::PinProperties, extraText)},
        {"PinProperties.flags", 24, offsetof(sem::PinProperties, flags), offsetof(wire::PinProperties, flags)},
        {"PinProperties.reserved", 28, offsetof(sem::PinProperties, reserved), offsetof(wire::PinProperties, reserved)},
        {"HostEvent", 24, sizeof(sem::HostEvent), sizeof(wire::HostEvent)},
        {"HostEvent.timeStamp", 0, offsetof(sem::HostEvent, timeStamp), offsetof(wire::HostEvent, timeStamp)},
        {"HostEvent.type", 4, offsetof(sem::HostEvent, type), offsetof(wire::HostEvent, type)},
        {"HostEvent.value", 8, offsetof(sem::HostEvent, value), offsetof(wire::HostEvent, value)},
        {"HostEvent.extra", 12, offsetof(sem::HostEvent, extra), offsetof(wire::HostEvent, extra)},
        {"HostEvent.payload", 16, offsetof(sem::HostEvent, payload), offsetof(wire::HostEvent, payload)},
        {"HostEvent.reserved", 20, offsetof(sem::HostEvent, reserved), offsetof(wire::HostEvent, reserved)},
        {"ProcessRoutineRef", 16, sizeof(sem::ProcessRoutineRef), std::nullopt},
        {"ProcessRoutineRef.code", 0, offsetof(sem::ProcessRoutineRef, code), std::nullopt},
        {"ProcessRoutineRef.thisOffset", 4, offsetof(sem::ProcessRoutineRef, thisOffset), std::nullopt},
        {"ProcessRoutineRef.auxA", 8, offsetof(sem::ProcessRoutineRef, auxA), std::nullopt},
        {"ProcessRoutineRef.auxB", 12, offsetof(sem::ProcessRoutineRef, auxB), std::nullopt},
        {"RoutineRefDescriptor", 16, sizeof(sem::RoutineRefDescriptor), std::nullopt},
        {"RoutineRefDescriptor.count", 0, offsetof(sem::RoutineRefDescriptor, count), std::nullopt},
        {"RoutineRefDescriptor.size", 4, offsetof(sem::RoutineRefDescriptor, size), std::nullopt},
        {"RoutineRefDescriptor.address", 8, offsetof(sem::RoutineRefDescriptor, address), std::nullopt},
        {"RoutineRefDescriptor.reserved", 12, offsetof(sem::RoutineRefDescriptor, reserved), std::nullopt},
    };
    for (const Layout& layout : layouts) {
        CAPTURE(layout.field);
        CHECK(layout.runtime == layout.format);
        // Rows without a host layout check the runtime's layout alone.
        if (layout.host) CHECK(*layout.host == layout.format);
    }
}
