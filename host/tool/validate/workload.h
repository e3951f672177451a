// What the battery feeds instances: seeded input streams (with the extreme
// values a module must survive) and block plans, the same for a seed on every target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plughost/test_kit.h"

namespace plughost::validate {

// One input stream per input pin, all of the same length.
struct Stream {
    int32_t frames = 0;
    std::vector<std::vector<float>> inputs;
};
// Seeded noise in [-1, 1] mixed with steady stretches; with extremes set, the
// kit's special values (NaNs, infinities, denormals, the largest magnitudes,
// the thresholds) are scattered through it.
Stream makeStream(uint64_t seed, size_t inputCount, int32_t frames, bool extremes = false);

struct Block {
    int32_t offset;
    int32_t frames;
};
using Plan = std::vector<Block>;
Plan fixedPlan(int32_t frames, int32_t size, int32_t offset = 0);
Plan randomPlan(kit::Random& rng, int32_t frames, int32_t maxSize = 4096, int32_t maxOffset = 255);
std::string planName(const Plan& plan);

}  // namespace plughost::validate
