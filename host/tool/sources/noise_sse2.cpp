// The noise kernel for SSE2, the floor the 32-bit builds assume: two 64-bit
// lanes a register, four samples a step.
#include <emmintrin.h>

#include "sources/noise_kernels.h"

namespace plughost::sources::noise {
namespace sse2 {
namespace {

// The low 64 bits of each lane times c, from 32-bit products: SSE2 has no
// 64-bit multiply. lo*lo is whole; the cross terms only reach the high half.
inline __m128i multiply(__m128i x, uint64_t c) {
    const __m128i low = _mm_set1_epi64x(static_cast<int64_t>(c & 0xFFFFFFFFu));
    const __m128i high = _mm_set1_epi64x(static_cast<int64_t>(c >> 32));
    const __m128i cross = _mm_add_epi64(_mm_mul_epu32(x, high), _mm_mul_epu32(_mm_srli_epi64(x, 32), low));
    return _mm_add_epi64(_mm_mul_epu32(x, low), _mm_slli_epi64(cross, 32));
}

// The top 24 bits of splitmix64's output for each lane's counter. Its last
// xor-shift (z ^ z >> 31) changes none of them, so it is left out.
inline __m128i bitsOf(__m128i z) {
    z = multiply(_mm_xor_si128(z, _mm_srli_epi64(z, 30)), kMix1);
    z = multiply(_mm_xor_si128(z, _mm_srli_epi64(z, 27)), kMix2);
    return _mm_srli_epi64(z, 40);
}

// Two lanes of values below 2^24 to samples, in the low half of the result.
inline __m128 valuesOf(__m128i bits, __m128d min, __m128d step) {
    const __m128d exact = _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(bits, _mm_set1_epi64x(kTwo52Bits))),
                                     _mm_set1_pd(kTwo52));
    return _mm_cvtpd_ps(_mm_add_pd(min, _mm_mul_pd(step, exact)));
}

}  // namespace
}  // namespace sse2

void renderSse2(uint64_t counter, Range range, float* out, int32_t n) {
    using namespace sse2;
    const __m128d min = _mm_set1_pd(range.min), step = _mm_set1_pd(stepOf(range));
    const __m128i first = counterLanes(counter);
    const __m128i stride = _mm_set1_epi64x(static_cast<int64_t>(counterAfter(0, 4)));
    const auto* ahead = reinterpret_cast<const __m128i*>(kLaneSteps.ahead);
    __m128i low = _mm_add_epi64(first, _mm_load_si128(ahead)), high = _mm_add_epi64(first, _mm_load_si128(ahead + 1));
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm_storeu_ps(out + i, _mm_movelh_ps(valuesOf(bitsOf(low), min, step), valuesOf(bitsOf(high), min, step)));
        low = _mm_add_epi64(low, stride);
        high = _mm_add_epi64(high, stride);
    }
    renderScalar(counterAfter(counter, i), range, out + i, n - i);
}

void scaleSse2(const uint32_t* bits, Range range, float* out, int32_t n) {
    using namespace sse2;
    const __m128d min = _mm_set1_pd(range.min), step = _mm_set1_pd(stepOf(range));
    const __m128i zero = _mm_setzero_si128();
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i));
        _mm_storeu_ps(out + i, _mm_movelh_ps(valuesOf(_mm_unpacklo_epi32(four, zero), min, step),
                                             valuesOf(_mm_unpackhi_epi32(four, zero), min, step)));
    }
    scaleScalar(bits + i, range, out + i, n - i);
}

}  // namespace plughost::sources::noise
