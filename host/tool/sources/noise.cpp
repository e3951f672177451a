#include "sources/noise.h"

#include "plughost/test_kit.h"
#include "sources/noise_kernels.h"

namespace plughost::sources::noise {

// The rule as the source first computed it, one sample at a time: the
// reference every kernel is held to, and the fallback.
namespace {
inline float valueOf(uint32_t bits, Range range) {
    const double unit = static_cast<double>(static_cast<int32_t>(bits)) * (1.0 / 16777216.0);  // [0, 1), 24 bits
    return static_cast<float>(range.min + range.span * unit);
}
}  // namespace

// The 24 bits go to double as a 32-bit integer: one SSE2 conversion, where
// from 64 bits a 32-bit build goes through x87 memory.
void renderScalar(uint64_t counter, Range range, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i, counter += kit::kGoldenGamma)
        out[i] = valueOf(static_cast<uint32_t>(kit::mix64(counter) >> 40), range);
}

void scaleScalar(const uint32_t* bits, Range range, float* out, int32_t n) {
    for (int32_t i = 0; i < n; ++i) out[i] = valueOf(bits[i], range);
}

namespace {
struct KernelEntry {
    const char* name;
    RenderKernel render;
    ScaleKernel scale;
};
// In the order of Kernel.
constexpr KernelEntry kEntries[] = {
    {"scalar", renderScalar, scaleScalar},
    {"sse2", renderSse2, scaleSse2},
    {"avx2", renderAvx2, scaleAvx2},
    {"avx512", renderAvx512, scaleAvx512},
};
static_assert(sizeof kEntries / sizeof kEntries[0] == sizeof kKernels / sizeof kKernels[0]);

const KernelEntry& entryOf(Kernel kernel) { return kEntries[static_cast<int32_t>(kernel)]; }
}  // namespace

const char* kernelName(Kernel kernel) { return entryOf(kernel).name; }
RenderKernel renderer(Kernel kernel) { return entryOf(kernel).render; }
ScaleKernel scaler(Kernel kernel) { return entryOf(kernel).scale; }

// __builtin_cpu_supports reports AVX and AVX-512 only where the system also
// saves their registers (XCR0), so a kernel it allows does not fault.
bool runsHere(Kernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
    case Kernel::Scalar: return true;
    case Kernel::Sse2: return __builtin_cpu_supports("sse2");
    case Kernel::Avx2: return __builtin_cpu_supports("avx2");
    case Kernel::Avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512vl");
    }
    return false;
}

Kernel fastest() {
    static const Kernel chosen = [] {
        Kernel best = Kernel::Scalar;
        for (const Kernel kernel : kKernels)
            if (runsHere(kernel)) best = kernel;
        return best;
    }();
    return chosen;
}

}  // namespace plughost::sources::noise
