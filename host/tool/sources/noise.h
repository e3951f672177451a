// The noise source's rule and the kernels that compute it. Sample n of noise
// with seed S in min..max is splitmix64's output for the counter
// S + (n + 1) * gamma, its top 24 bits scaled into min..max in double and
// rounded once to float. Every frame is computed from its own counter, so
// any split of a run into blocks, and any lane of a vector, gives the same
// samples. The scalar loop is the reference and the fallback; the SSE2, AVX2
// and AVX-512 kernels give the same bits and are used where the processor
// runs them.
#pragma once

#include <cstdint>

#include "plughost/test_kit.h"

namespace plughost::sources::noise {

enum class Kernel : int32_t { Scalar, Sse2, Avx2, Avx512 };
inline constexpr Kernel kKernels[] = {Kernel::Scalar, Kernel::Sse2, Kernel::Avx2, Kernel::Avx512};
const char* kernelName(Kernel kernel);
// Whether this processor, and the system's saving of its registers, runs the kernel.
bool runsHere(Kernel kernel);
// The widest kernel that runs here, found once.
Kernel fastest();

// The counter of a seed's sample at `frame` (wrapping, as splitmix64's does).
inline uint64_t counterAt(uint64_t seed, int64_t frame) {
    return seed + (static_cast<uint64_t>(frame) + 1) * kit::kGoldenGamma;
}

// min and the span max - min, in double: what scales 24 bits into the range.
struct Range {
    double min;
    double span;
};
inline Range rangeOf(float min, float max) { return {min, static_cast<double>(max) - min}; }

// Writes n samples (none when n <= 0), the first from `counter`, to out,
// which needs no alignment.
using RenderKernel = void (*)(uint64_t counter, Range range, float* out, int32_t n);
// The value stage alone: each of n values below 2^24 scaled into the range
// as the kernel scales the bits it keeps.
using ScaleKernel = void (*)(const uint32_t* bits, Range range, float* out, int32_t n);
// A kernel's two stages; call them only where the kernel runs here.
RenderKernel renderer(Kernel kernel);
ScaleKernel scaler(Kernel kernel);

}  // namespace plughost::sources::noise
