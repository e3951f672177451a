// What the call watch is told of each call into module code during a patch:
// the instance (its place among the patch's instances, which go by name) and
// the kind of call, in one word. The child stores it before each call; the
// parent, which prepared the job and so knows the instances, reads it back
// when module code crashed, hung or ended the process, and names the
// instance from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace plughost::patch {

// Load: the library's own code as it loads and describes itself, named by
// its first user (the watch's stage then is the library's step).
enum class CallKind : uint32_t { Load, Make, Open, Event, Process, Close, Kinds };

// Never 0, which is no call.
inline constexpr uint32_t callCode(size_t node, CallKind kind) {
    return static_cast<uint32_t>(node * static_cast<size_t>(CallKind::Kinds) + static_cast<size_t>(kind) + 1);
}

struct CallSite {
    size_t node;
    CallKind kind;
};
// The call a word names in a patch of `nodes` instances; none for 0 or a word no call has.
inline std::optional<CallSite> callSiteOf(uint32_t code, size_t nodes) {
    if (code == 0) return std::nullopt;
    const size_t node = (code - 1) / static_cast<size_t>(CallKind::Kinds);
    if (node >= nodes) return std::nullopt;
    return CallSite{node, static_cast<CallKind>((code - 1) % static_cast<size_t>(CallKind::Kinds))};
}

// The stage a message names; empty for Load, whose stage the library's steps report.
inline const char* callStage(CallKind kind) {
    switch (kind) {
    case CallKind::Make: return "makeModule";
    case CallKind::Open: return "Open";
    case CallKind::Event: return "PinStateChange";
    case CallKind::Process: return "process";
    case CallKind::Close: return "Close";
    default: return "";
    }
}

}  // namespace plughost::patch
