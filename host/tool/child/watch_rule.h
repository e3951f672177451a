// The call watch's rules, one for both systems (the words and slots are in
// child_process.h). Nothing here allocates: on linux32 the heartbeat and the
// crash handler run in signal handlers.
#pragma once

#include "child/child_process.h"

namespace plughost::child {

// The heartbeat's: each tick looks at every thread's slot; a call that has
// not returned since the last tick (the same word, no progress since) stops
// the beats, so that the parent's timeout runs, and its slot goes into the
// stuck word; the beats start again once every call has moved on.
class WatchRule {
public:
    // Whether this tick beats.
    bool tick() {
        uint32_t stuck = 0;
        for (size_t s = 0; s < kWatchSlots; ++s) {
            const Seen now{watchedCalls[callWord(s)], watchSlots[s].progress};
            Seen& before = seen[s];
            if (!stuck && now.call != kNoCall && now.call == before.call && now.progress == before.progress)
                stuck = static_cast<uint32_t>(s + 1);
            before = now;
        }
        watchedCalls[kStuckSlotWord] = stuck;
        return stuck == 0;
    }

private:
    struct Seen {
        uint32_t call = kNoCall;
        uint32_t progress = 0;
    };
    Seen seen[kWatchSlots];
};

// The crash handler's: the slot of the crashing thread (by its system id)
// goes into the crashed word, when that thread is in module code.
inline void noteCrashOn(uint32_t thread) {
    for (size_t s = 0; s < kWatchSlots; ++s)
        if (watchSlots[s].thread == thread && watchedCalls[callWord(s)] != kNoCall) {
            watchedCalls[kCrashedSlotWord] = static_cast<uint32_t>(s + 1);
            return;
        }
}

// The parent's, reading the words after the child ended: the call of the
// thread that crashed, else of the one found stuck, else the first slot's
// that is in a call (a process that ended itself); kNoCall when none is.
inline uint32_t watchedCallOf(const volatile uint32_t* words) {
    for (const size_t named : {kCrashedSlotWord, kStuckSlotWord}) {
        const uint32_t slot = words[named];
        if (slot >= 1 && slot <= kWatchSlots && words[callWord(slot - 1)] != kNoCall) return words[callWord(slot - 1)];
    }
    for (size_t slot = 0; slot < kWatchSlots; ++slot)
        if (words[callWord(slot)] != kNoCall) return words[callWord(slot)];
    return kNoCall;
}

}  // namespace plughost::child
