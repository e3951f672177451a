// What the battery feeds instances: seeded input streams (with the extreme
// values a module must survive) and block plans, the same for a seed on every target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plughost::validate {

// xoshiro128** seeded through splitmix64: the same seed gives the same run on every target.
class Rng {
public:
    explicit Rng(uint64_t seed);
    uint32_t next();
    int32_t range(int32_t low, int32_t high);  // inclusive
    float uniform(float low, float high);
    bool chance(double probability);

private:
    uint32_t s[4];
};


// One input stream per input pin, all of the same length.
struct Stream {
    int32_t frames = 0;
    std::vector<std::vector<float>> inputs;
};
// Seeded noise in [-1, 1] mixed with steady stretches; with extremes set, NaN,
// infinities, denormals and the largest magnitudes are scattered through it.
Stream makeStream(uint64_t seed, size_t inputCount, int32_t frames, bool extremes = false);

struct Block {
    int32_t offset;
    int32_t frames;
};
using Plan = std::vector<Block>;
Plan fixedPlan(int32_t frames, int32_t size, int32_t offset = 0);
Plan randomPlan(Rng& rng, int32_t frames, int32_t maxSize = 4096, int32_t maxOffset = 255);
std::string planName(const Plan& plan);

}  // namespace plughost::validate
