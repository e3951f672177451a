// The per-block sample loops of the flip-flops, SSE2 on both targets. State
// carries from call to call through LatchCarry. Every loop reads the block's
// last samples before it writes anything, and all inputs of a step before it
// writes that step's outputs, so an output buffer may be the very same buffer
// as an input (not a shifted overlap of one).
//
// 32 samples at a time become bit words: S (set edges) and R (reset edges).
// "The last event wins" is then a carry chain over the word (an edge that
// wins generates a high level, a winning reset kills it, no edge passes the
// level on), resolved by one 32-bit addition with the carried level as carry-in.
// Remainders run 4 samples at a time with the same words. The last 1 to 3
// samples, and stretches of fewer than 8 frames, run one sample at a time
// without a branch on the samples: a host that splits its block at events,
// or a patch loop with a one-frame delay, calls for a few frames at a time,
// and what a call costs then is the set-up, not the steps.
// The results are bit for bit those of latchStep applied sample by sample.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "latch_rules.h"

namespace latch {

// outLevel is always kLow or kHigh: the loops carry it as one bit.
struct LatchCarry {
    float previousSet;
    float previousReset;
    float outLevel;
};

namespace kernel {

// Row n holds the levels of the 8 samples whose bits are n (bit k: sample k)
// as exact floats; its first 4 are those of the 4 samples whose bits are n & 15.
// One index per 8 samples rather than per 4; the 8 KB stay cached even while
// a host streams its other buffers through (measured, bench/README.md).
struct LevelRows {
    alignas(32) float rows[256][8];
};

constexpr LevelRows levelRows() {
    LevelRows table{};
    for (int bits = 0; bits < 256; ++bits)
        for (int k = 0; k < 8; ++k) table.rows[bits][k] = (bits >> k) & 1 ? kHigh : kLow;
    return table;
}

inline constexpr LevelRows kLevels = levelRows();

// kHigh - level, as the scalar rule computes it, for either level: the levels'
// bits flipped where kHigh has them (kHigh - kHigh is +0.0, kHigh - kLow is kHigh).
inline __m128 complement(__m128 levels) { return _mm_xor_ps(levels, _mm_set1_ps(kHigh)); }

// Whether p is on a 16-byte boundary. Loads from such an input can be part of
// the compare that uses them, which saves an instruction per 4 samples.
inline bool aligned(const float* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

template <bool Aligned>
inline __m128 load4(const float* p) {
    return Aligned ? _mm_load_ps(p) : _mm_loadu_ps(p);
}

// A step covers 4 * Vectors samples: 8 vectors of 4 in the main loop, 1 in the remainder.
// One bit per lane of the all-ones-or-zero masks mask(0) .. mask(Vectors - 1),
// lane order kept, the masks made in order. Each half of 16 is made and packed
// before the next, so that few registers are live.
template <int Vectors, class Mask>
inline uint32_t maskBits(Mask&& mask) {
    if constexpr (Vectors == 1) {
        return static_cast<uint32_t>(_mm_movemask_ps(mask(0)));
    } else {
        static_assert(Vectors == 8);
        // Saturating packs keep all-ones as all-ones and zero as zero.
        const auto half = [&mask](int first) {
            const __m128i m0 = _mm_castps_si128(mask(first));
            const __m128i m1 = _mm_castps_si128(mask(first + 1));
            const __m128i low = _mm_packs_epi32(m0, m1);
            const __m128i m2 = _mm_castps_si128(mask(first + 2));
            const __m128i m3 = _mm_castps_si128(mask(first + 3));
            return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, _mm_packs_epi32(m2, m3))));
        };
        const uint32_t low = half(0);
        return low | (half(4) << 16);
    }
}

// All ones in each lane where the sample is at or above its threshold and
// the sample before it is not (a NaN never is).
inline __m128 risingEdges(__m128 samples, __m128 previous, __m128 thresholds) {
    return _mm_andnot_ps(_mm_cmpge_ps(previous, thresholds), _mm_cmpge_ps(samples, thresholds));
}

// The edge words of one input against a threshold held over the block. Each
// sample is compared once: whether the sample before was at or above the
// threshold is the bit before it in the same word, or the last of the word before.
// Aligned: the samples start on a 16-byte boundary.
template <bool Aligned>
class ConstantEdges {
public:
    ConstantEdges(const float* samples, float threshold, float previous)
        : samples(samples), threshold(_mm_set1_ps(threshold)), previousAbove(previous >= threshold) {}

    void advance(int32_t frames) { samples += frames; }

