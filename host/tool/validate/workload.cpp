#include "workload.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "check.h"

namespace plughost::validate {
namespace {

uint64_t splitmix(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint32_t rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Written through the bits so that a signalling NaN stays signalling: an i386
// float return would pass through the x87 stack and quieten it.
void setBits(float& target, uint32_t bits) { std::memcpy(&target, &bits, sizeof bits); }

const uint32_t kExtremes[] = {
    0x7FC00000u,  // quiet NaN
    0xFFC00000u,  // negative quiet NaN
    0x7FC12345u,  // NaN with a payload
    0x7F800001u,  // signalling NaN
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x00000001u,  // smallest denormal
    0x80000001u,  // smallest negative denormal
    0x000116C2u,  // 1e-40
    0x807FFFFFu,  // largest negative denormal
    0x7F7FFFFFu,  // FLT_MAX
    0xFF7FFFFFu,  // -FLT_MAX
    0x80000000u,  // -0
    0x00800000u,  // FLT_MIN
};

}  // namespace

Rng::Rng(uint64_t seed) {
    uint64_t state = seed;
    const uint64_t a = splitmix(state), b = splitmix(state);
    s[0] = static_cast<uint32_t>(a);
    s[1] = static_cast<uint32_t>(a >> 32);
    s[2] = static_cast<uint32_t>(b);
    s[3] = static_cast<uint32_t>(b >> 32) | 1u;
}

uint32_t Rng::next() {
    const uint32_t result = rotl(s[1] * 5, 7) * 9;
    const uint32_t t = s[1] << 9;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 11);
    return result;
}

int32_t Rng::range(int32_t low, int32_t high) {
    const auto span = static_cast<uint64_t>(static_cast<int64_t>(high) - low + 1);
    return static_cast<int32_t>(low + static_cast<int64_t>(next() % span));
}

float Rng::uniform(float low, float high) {
    const float unit = static_cast<float>(next() >> 8) * (1.0f / 16777216.0f);
    return low + (high - low) * unit;
}

bool Rng::chance(double probability) { return (next() >> 8) < probability * 16777216.0; }

Stream makeStream(uint64_t seed, size_t inputCount, int32_t frames, bool extremes) {
    Stream stream;
    stream.frames = frames;
    for (size_t k = 0; k < inputCount; ++k) {
        Rng rng(seed * 31 + k + 1);
        std::vector<float> samples(static_cast<size_t>(frames));
        int32_t i = 0;
        while (i < frames) {
            const int32_t length = std::min(rng.range(1, 400), frames - i);
            const int32_t kind = rng.range(0, 9);
            if (kind < 5) {
                for (int32_t j = 0; j < length; ++j) samples[i + j] = rng.uniform(-1.0f, 1.0f);
            } else if (kind < 8) {
                static const float kSteady[] = {0.0f, 1.0f, -1.0f, 0.5f, 0.333f, -0.333f};
                const float value = rng.chance(0.5) ? rng.uniform(-1.0f, 1.0f) : kSteady[rng.range(0, 5)];
                for (int32_t j = 0; j < length; ++j) samples[i + j] = value;
            } else {
                // A square wave between two values, so that edges come in runs.
                const float low = rng.uniform(-1.0f, 0.3f), high = rng.uniform(0.3f, 1.0f);
                const int32_t half = rng.range(1, 20);
                for (int32_t j = 0; j < length; ++j) samples[i + j] = (j / half) % 2 ? high : low;
            }
            if (extremes && rng.chance(0.2)) {
                const uint32_t bits = kExtremes[rng.range(0, static_cast<int32_t>(std::size(kExtremes)) - 1)];
                for (int32_t j = 0; j < length; ++j) setBits(samples[i + j], bits);
            }
            i += length;
        }
        if (extremes) {
            for (int32_t j = 0; j < frames; ++j)
                if (rng.chance(0.05)) setBits(samples[j], kExtremes[rng.range(0, static_cast<int32_t>(std::size(kExtremes)) - 1)]);
        }
        stream.inputs.push_back(std::move(samples));
    }
    return stream;
}

Plan fixedPlan(int32_t frames, int32_t size, int32_t offset) {
    Plan plan;
    for (int32_t position = 0; position < frames; position += size)
        plan.push_back({offset, std::min(size, frames - position)});
    return plan;
}

Plan randomPlan(Rng& rng, int32_t frames, int32_t maxSize, int32_t maxOffset) {
    Plan plan;
    int32_t position = 0;
    while (position < frames) {
        // Mostly short and middling blocks, some up to maxSize.
        const int32_t pick = rng.range(0, 9);
        const int32_t ceiling = pick < 3 ? 16 : pick < 7 ? 512 : maxSize;
        int32_t size = rng.range(1, std::max(1, std::min(ceiling, maxSize)));
        size = std::min(size, frames - position);
        const int32_t offset = rng.chance(0.3) ? 0 : rng.range(0, maxOffset);
        plan.push_back({offset, size});
        position += size;
    }
    return plan;
}

std::string planName(const Plan& plan) {
    if (plan.empty()) return "no blocks";
    bool same = true;
    for (size_t i = 0; i + 1 < plan.size(); ++i)
        same = same && plan[i].frames == plan[0].frames && plan[i].offset == plan[0].offset;
    if (plan.size() == 1) return format("one block of %d", plan[0].frames);
    if (same && plan.back().offset == plan[0].offset)
        return plan[0].offset ? format("blocks of %d at offset %d", plan[0].frames, plan[0].offset)
                              : format("blocks of %d", plan[0].frames);
    return format("%zu random blocks with random offsets", plan.size());
}

}  // namespace plughost::validate
