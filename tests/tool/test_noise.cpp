// The noise kernels against the scalar rule, bit for bit: each kernel this
// processor runs, over a table of seeds, ranges, first frames, lengths and
// misalignments, and its value stage over all 2^24 values, per range.
#include <doctest/doctest.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "plughost/test_kit.h"
#include "sources/noise.h"

using namespace plughost;
using namespace plughost::sources;

namespace {

float fromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct NamedRange {
    const char* what;
    float min, max;
};
// Ranges whose values the transform could round otherwise: each kernel's
// value stage is checked over all 2^24 values in each.
const NamedRange kRanges[] = {
    {"-1..1, the default", -1.0f, 1.0f},
    {"negative", -5.0f, -3.0f},
    {"the whole float range", -FLT_MAX, FLT_MAX},
    {"denormals of both signs up to FLT_MIN", fromBits(0x807FFFFFu), FLT_MIN},
    // Found by search: 5 of its 2^24 values (the bits 16777033, 16777145,
    // 16777169, 16777197 and 16777210) come out one float higher when the
    // multiply and the add are fused; most ranges have none.
    {"one where a fused multiply-add rounds otherwise", fromBits(0xBF239E86u), fromBits(0x2C913FAFu)},
    // Found by search: a span of 30 significant bits, one more than keeps
    // every product with 24 bits exact; fused, the bits 12728349 come out
    // one float higher.
    {"one whose span has one bit too many to fuse", fromBits(0xBC4033B5u), fromBits(0x3F25E85Au)},
};
// A span of 0 gives min + 0 whatever the bits: one value, checked in runs.
const NamedRange kSpanZero[] = {
    {"min equal to max", 0.333f, 0.333f},
    {"-0..-0, whose sum is +0", -0.0f, -0.0f},
};

std::string nameOf(noise::Kernel kernel) { return noise::kernelName(kernel); }

std::string hex(uint32_t word) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", word);
    return text;
}

std::string shown(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text + (" (" + hex(bits) + ")");
}

// The kernels other than the reference that run on this processor.
std::vector<noise::Kernel> vectorKernelsHere() {
    std::vector<noise::Kernel> kernels;
    for (const noise::Kernel kernel : noise::kKernels)
        if (kernel != noise::Kernel::Scalar && noise::runsHere(kernel)) kernels.push_back(kernel);
    return kernels;
}

}  // namespace

TEST_CASE("the noise source takes the widest kernel this processor runs") {
    std::string here;
    for (const noise::Kernel kernel : noise::kKernels)
        if (noise::runsHere(kernel)) here += " " + nameOf(kernel);
    MESSAGE("noise kernels that run here:" << here << "; chosen: " << nameOf(noise::fastest()));
    // SSE2 is the floor both builds assume.
    CHECK(noise::runsHere(noise::Kernel::Scalar));
    CHECK(noise::runsHere(noise::Kernel::Sse2));
    noise::Kernel widest = noise::Kernel::Scalar;
    for (const noise::Kernel kernel : noise::kKernels)
        if (noise::runsHere(kernel)) widest = kernel;
    CHECK(noise::fastest() == widest);
}

TEST_CASE("each noise kernel writes the scalar rule's bits and nothing beside them") {
    const uint64_t seeds[] = {0, 7, 0xFFFFFFFFFFFFFFFFull};
    // Frame 2^32 - 3 carries into the frame's high word within the run; near
    // 2^40 is where a run of days at 48 kHz ends. The counter's own low word
    // carries at about every other sample whatever the frame.
    const int64_t firsts[] = {0, 1, (int64_t{1} << 32) - 3, (int64_t{1} << 40) - 5, (int64_t{1} << 40) + 12345};
    // Around each kernel's steps of 4 and 8, and long runs.
    const int32_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 1000, 4099};
    std::vector<NamedRange> ranges(std::begin(kRanges), std::end(kRanges));
    ranges.insert(ranges.end(), std::begin(kSpanZero), std::end(kSpanZero));
    for (const noise::Kernel kernel : vectorKernelsHere()) {
        const noise::RenderKernel render = noise::renderer(kernel);
        int32_t failures = 0;
        for (const NamedRange& named : ranges)
            for (const uint64_t seed : seeds)
                for (const int64_t first : firsts)
                    for (const int32_t n : lengths)
                        for (int32_t misalignment = 0; misalignment < 4 && failures < 10; ++misalignment) {
                            const noise::Range range = noise::rangeOf(named.min, named.max);
                            const uint64_t counter = noise::counterAt(seed, first);
                            std::vector<float> expected(static_cast<size_t>(n));
                            noise::renderer(noise::Kernel::Scalar)(counter, range, expected.data(), n);
                            kit::GuardedBuffer buffer(n, misalignment);
                            for (int32_t i = 0; i < n; ++i) {
                                uint32_t bits;
                                std::memcpy(&bits, &expected[static_cast<size_t>(i)], sizeof bits);
                                buffer.expect(i, bits);
                            }
                            render(counter, range, buffer.samples(), n);
                            if (const auto change = buffer.firstChange()) {
                                ++failures;
                                FAIL_CHECK(nameOf(kernel)
                                           << ": range " << std::string(named.what) << ", seed " << seed << ", first frame "
                                           << first << ", " << n << " samples " << misalignment
                                           << " floats past 16 bytes: word " << change->index << " is "
                                           << hex(change->found) << ", not " << hex(change->expected));
                            }
                        }
    }
}

TEST_CASE("each noise kernel's value stage gives the scalar rule's bits for all 2^24 values") {
    // In pieces that end off every kernel's step, so that each piece's last
    // values go through the kernels' partial steps as well.
    constexpr int32_t kPiece = (1 << 16) - 3;
    constexpr size_t kRangeCount = sizeof kRanges / sizeof kRanges[0];
    std::vector<uint32_t> bits(kPiece);
    std::vector<float> expected(kPiece), got(kPiece);
    const auto kernels = vectorKernelsHere();
    std::vector<bool> failed(kRangeCount * kernels.size());
    for (int32_t start = 0; start < (1 << 24); start += kPiece) {
        const int32_t n = std::min(kPiece, (1 << 24) - start);
        for (int32_t i = 0; i < n; ++i) bits[static_cast<size_t>(i)] = static_cast<uint32_t>(start + i);
        for (size_t r = 0; r < kRangeCount; ++r) {
            const noise::Range range = noise::rangeOf(kRanges[r].min, kRanges[r].max);
            noise::scaler(noise::Kernel::Scalar)(bits.data(), range, expected.data(), n);
            for (size_t k = 0; k < kernels.size(); ++k) {
                if (failed[r * kernels.size() + k]) continue;
                noise::scaler(kernels[k])(bits.data(), range, got.data(), n);
                if (std::memcmp(expected.data(), got.data(), static_cast<size_t>(n) * sizeof(float)) == 0) continue;
                failed[r * kernels.size() + k] = true;
                size_t at = 0;
                while (std::memcmp(&expected[at], &got[at], sizeof(float)) == 0) ++at;
                FAIL_CHECK(nameOf(kernels[k]) << ": range " << std::string(kRanges[r].what) << ", value "
                                              << start + static_cast<int32_t>(at) << ": " << shown(got[at])
                                              << ", not " << shown(expected[at]));
            }
        }
    }
}