    template <int Vectors>
    uint32_t next(int32_t i) {
        const uint32_t above = maskBits<Vectors>([this, i](int v) {
            return _mm_cmpge_ps(load4<Aligned>(samples + i + 4 * v), threshold);
        });
        const uint32_t edges = above & ~((above << 1) | previousAbove);
        previousAbove = above >> (4 * Vectors - 1);
        return edges;
    }

private:
    const float* samples;
    __m128 threshold;
    uint32_t previousAbove;
};

// The edge words of one input against a threshold per sample: each previous
// sample is compared with the current sample's threshold. Within a step the
// previous samples are one float back in the input; the step's first takes the
// one carried from the step before, as an output that is the same buffer may
// already hold that step. Aligned: the samples and the thresholds start on a
// 16-byte boundary.
template <bool Aligned>
class PerSampleEdges {
public:
    PerSampleEdges(const float* samples, const float* thresholds, float previous)
        : samples(samples), thresholds(thresholds), last(_mm_set1_ps(previous)) {}

    void advance(int32_t frames) {
        samples += frames;
        thresholds += frames;
    }

    template <int Vectors>
    uint32_t next(int32_t i) {
        return maskBits<Vectors>([this, i](int v) {
            const __m128 sample = load4<Aligned>(samples + i + 4 * v);
            __m128 previous;
            if (v == 0) {
                // (last[3], sample[0], sample[1], sample[2])
                const __m128 joined = _mm_shuffle_ps(last, sample, _MM_SHUFFLE(0, 0, 3, 3));
                previous = _mm_shuffle_ps(joined, sample, _MM_SHUFFLE(2, 1, 2, 0));
            } else {
                previous = _mm_loadu_ps(samples + i + 4 * v - 1);
            }
            if (v == Vectors - 1) last = sample;
            return risingEdges(sample, previous, load4<Aligned>(thresholds + i + 4 * v));
        });
    }

private:
    const float* samples;
    const float* thresholds;
    __m128 last;  // lane 3: the sample before the next step
};

// The level after each sample of a word of Samples samples (bit i: after
// sample i), from the word's edges and the level bit before it; level becomes
// the bit after the word's last sample.
template <LatchPriority Priority, int Samples>
inline uint32_t resolveLevels(uint32_t setEdges, uint32_t resetEdges, uint32_t& level) {
    const bool resetWins = Priority == LatchPriority::ResetWins;
    const uint32_t generate = resetWins ? setEdges & ~resetEdges : setEdges;
    const uint32_t kill = resetWins ? resetEdges : resetEdges & ~setEdges;
    // generate + ~kill + level carries into bit i + 1 exactly when the level
    // after sample i is high; where no edge is, the sum bit is the inverse of
    // the carry into it, that is of the level before.
    const uint32_t sum = generate + ~kill + level;
    const uint32_t levels = generate | ~(kill | sum);
    level = (levels >> (Samples - 1)) & 1u;
    return levels;
}

// The levels of a step as floats to out from i, and their complements to negOut.
template <bool Complementary, int Vectors>
inline void writeLevels(uint32_t levels, float* out, float* negOut, int32_t i) {
    const auto write = [=](int32_t at, __m128 level) {
        _mm_storeu_ps(out + at, level);
        if constexpr (Complementary) _mm_storeu_ps(negOut + at, complement(level));
    };
    if constexpr (Vectors == 1) {
        write(i, _mm_load_ps(kLevels.rows[levels & 0xFu]));
    } else {
        #pragma GCC unroll 4
        for (int byte = 0; byte < Vectors / 2; ++byte) {
            const float* row = kLevels.rows[(levels >> (8 * byte)) & 0xFFu];
            write(i + 8 * byte, _mm_load_ps(row));
            write(i + 8 * byte + 4, _mm_load_ps(row + 4));
        }
    }
}

// The loops are inlined into the module's processing routine: the edge state
// and the carry stay in registers, and a small block pays for one call only.
#define LATCH_INLINE __attribute__((always_inline)) inline

// The threshold of sample i in lane 0: one held over the block, or one per sample.
inline __m128 thresholdAt(float held, int32_t) { return _mm_set1_ps(held); }
inline __m128 thresholdAt(const float* perSample, int32_t i) { return _mm_load_ss(perSample + i); }

// The level in lane 0 (kHigh or kLow, exact) after a sample whose edges are
// setEdge and resetEdge (all-ones masks), the level before being level.
template <LatchPriority Priority>
inline __m128 levelAfter(__m128 level, __m128 setEdge, __m128 resetEdge) {
    const __m128 setHigh = _mm_and_ps(setEdge, _mm_set1_ps(kHigh));
    if constexpr (Priority == LatchPriority::ResetWins) return _mm_andnot_ps(resetEdge, _mm_or_ps(level, setHigh));
    else return _mm_or_ps(_mm_andnot_ps(resetEdge, level), setHigh);
}

