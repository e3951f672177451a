// The noise kernel for AVX2: four 64-bit lanes a register, compiled for AVX2
// in this file only and reached only where the processor has it.
#include <immintrin.h>

#include "sources/noise_kernels.h"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace plughost::sources::noise {
namespace avx2 {
namespace {

// As the SSE2 kernel: the low 64 bits of x * c from 32-bit products.
inline __m256i multiply(__m256i x, uint64_t c) {
    const __m256i low = _mm256_set1_epi64x(static_cast<int64_t>(c & 0xFFFFFFFFu));
    const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(c >> 32));
    const __m256i cross =
        _mm256_add_epi64(_mm256_mul_epu32(x, high), _mm256_mul_epu32(_mm256_srli_epi64(x, 32), low));
    return _mm256_add_epi64(_mm256_mul_epu32(x, low), _mm256_slli_epi64(cross, 32));
}

// The top 24 bits of splitmix64's output; its last xor-shift changes none.
inline __m256i bitsOf(__m256i z) {
    z = multiply(_mm256_xor_si256(z, _mm256_srli_epi64(z, 30)), kMix1);
    z = multiply(_mm256_xor_si256(z, _mm256_srli_epi64(z, 27)), kMix2);
    return _mm256_srli_epi64(z, 40);
}

// AVX2 has no fused multiply-add (that is FMA's), so nothing can fuse these.
inline __m128 valuesOf(__m256i bits, __m256d min, __m256d step) {
    const __m256d exact = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(bits, _mm256_set1_epi64x(kTwo52Bits))), _mm256_set1_pd(kTwo52));
    return _mm256_cvtpd_ps(_mm256_add_pd(min, _mm256_mul_pd(step, exact)));
}

}  // namespace
}  // namespace avx2

void renderAvx2(uint64_t counter, Range range, float* out, int32_t n) {
    using namespace avx2;
    const __m256d min = _mm256_set1_pd(range.min), step = _mm256_set1_pd(stepOf(range));
    const __m256i stride = _mm256_set1_epi64x(static_cast<int64_t>(counterAfter(0, 4)));
    __m256i lanes = _mm256_add_epi64(_mm256_broadcastq_epi64(counterLanes(counter)),
                                     _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneSteps.ahead)));
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        _mm_storeu_ps(out + i, valuesOf(bitsOf(lanes), min, step));
        lanes = _mm256_add_epi64(lanes, stride);
    }
    renderScalar(counterAfter(counter, i), range, out + i, n - i);
}

void scaleAvx2(const uint32_t* bits, Range range, float* out, int32_t n) {
    using namespace avx2;
    const __m256d min = _mm256_set1_pd(range.min), step = _mm256_set1_pd(stepOf(range));
    int32_t i = 0;
    for (; n - i >= 4; i += 4) {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bits + i));
        _mm_storeu_ps(out + i, valuesOf(_mm256_cvtepu32_epi64(four), min, step));
    }
    scaleScalar(bits + i, range, out + i, n - i);
}

}  // namespace plughost::sources::noise

#pragma GCC pop_options
