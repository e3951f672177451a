/*
 * Test helpers. A seeded xoshiro-style generator gives bounded integers, floats in a range and
 * chances. edgeSignal builds signals from runs of special and ordinary float bit patterns.
 * GuardedBuffer surrounds a float buffer with guard words filled with a tag. Each write through
 * GuardedBuffer goes to both words and a twin array, wanted, so a word that differs between the
 * two was changed by other code; firstChange finds the first such word outside a given range.
 */
#include "plughost/test_kit.h"

#include <algorithm>
#include <cstring>

#include "plughost/float_bits.h"

namespace plughost::kit {
namespace {

// Only used here with k of 7 and 11.
uint32_t rotl(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

Random::Random(uint64_t seed) {
    // The first two outputs of splitmix64 from the seed; xoshiro's state must not be all zero.
    const uint64_t a = mix64(seed + kGoldenGamma), b = mix64(seed + 2 * kGoldenGamma);
    s[0] = static_cast<uint32_t>(a);
    s[1] = static_cast<uint32_t>(a >> 32);
    s[2] = static_cast<uint32_t>(b);
    // Setting the low bit keeps s[3], and so the whole state, non-zero for any seed.
    s[3] = static_cast<uint32_t>(b >> 32) | 1u;
}

uint32_t Random::next() {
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

uint32_t Random::below(uint32_t n) { return next() % n; }

int32_t Random::range(int32_t low, int32_t high) {
    // Computed in 64 bits so the full int32 range fits. Example: low -2 and high 3 give span 6 and
    // results -2 through 3.
    const auto span = static_cast<uint64_t>(static_cast<int64_t>(high) - low + 1);
    return static_cast<int32_t>(low + static_cast<int64_t>(next() % span));
}

float Random::uniform(float low, float high) {
    // The top 24 bits scaled by 2^-24 give a value in [0, 1) that a float holds exactly.
    const float unit = static_cast<float>(next() >> 8) * (1.0f / 16777216.0f);
    return low + (high - low) * unit;
}

// Compares the same 24 bits with probability scaled by 2^24. Example: 0.25 is true for values
// below 4194304.
bool Random::chance(double probability) { return (next() >> 8) < probability * 16777216.0; }

uint32_t anySpecial(Random& random) { return kSpecials[random.below(kSpecialCount)]; }

std::vector<uint32_t> edgeSignal(Random& random, size_t n) {
    std::vector<uint32_t> samples;
    samples.reserve(n);
    uint32_t beforeLast = kSpecials[0], last = kSpecials[0];
    while (samples.size() < n) {
        uint32_t value = random.chance(0.5) ? anySpecial(random) : bitsOf(random.uniform(-0.2f, 0.9f));
        // One value in four repeats the one before last, giving A B A patterns.
        if (random.chance(0.25)) value = beforeLast;
        beforeLast = last;
        last = value;
        // Runs are 1 to 24 samples long, or 1 to 400 one time in five. The last run is cut short
        // so the signal holds exactly n samples.
        const size_t run = 1 + random.below(random.chance(0.2) ? 400 : 24);
        samples.insert(samples.end(), std::min(run, n - samples.size()), value);
    }
    return samples;
}

GuardedBuffer::GuardedBuffer(int32_t size, int32_t misalignment)
    : count(size),
      misalignment(misalignment),
      // Three spare words, to move sample 0 to the alignment asked for.
      words(static_cast<size_t>(size + 2 * kGuardWords + 3), kTag),
      wanted(words) {
    const auto address = reinterpret_cast<uintptr_t>(words.data() + kGuardWords);
    // Picks the word index of sample 0 so that its address modulo 16 is 4 times misalignment.
    // Example: address % 16 = 8 and misalignment 1 give (16 + 4 - 8) % 16 / 4 = 3 words, which
    // puts sample 0 at 8 + 12 = 20, or 4 modulo 16.
    first = kGuardWords + (16 + 4 * static_cast<uintptr_t>(misalignment) - address % 16) % 16 / 4;
}

GuardedBuffer::GuardedBuffer(const GuardedBuffer& other) : GuardedBuffer(other.count, other.misalignment) {
    const size_t n = static_cast<size_t>(count + 2 * kGuardWords);
    // Copies by sample index rather than whole vectors, since this object's alignment shift may
    // differ from the source's.
    std::copy_n(&other.words[other.slot(-kGuardWords)], n, &words[slot(-kGuardWords)]);
    std::copy_n(&other.wanted[other.slot(-kGuardWords)], n, &wanted[slot(-kGuardWords)]);
}

GuardedBuffer& GuardedBuffer::operator=(const GuardedBuffer& other) { return *this = GuardedBuffer(other); }

void GuardedBuffer::write(int32_t index, uint32_t bits) {
    words[slot(index)] = bits;
    wanted[slot(index)] = bits;
}

void GuardedBuffer::write(int32_t index, const float* from, int32_t n) {
    std::memcpy(&words[slot(index)], from, static_cast<size_t>(n) * sizeof(float));
    std::memcpy(&wanted[slot(index)], from, static_cast<size_t>(n) * sizeof(float));
}

void GuardedBuffer::retag() {
    // Resets both arrays to kTag, so earlier writes are no longer expected.
    std::fill(words.begin(), words.end(), kTag);
    std::fill(wanted.begin(), wanted.end(), kTag);
}

std::optional<GuardedBuffer::Change> GuardedBuffer::firstChange(int32_t from, int32_t to) const {
    // Clamps the range to the guards and compares it with one memcmp, walking it word by word only
    // when something differs.
    const auto differs = [&](int32_t first, int32_t last) -> std::optional<Change> {
        first = std::max(first, -kGuardWords);
        last = std::min(last, count + kGuardWords);
        if (first >= last ||
            std::memcmp(&words[slot(first)], &wanted[slot(first)], static_cast<size_t>(last - first) * 4) == 0)
            return std::nullopt;
        for (int32_t i = first; i < last; ++i)
            if (word(i) != expected(i)) return Change{i, word(i), expected(i)};
        return std::nullopt;
    };
    // An empty range allows no change, so both guards and every sample are checked.
    if (from >= to) return differs(-kGuardWords, count + kGuardWords);
    if (auto before = differs(-kGuardWords, from)) return before;
    return differs(to, count + kGuardWords);
}

}  // namespace plughost::kit