// The state the sample loop carries, all in lane 0: the samples before the
// next one and the level after it, as floats, so that a call's carry goes in
// and out by plain moves.
struct SampleCarry {
    __m128 previousSet;
    __m128 previousReset;
    __m128 level;
};

// Samples [begin, end) one at a time in lane 0, each read before its outputs
// are written. No branch depends on a sample: noise would mispredict one per
// edge test.
template <LatchPriority Priority, bool Complementary, class Threshold>
LATCH_INLINE void runSamples(const float* set, const float* reset, Threshold threshold, float* out, float* negOut,
                             int32_t begin, int32_t end, SampleCarry& carry) {
    for (int32_t i = begin; i < end; ++i) {
        const __m128 sample = _mm_load_ss(set + i);
        const __m128 resetSample = _mm_load_ss(reset + i);
        const __m128 at = thresholdAt(threshold, i);
        carry.level = levelAfter<Priority>(carry.level, risingEdges(sample, carry.previousSet, at),
                                           risingEdges(resetSample, carry.previousReset, at));
        _mm_store_ss(out + i, carry.level);
        if constexpr (Complementary) _mm_store_ss(negOut + i, complement(carry.level));
        carry.previousSet = sample;
        carry.previousReset = resetSample;
    }
}

// A stretch of 1 to kShortestStepped - 1 frames: the carried state goes
// straight into the sample loop and back, nothing else is set up.
template <LatchPriority Priority, bool Complementary, class Threshold>
LATCH_INLINE void runShort(const float* set, const float* reset, Threshold threshold, float* out, float* negOut,
                           int32_t frames, LatchCarry& carry) {
    // Broadcasts, as the other lanes may hold anything: a float in a register
    // has no zeros there to keep.
    SampleCarry samples{_mm_set1_ps(carry.previousSet), _mm_set1_ps(carry.previousReset),
                        _mm_set1_ps(carry.outLevel)};
    // Read before anything is written, as an output may be an input's buffer.
    const float lastSet = set[frames - 1];
    const float lastReset = reset[frames - 1];
    runSamples<Priority, Complementary>(set, reset, threshold, out, negOut, 0, frames, samples);
    carry.previousSet = lastSet;
    carry.previousReset = lastReset;
    _mm_store_ss(&carry.outLevel, samples.level);
}

// Samples [0, end) (end a multiple of 4, at least 4) in steps of 32, then of 4.
// The steps of 32 count up to 0 from below the end of their part, so that one
// index serves every buffer and also ends the loop: the few registers a
// 32-bit build has are left for the edge state and the carry.
template <LatchPriority Priority, bool Complementary, class Edges>
LATCH_INLINE void runSteps(Edges set, Edges reset, float* out, float* negOut, int32_t end, uint32_t& level) {
    const int32_t whole = end & ~31;
    set.advance(whole);
    reset.advance(whole);
    // A one-output class has no negOut buffer: no arithmetic on its null pointer.
    float* const negAfter = Complementary ? negOut + whole : nullptr;
    for (int32_t i = -whole; i != 0; i += 32) {
        const uint32_t setEdges = set.template next<8>(i);
        const uint32_t resetEdges = reset.template next<8>(i);
        writeLevels<Complementary, 8>(resolveLevels<Priority, 32>(setEdges, resetEdges, level), out + whole,
                                      negAfter, i);
    }
    for (int32_t i = 0; i < end - whole; i += 4) {
        const uint32_t setEdges = set.template next<1>(i);
        const uint32_t resetEdges = reset.template next<1>(i);
        writeLevels<Complementary, 1>(resolveLevels<Priority, 4>(setEdges, resetEdges, level), out + whole,
                                      negAfter, i);
    }
}

