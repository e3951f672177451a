// The noise kernel for AVX-512 (F, DQ and VL): eight 64-bit lanes a register,
// with a 64-bit multiply, and the last partial step done under a mask.
// Compiled for AVX-512 in this file only and reached only where the
// processor has it.
#include <immintrin.h>

#include "sources/noise_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
// GCC 12's AVX-512 intrinsics fill unused inputs from a deliberately
// uninitialised vector, which -Wmaybe-uninitialized (and, for a broadcast,
// -Wuninitialized) reports at every use.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace plughost::sources::noise {
namespace avx512 {
namespace {

// The top 24 bits of splitmix64's output; its last xor-shift changes none.
inline __m512i bitsOf(__m512i z) {
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 30)),
                           _mm512_set1_epi64(static_cast<int64_t>(kMix1)));
    z = _mm512_mullo_epi64(_mm512_xor_si512(z, _mm512_srli_epi64(z, 27)),
                           _mm512_set1_epi64(static_cast<int64_t>(kMix2)));
    return _mm512_srli_epi64(z, 40);
}

// The rounding forms of the multiply and the add (at the current rounding,
// as the scalar rule) are separate operations to the compiler whatever its
// contraction setting: the product is rounded before the add, as in the
// scalar rule. Fused (where exactSteps holds, so that the product is exact)
// they round once to the same bits, a step shorter.
template <bool Fused>
inline __m256 valuesOf(__m512i bits, __m512d min, __m512d step) {
    const __m512d values = _mm512_cvtepi64_pd(bits);
    if constexpr (Fused)
        return _mm512_cvtpd_ps(_mm512_fmadd_round_pd(step, values, min, _MM_FROUND_CUR_DIRECTION));
    const __m512d product = _mm512_mul_round_pd(step, values, _MM_FROUND_CUR_DIRECTION);
    return _mm512_cvtpd_ps(_mm512_add_round_pd(min, product, _MM_FROUND_CUR_DIRECTION));
}

// The lanes below `count` (0 to 8).
inline __mmask8 firstLanes(int32_t count) { return static_cast<__mmask8>((1u << count) - 1); }

// Inlined into renderAvx512: a call would copy the counter on by a 64-bit
// load of the halves its caller stored, the stall counterLanes avoids.
template <bool Fused>
[[gnu::always_inline]] inline void render(uint64_t counter, Range range, float* out, int32_t n) {
    const __m512d min = _mm512_set1_pd(range.min), step = _mm512_set1_pd(stepOf(range));
    const __m512i stride = _mm512_set1_epi64(static_cast<int64_t>(counterAfter(0, 8)));
    __m512i lanes = _mm512_add_epi64(_mm512_broadcastq_epi64(counterLanes(counter)),
                                     _mm512_load_si512(kLaneSteps.ahead));
    int32_t i = 0;
    for (; n - i >= 8; i += 8) {
        _mm256_storeu_ps(out + i, valuesOf<Fused>(bitsOf(lanes), min, step));
        lanes = _mm512_add_epi64(lanes, stride);
    }
    if (i < n) _mm256_mask_storeu_ps(out + i, firstLanes(n - i), valuesOf<Fused>(bitsOf(lanes), min, step));
}

template <bool Fused>
[[gnu::always_inline]] inline void scale(const uint32_t* bits, Range range, float* out, int32_t n) {
    const __m512d min = _mm512_set1_pd(range.min), step = _mm512_set1_pd(stepOf(range));
    for (int32_t i = 0; i < n;) {
        const int32_t count = n - i < 8 ? n - i : 8;
        const __mmask8 lanes = firstLanes(count);
        const __m256i eight = _mm256_maskz_loadu_epi32(lanes, bits + i);
        _mm256_mask_storeu_ps(out + i, lanes, valuesOf<Fused>(_mm512_cvtepu32_epi64(eight), min, step));
        i += count;
    }
}

}  // namespace
}  // namespace avx512

void renderAvx512(uint64_t counter, Range range, float* out, int32_t n) {
    if (exactSteps(stepOf(range)))
        avx512::render<true>(counter, range, out, n);
    else
        avx512::render<false>(counter, range, out, n);
}

void scaleAvx512(const uint32_t* bits, Range range, float* out, int32_t n) {
    if (exactSteps(stepOf(range)))
        avx512::scale<true>(bits, range, out, n);
    else
        avx512::scale<false>(bits, range, out, n);
}

}  // namespace plughost::sources::noise

#pragma GCC diagnostic pop
#pragma GCC pop_options
