// The flip-flop rule written the straightforward way, one branch per edge: the
// loop a peer would write. It lives in a shared library of its own
// (latch_plain), so that the benchmarks call it as a host calls a module:
// through a pointer, into position-independent code, with the same arguments.
#pragma once

#include <cstdint>

#include "sem/records.h"

namespace bench {

// The buffers and the carried state the plain loops work on.
struct Plain {
    const float* set;
    const float* reset;
    const float* threshold;
    float* out;
    float* negOut;
    float previousSet, previousReset, level;
};

// The plain loop of a class: a Threshold input read per sample or the fixed
// 0.333, negOUT written or not, which edge wins a same-sample crossing.
__attribute__((visibility("default"))) sem::ProcessFunction plainLoop(bool perSampleThreshold, bool complementary,
                                                                      bool setWins);

}  // namespace bench
