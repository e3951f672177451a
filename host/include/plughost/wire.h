// The numbers of the module format as this host knows them. They are kept
// apart from the module runtime's header on purpose: were both sides to take
// them from one header, a wrong number there would change both alike and no
// test or check of ours could see it. Written out here, a wrong number on
// either side shows as a request or answer the other side does not understand.
#pragma once

#include <cstdint>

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
