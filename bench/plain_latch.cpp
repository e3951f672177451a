/*
 * Builds the plain flip-flop loop as one template over three flags, and plainLoop picks one
 * instantiation at run time. Each call runs one block and keeps the last inputs and the level
 * across calls in the Plain object.
 */
#include "plain_latch.h"

namespace bench {
namespace {

constexpr float kFixedThreshold = 0.333f;

// The pointers are copied first: a store through a float pointer could
// otherwise, for all the compiler knows, change them.
template <bool PerSample, bool Complementary, bool SetWins>
void SEM_CDECL naiveProcess(void* object, int32_t offset, int32_t frames) {
    Plain& plain = *static_cast<Plain*>(object);
    const float *set = plain.set, *reset = plain.reset, *thresholds = plain.threshold;
    float *out = plain.out, *negOut = plain.negOut;
    float previousSet = plain.previousSet, previousReset = plain.previousReset, level = plain.level;
    for (int32_t i = offset; i < offset + frames; ++i) {
        const float threshold = PerSample ? thresholds[i] : kFixedThreshold;
        // An edge is a sample at or above the threshold that follows one that was not, and a NaN
        // before it counts as below. Whichever input is tested last wins a same-sample crossing:
        // with SetWins, set's 0.5 overwrites reset's 0.
        if (SetWins && reset[i] >= threshold && !(previousReset >= threshold)) level = 0.0f;
        if (set[i] >= threshold && !(previousSet >= threshold)) level = 0.5f;
        if (!SetWins && reset[i] >= threshold && !(previousReset >= threshold)) level = 0.0f;
        previousSet = set[i];
        previousReset = reset[i];
        out[i] = level;
        if (Complementary) negOut[i] = 0.5f - level;
    }
    plain.previousSet = previousSet;
    plain.previousReset = previousReset;
    plain.level = level;
}

}  // namespace

sem::ProcessFunction plainLoop(bool perSampleThreshold, bool complementary, bool setWins) {
    // complementary is read only with a per-sample threshold.
    if (!perSampleThreshold) return setWins ? &naiveProcess<false, false, true> : &naiveProcess<false, false, false>;
    if (!complementary) return setWins ? &naiveProcess<true, false, true> : &naiveProcess<true, false, false>;
    return setWins ? &naiveProcess<true, true, true> : &naiveProcess<true, true, false>;
}

}  // namespace bench
