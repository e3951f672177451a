// The numbers of the module format as this host knows them. They are kept
// apart from the module runtime's header on purpose: were both sides to take
// them from one header, a wrong number there would change both alike and no
// test or check of ours could see it. Written out here, a wrong number on
// either side shows as a request or answer the other side does not understand.
#pragma once

#include <cstddef>
#include <cstdint>

// Every function crossing the boundary: arguments pushed last to first,
// removed by the caller, one 32-bit result.
#define PLUGHOST_CDECL __attribute__((cdecl))

namespace plughost::wire {

// What the host asks an instance through its dispatch entry.
enum class ModuleRequest : uint32_t {
    Open = 0,
    Close = 1,
    SetSampleRate = 2,
    SetBlockSize = 3,
    GetPinProperties = 6,
    Notify = 8,
    Custom = 12,
    DescribeRoutineRef = 13,
};

// What an instance asks the host through its callback.
enum class HostRequest : int32_t {
    SetPinState = 0,
    GetSampleClock = 3,
    GetPinBuffer = 7,
    GetBlockStartClock = 8,
    GetPinCount = 14,
    AddEvent = 19,
    ProcessRoutineChanged = 22,
};

enum class EventType : int32_t {
    PinStateChange = 0,
    ValueEvent = 2,
    ScheduledCall = 21,
};

enum class PinState : int32_t {
    Static = 0,
    OneChange = 1,
    Streaming = 2,
};

namespace pin_flags {
inline constexpr uint32_t kRepeat = 0x8;
inline constexpr uint32_t kNoPin = 0x400;
inline constexpr uint32_t kForcePin = 0x8000;
}  // namespace pin_flags

namespace datatype {
inline constexpr int32_t kValue16 = 0;
inline constexpr int32_t kValue8 = 4;
inline constexpr int32_t kAudioStream = 5;
inline constexpr int32_t kValue32A = 6;
inline constexpr int32_t kValue32B = 8;
}  // namespace datatype

namespace direction {
inline constexpr int32_t kInput = 0;
inline constexpr int32_t kOutput = 1;
}  // namespace direction

inline constexpr uint32_t kModuleMagic = 0x5345504C;  // "SEPL" as a little-endian word
inline constexpr int32_t kModuleVersion = 1;
inline constexpr int32_t kStamp = 2230;

// --- the records, word by word ---------------------------------------------

static_assert(sizeof(void*) == 4, "pointers cross the boundary as 32-bit words");

struct ModuleRecord;
struct ModuleProperties;
struct HostEvent;

using HostCallback = intptr_t(PLUGHOST_CDECL*)(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                                               void* ptr, float opt);
using ProcessFunction = void(PLUGHOST_CDECL*)(void* object, int32_t bufferOffset, int32_t sampleFrames);
using DispatchFunction = intptr_t(PLUGHOST_CDECL*)(ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                                                   void* ptr, float opt);
using EventFunction = void(PLUGHOST_CDECL*)(void* object, const HostEvent* event);
using GetModulePropertiesFunction = int32_t(PLUGHOST_CDECL*)(int32_t index, ModuleProperties* properties);
using MakeModuleFunction = ModuleRecord*(PLUGHOST_CDECL*)(int32_t index, int32_t profile, HostCallback hostCallback,
                                                          void* hostHandle);

// The host's; the library writes id, name, about and stamp.
struct ModuleProperties {
    const char* id;
    const char* name;
    const char* about;
    uint32_t unused12;
    uint32_t unused16;
    int32_t stamp;
};
static_assert(sizeof(ModuleProperties) == 24);
static_assert(offsetof(ModuleProperties, id) == 0);
static_assert(offsetof(ModuleProperties, name) == 4);
static_assert(offsetof(ModuleProperties, about) == 8);
static_assert(offsetof(ModuleProperties, unused12) == 12);
static_assert(offsetof(ModuleProperties, unused16) == 16);
static_assert(offsetof(ModuleProperties, stamp) == 20);

// What makeModule answers: the instance's entries and words.
struct ModuleRecord {
    uint32_t magic;
    int32_t version;
    void* hostHandle;
    void* object;  // the first argument of eventEntry and processEntry
    uint32_t reserved16;
    DispatchFunction dispatchEntry;
    ProcessFunction processEntry;
    EventFunction eventEntry;
    uint32_t reserved32[4];
};
static_assert(sizeof(ModuleRecord) == 48);
static_assert(offsetof(ModuleRecord, magic) == 0);
static_assert(offsetof(ModuleRecord, version) == 4);
static_assert(offsetof(ModuleRecord, hostHandle) == 8);
static_assert(offsetof(ModuleRecord, object) == 12);
static_assert(offsetof(ModuleRecord, reserved16) == 16);
static_assert(offsetof(ModuleRecord, dispatchEntry) == 20);
static_assert(offsetof(ModuleRecord, processEntry) == 24);
static_assert(offsetof(ModuleRecord, eventEntry) == 28);
static_assert(offsetof(ModuleRecord, reserved32) == 32);

// One pin description, as GetPinProperties fills it.
struct PinProperties {
    void* variableAddress;
    int32_t direction;  // direction::
    int32_t datatype;   // datatype::
    const char* name;
    const char* defaultValue;
    const char* extraText;
    uint32_t flags;  // pin_flags::
    uint32_t reserved;
};
static_assert(sizeof(PinProperties) == 32);
static_assert(offsetof(PinProperties, variableAddress) == 0);
static_assert(offsetof(PinProperties, direction) == 4);
static_assert(offsetof(PinProperties, datatype) == 8);
static_assert(offsetof(PinProperties, name) == 12);
static_assert(offsetof(PinProperties, defaultValue) == 16);
static_assert(offsetof(PinProperties, extraText) == 20);
static_assert(offsetof(PinProperties, flags) == 24);
static_assert(offsetof(PinProperties, reserved) == 28);

// An event, delivered through eventEntry or copied from AddEvent.
struct HostEvent {
    int32_t timeStamp;  // sample-clock units
    int32_t type;       // EventType
    int32_t value;
    uint32_t extra;
    uint32_t payload;  // pin index or code address, by type
    uint32_t reserved;
};
static_assert(sizeof(HostEvent) == 24);
static_assert(offsetof(HostEvent, timeStamp) == 0);
static_assert(offsetof(HostEvent, type) == 4);
static_assert(offsetof(HostEvent, value) == 8);
static_assert(offsetof(HostEvent, extra) == 12);
static_assert(offsetof(HostEvent, payload) == 16);
static_assert(offsetof(HostEvent, reserved) == 20);

// The number a code travels as.
constexpr int32_t code(HostRequest request) { return static_cast<int32_t>(request); }
constexpr uint32_t code(ModuleRequest request) { return static_cast<uint32_t>(request); }
constexpr int32_t code(EventType type) { return static_cast<int32_t>(type); }
constexpr int32_t code(PinState state) { return static_cast<int32_t>(state); }

// The name of a request this host answers; null for a number it does not know.
constexpr const char* hostRequestName(int32_t opcode) {
    switch (static_cast<HostRequest>(opcode)) {
    case HostRequest::SetPinState: return "SetPinState";
    case HostRequest::GetSampleClock: return "GetSampleClock";
    case HostRequest::GetPinBuffer: return "GetPinBuffer";
    case HostRequest::GetBlockStartClock: return "GetBlockStartClock";
    case HostRequest::GetPinCount: return "GetPinCount";
    case HostRequest::AddEvent: return "AddEvent";
    case HostRequest::ProcessRoutineChanged: return "ProcessRoutineChanged";
    }
    return nullptr;
}

// A description takes a pin unless NoPin is set without ForcePin.
constexpr bool takesPin(uint32_t flags) {
    return (flags & pin_flags::kNoPin) == 0 || (flags & pin_flags::kForcePin) != 0;
}

}  // namespace plughost::wire
