/*
 * Builds the inputs a validation run feeds to a plugin, and the ways it cuts them into blocks.
 * makeStream fills each input with runs of noise, steady values or square waves, and can add
 * special values. fixedPlan and randomPlan split a frame count into blocks, each with its own
 * offset. planName turns a plan into a short phrase for reports.
 */
#include "workload.h"

#include <algorithm>

#include "check.h"
#include "plughost/float_bits.h"

namespace plughost::validate {

Stream makeStream(uint64_t seed, size_t inputCount, int32_t frames, bool extremes) {
    Stream stream;
    stream.frames = frames;
    for (size_t k = 0; k < inputCount; ++k) {
        // Each input gets its own generator seeded from the run seed and its index, so input k is
        // the same whatever inputCount is.
        kit::Random rng(seed * 31 + k + 1);
        std::vector<float> samples(static_cast<size_t>(frames));
        int32_t i = 0;
        while (i < frames) {
            // The run length is clipped to the frames left: with 150 left and 400 drawn, the run
            // is 150.
            const int32_t length = std::min(rng.range(1, 400), frames - i);
            // Kinds below 5 give noise, 5 to 7 a steady value, the rest a square wave.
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
                // With half 3, samples 0 to 2 are low, 3 to 5 high, and so on.
                for (int32_t j = 0; j < length; ++j) samples[i + j] = (j / half) % 2 ? high : low;
            }
            // About one run in five is overwritten whole by one special value.
            if (extremes && rng.chance(0.2)) {
                const float special = floatOf(kit::anySpecial(rng));
                std::fill(samples.begin() + i, samples.begin() + i + length, special);
            }
            i += length;
        }
        // Then, separately, each sample has a 0.05 chance of becoming a special value.
        if (extremes) {
            for (int32_t j = 0; j < frames; ++j)
                if (rng.chance(0.05)) samples[j] = floatOf(kit::anySpecial(rng));
        }
        stream.inputs.push_back(std::move(samples));
    }
    return stream;
}

Plan fixedPlan(int32_t frames, int32_t size, int32_t offset) {
    Plan plan;
    // The last block holds what is left: 1000 frames in blocks of 256 gives 256, 256, 256 and 232.
    for (int32_t position = 0; position < frames; position += size)
        plan.push_back({offset, std::min(size, frames - position)});
    return plan;
}

Plan randomPlan(kit::Random& rng, int32_t frames, int32_t maxSize, int32_t maxOffset) {
    Plan plan;
    int32_t position = 0;
    while (position < frames) {
        // Mostly short and middling blocks, some up to maxSize.
        const int32_t pick = rng.range(0, 9);
        // Picks 0 to 2 cap the block at 16 frames, picks 3 to 6 at 512, and the rest at maxSize.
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
    // The last block is left out here because it may be shorter. Only its offset is checked below.
    for (size_t i = 0; i + 1 < plan.size(); ++i)
        same = same && plan[i].frames == plan[0].frames && plan[i].offset == plan[0].offset;
    if (plan.size() == 1) return format("one block of %d", plan[0].frames);
    if (same && plan.back().offset == plan[0].offset)
        return plan[0].offset ? format("blocks of %d at offset %d", plan[0].frames, plan[0].offset)
                              : format("blocks of %d", plan[0].frames);
    return format("%zu random blocks with random offsets", plan.size());
}

}  // namespace plughost::validate
