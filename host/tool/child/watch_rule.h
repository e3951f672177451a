// The heartbeat's rule, one for both systems: each tick looks at every
// thread's slot (child_process.h); a call that has not returned since the
// last tick (the same call, no progress since) is named once and the beats
// stop, so that the parent's timeout runs; they start again once every call
// has moved on. Nothing here allocates: on linux32 it runs in a signal handler.
#pragma once

#include "child/child_process.h"

namespace plughost::child {

class WatchRule {
public:
    enum class Send { Beat, Name, Nothing };
    // What this tick sends; with Name, `stuck` is the slot to name.
    Send tick(const WatchSlot*& stuck) {
        stuck = nullptr;
        for (size_t s = 0; s < kWatchSlots; ++s) {
            const WatchSlot& slot = watchSlots[s];
            const Seen now{slot.who, slot.stage, slot.progress};
            Seen& before = seen[s];
            if (now.who && now.who == before.who && now.stage == before.stage && now.progress == before.progress && !stuck)
                stuck = &slot;
            before = now;
        }
        if (!stuck) {
            named = false;
            return Send::Beat;
        }
        if (named) return Send::Nothing;
        named = true;
        return Send::Name;
    }

private:
    struct Seen {
        const WatchedCode* who = nullptr;
        const char* stage = nullptr;
        uint32_t progress = 0;
    };
    Seen seen[kWatchSlots];
    bool named = false;
};

// The slot of the thread with this id that is in module code, else slot 0.
inline const WatchSlot& slotOfThread(uint32_t thread) {
    for (const WatchSlot& slot : watchSlots)
        if (slot.thread == thread && slot.who) return slot;
    return watchSlots[0];
}

}  // namespace plughost::child
