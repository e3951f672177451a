// The noise source's kernels side by side: ns per sample of each kernel that
// runs here, against the scalar rule (the loop the source ran before it had
// kernels), at a few call lengths, in one process.
//   noise_bench [ROUNDS]   (default 21)
// A round times every kernel once at every length, in an order that turns
// from round to round, each rendering 2^20 samples in calls of that length
// into one buffer (in cache, as a patch's block buffers are), the counter
// moving on as a run's does. Times are the thread's CPU time, so that a
// round the scheduler interrupts loses less. Per kernel and length: the
// median over the rounds of ns per sample, and the median of the rounds'
// ratios to the scalar rule's time in the same round.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sources/noise.h"

using namespace plughost::sources;

namespace {

constexpr int32_t kSamplesPerTiming = 1 << 20;

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// ns per sample of one kernel rendering kSamplesPerTiming samples in calls of `length`.
double timeKernel(noise::RenderKernel render, int32_t length, std::vector<float>& buffer, uint64_t& counter) {
    const noise::Range range = noise::rangeOf(0.0f, 1.0f);
    const int32_t calls = kSamplesPerTiming / length;
    const double start = threadSeconds();
    for (int32_t call = 0; call < calls; ++call) {
        render(counter, range, buffer.data(), length);
        counter += static_cast<uint64_t>(length) * 0x9E3779B97F4A7C15ull;
    }
    const double seconds = threadSeconds() - start;
    // Keeps the last call's samples observable, so that no call is dropped.
    if (buffer[0] < 0.0f) std::puts("");
    return seconds * 1e9 / (static_cast<double>(calls) * length);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    if (rounds < 1) {
        std::fprintf(stderr, "noise_bench: ROUNDS must be a whole number above 0\n");
        return 2;
    }
    std::vector<noise::Kernel> kernels;
    for (const noise::Kernel kernel : noise::kKernels)
        if (noise::runsHere(kernel)) kernels.push_back(kernel);
    const int32_t lengths[] = {8, 64, 1024};
    constexpr size_t kLengths = sizeof lengths / sizeof lengths[0];

    // times[length][kernel][round]
    std::vector<std::vector<std::vector<double>>> times(kLengths, std::vector<std::vector<double>>(kernels.size()));
    std::vector<float> buffer(1024);
    uint64_t counter = 1;
    for (int round = 0; round < rounds; ++round)
        for (size_t l = 0; l < kLengths; ++l)
            for (size_t k = 0; k < kernels.size(); ++k) {
                const size_t turned = (k + static_cast<size_t>(round)) % kernels.size();
                times[l][turned].push_back(
                    timeKernel(noise::renderer(kernels[turned]), lengths[l], buffer, counter));
            }

    std::printf("noise kernels, %d rounds; chosen here: %s\n\n", rounds, noise::kernelName(noise::fastest()));
    std::printf("| samples a call | kernel | ns per sample | scalar / kernel |\n|---|---|---|---|\n");
    for (size_t l = 0; l < kLengths; ++l)
        for (size_t k = 0; k < kernels.size(); ++k) {
            std::vector<double> ratios;
            for (int round = 0; round < rounds; ++round)
                ratios.push_back(times[l][0][static_cast<size_t>(round)] / times[l][k][static_cast<size_t>(round)]);
            std::printf("| %d | %s | %.3f | %.2f |\n", lengths[l], noise::kernelName(kernels[k]), median(times[l][k]),
                        median(ratios));
        }
    return 0;
}
