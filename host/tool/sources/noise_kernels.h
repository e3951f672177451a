// The kernels behind noise.h, one file per instruction set; each is compiled
// for its own target and reached only where the processor has it.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "sources/noise.h"

namespace plughost::sources::noise {

void renderScalar(uint64_t counter, Range range, float* out, int32_t n);
void scaleScalar(const uint32_t* bits, Range range, float* out, int32_t n);
void renderSse2(uint64_t counter, Range range, float* out, int32_t n);
void scaleSse2(const uint32_t* bits, Range range, float* out, int32_t n);
void renderAvx2(uint64_t counter, Range range, float* out, int32_t n);
void scaleAvx2(const uint32_t* bits, Range range, float* out, int32_t n);
void renderAvx512(uint64_t counter, Range range, float* out, int32_t n);
void scaleAvx512(const uint32_t* bits, Range range, float* out, int32_t n);

// What every vector kernel computes the same way. splitmix64's multipliers,
// and the double 2^52: OR-ed into its low mantissa bits, an integer below
// 2^52 becomes 2^52 + that integer exactly, so subtracting 2^52 converts a
// 64-bit lane without a 64-bit conversion instruction.
inline constexpr uint64_t kMix1 = 0xBF58476D1CE4E5B9ull, kMix2 = 0x94D049BB133111EBull;
inline constexpr uint64_t kTwo52Bits = 0x4330000000000000ull;
inline constexpr double kTwo52 = 4503599627370496.0;
// The span per step of the 24 bits. The kernels compute min + step * bits:
// step is the span times a power of two, exact (the span is 0 or at least
// 2^-149), so step * bits rounds the same product as span * (bits / 2^24).
inline double stepOf(Range range) { return range.span * (1.0 / 16777216.0); }
// Whether step * bits is exact for every bits below 2^24: step is finite and
// its significand has at most 29 significant bits (its 24 lowest stored bits
// are zero). A fused multiply-add then rounds the same exact sum that the
// scalar rule's add rounds, to the same bits. Most ranges qualify: 0..1,
// -1..1, any two floats of nearby exponents.
inline bool exactSteps(double step) {
    uint64_t bits;
    std::memcpy(&bits, &step, sizeof bits);
    return (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull && (bits & 0xFFFFFFull) == 0;
}
// What the counter of lane k is ahead of lane 0's: k samples, k * gamma
// (wrapping). A vector of lanes is its first counter in every lane plus these.
struct alignas(64) LaneSteps {
    uint64_t ahead[8];
};
inline constexpr LaneSteps kLaneSteps = {{0 * kit::kGoldenGamma, 1 * kit::kGoldenGamma, 2 * kit::kGoldenGamma,
                                          3 * kit::kGoldenGamma, 4 * kit::kGoldenGamma, 5 * kit::kGoldenGamma,
                                          6 * kit::kGoldenGamma, 7 * kit::kGoldenGamma}};
// The counter in both 64-bit lanes. A 32-bit caller stores it as two 32-bit
// halves, and a 64-bit load of them cannot be forwarded from those stores: it
// waits until both reach the cache, longer than a short call takes. Each half
// is loaded on its own.
inline __m128i counterLanes(uint64_t counter) {
    const __m128i halves = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int32_t>(static_cast<uint32_t>(counter))),
                                              _mm_cvtsi32_si128(static_cast<int32_t>(static_cast<uint32_t>(counter >> 32))));
    return _mm_unpacklo_epi64(halves, halves);
}
// The counter `samples` on.
inline uint64_t counterAfter(uint64_t counter, int32_t samples) {
    return counter + static_cast<uint64_t>(samples) * kit::kGoldenGamma;
}

}  // namespace plughost::sources::noise