// Whether all of frames (> 0) thresholds have the bits of the first. A
// threshold that moves is most often caught by the last sample alone; the
// others are taken 32 at a time, stopping at the first 32 that differ, a last
// part of fewer than 32 together with the samples before it, and a block of
// fewer than 32 one sample at a time.
inline bool thresholdHolds(const float* threshold, int32_t frames) {
    const auto bitsAt = [threshold](int32_t i) {
        uint32_t bits;
        std::memcpy(&bits, threshold + i, sizeof bits);
        return bits;
    };
    const uint32_t first = bitsAt(0);
    if (bitsAt(frames - 1) != first) return false;
    if (frames < 32) {
        for (int32_t i = 1; i < frames - 1; ++i)
            if (bitsAt(i) != first) return false;
        return true;
    }
    const __m128i held = _mm_set1_epi32(static_cast<int>(first));
    const auto holds32 = [threshold, held](int32_t i) {
        __m128i same = _mm_cmpeq_epi32(_mm_castps_si128(_mm_loadu_ps(threshold + i)), held);
        #pragma GCC unroll 8
        for (int v = 1; v < 8; ++v)
            same = _mm_and_si128(same, _mm_cmpeq_epi32(_mm_castps_si128(_mm_loadu_ps(threshold + i + 4 * v)), held));
        return _mm_movemask_epi8(same) == 0xFFFF;
    };
    int32_t i = 0;
    for (; i + 32 <= frames; i += 32)
        if (!holds32(i)) return false;
    return i == frames || holds32(frames - 32);
}

// frames (at least 4) samples: steps with the edges of both inputs made as
// Edges<Aligned>(input, threshold, carried sample), Aligned when every input
// the edges read is aligned, then the last 1 to 3 samples one at a time.
template <LatchPriority Priority, bool Complementary, template <bool> class Edges, class Threshold>
LATCH_INLINE void runEdges(const float* set, const float* reset, Threshold threshold, bool inputsAligned, float* out,
                           float* negOut, int32_t frames, LatchCarry& carry) {
    const int32_t stepped = frames & ~3;
    // Read before anything is written, as an output may be an input's buffer:
    // the block's last samples, and the ones before the samples left to the end.
    const float lastSet = set[frames - 1];
    const float lastReset = reset[frames - 1];
    SampleCarry rest{_mm_load_ss(set + stepped - 1), _mm_load_ss(reset + stepped - 1), {}};
    // kHigh is the only level with bits set.
    uint32_t outBits;
    std::memcpy(&outBits, &carry.outLevel, sizeof outBits);
    uint32_t level = outBits != 0;
    if (inputsAligned)
        runSteps<Priority, Complementary>(Edges<true>(set, threshold, carry.previousSet),
                                          Edges<true>(reset, threshold, carry.previousReset), out, negOut, stepped,
                                          level);
    else
        runSteps<Priority, Complementary>(Edges<false>(set, threshold, carry.previousSet),
                                          Edges<false>(reset, threshold, carry.previousReset), out, negOut, stepped,
                                          level);
    rest.level = _mm_load_ss(kLevels.rows[level]);
    runSamples<Priority, Complementary>(set, reset, threshold, out, negOut, stepped, frames, rest);
    carry.previousSet = lastSet;
    carry.previousReset = lastReset;
    _mm_store_ss(&carry.outLevel, rest.level);
}

}  // namespace kernel

// Stretches shorter than this run one sample at a time: below 8 frames
// that takes fewer instructions than setting up the steps.
inline constexpr int32_t kShortestStepped = 8;

template <LatchPriority Priority>
LATCH_INLINE void runFixedThreshold(const float* set, const float* reset, float threshold, float* out, int32_t frames,
                                    LatchCarry& carry) {
    if (frames <= 0) return;
    if (frames < kShortestStepped)
        return kernel::runShort<Priority, false>(set, reset, threshold, out, nullptr, frames, carry);
    kernel::runEdges<Priority, false, kernel::ConstantEdges>(
        set, reset, threshold, kernel::aligned(set) && kernel::aligned(reset), out, nullptr, frames, carry);
}

// negOut, when Complementary, receives kHigh - level at every sample.
template <LatchPriority Priority, bool Complementary>
LATCH_INLINE void runVariableThreshold(const float* set, const float* reset, const float* threshold, float* out,
                                       float* negOut, int32_t frames, LatchCarry& carry) {
    if (frames <= 0) return;
    if (frames < kShortestStepped)
        return kernel::runShort<Priority, Complementary>(set, reset, threshold, out, negOut, frames, carry);
    const bool inputsAligned = kernel::aligned(set) && kernel::aligned(reset);
    // A threshold held over the whole block (the usual case) crosses exactly
    // like a constant one, which compares each sample once.
    if (kernel::thresholdHolds(threshold, frames))
        kernel::runEdges<Priority, Complementary, kernel::ConstantEdges>(set, reset, threshold[0], inputsAligned, out,
                                                                         negOut, frames, carry);
    else
        kernel::runEdges<Priority, Complementary, kernel::PerSampleEdges>(
            set, reset, threshold, inputsAligned && kernel::aligned(threshold), out, negOut, frames, carry);
}

}  // namespace latch

#undef LATCH_INLINE
