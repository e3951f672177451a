// What every test of a module draws on, `plughost validate` included: one
// seeded random generator, one table of the sample values where float rules
// have their edges, and one guarded buffer that finds a word written where it
// should not be. Only integer arithmetic and bit patterns decide what comes
// out, so a seed gives the same numbers on every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace plughost::kit {

// splitmix64's increment and its output function. Output n of a splitmix64
// stream that starts at s is mix64(s + (n + 1) * kGoldenGamma), so a frame-indexed
// source can compute any sample directly. Inline, as a noise source runs it
// per sample.
inline constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;
inline uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// xoshiro128** seeded through splitmix64.
class Random {
public:
    explicit Random(uint64_t seed);
    uint32_t next();
    uint32_t below(uint32_t n);                // [0, n); n > 0
    int32_t range(int32_t low, int32_t high);  // [low, high]
    // From low up to high, in steps of 2^-24 of the span. Returned by value,
    // which on i386 passes through x87: harmless for the finite values this
    // gives, never for a signalling NaN (specials travel as bits).
    float uniform(float low, float high);
    bool chance(double probability);

private:
    uint32_t s[4];
};

// Sample values where the rules of a module or of float arithmetic have their
// edges, as bits so that NaN payloads and signalling NaNs reach a buffer as
// they are. The fuzz seed programs name entries by position: add new ones at
// the end.
inline constexpr uint32_t kSpecials[] = {
    0x3EAA7EFAu,  // 0.333, the fixed threshold
    0x3EAA7EFBu,  // the float above it
    0x3EAA7EF9u,  // the float below it
    0x3EDDB22Du,  // 0.433, the threshold plus 0.1
    0x3DCCCCCDu,  // 0.1
    0x3E4CCCCDu,  // 0.2
    0x3E99999Au,  // 0.3
    0x3F000000u,  // 0.5
    0x3F333333u,  // 0.7
    0x3F800000u,  // 1
    0xBF800000u,  // -1
    0x00000000u,  // +0
    0x80000000u,  // -0
    0x7F800000u,  // +inf
    0xFF800000u,  // -inf
    0x7FC00000u,  // quiet NaN
    0x7FC00123u,  // quiet NaN with a payload
    0xFFC00000u,  // negative quiet NaN
    0x7F800001u,  // signalling NaN
    0x00000001u,  // smallest denormal
    0x80000001u,  // smallest negative denormal
    0x007FFFFFu,  // largest denormal
    0x00800000u,  // FLT_MIN, the smallest normal
    0x7F7FFFFFu,  // FLT_MAX
    0xFF7FFFFFu,  // -FLT_MAX
    0xFFC00123u,  // negative quiet NaN with a payload
    0xFF800001u,  // negative signalling NaN
    0x7FBFFFFFu,  // signalling NaN with the largest payload
    0x000116C2u,  // 1e-40, a denormal in the middle of the range
    0x807FFFFFu,  // largest negative denormal
    0x80800000u,  // -FLT_MIN
};
inline constexpr size_t kSpecialCount = sizeof kSpecials / sizeof kSpecials[0];
uint32_t anySpecial(Random& random);

// n samples, as bits: held runs of special values and of plain ones in
// [-0.2, 0.9], now and then back to the value before last (a dip or spike
// inside a held run); mostly short runs, now and then one long enough for
// several SIMD steps.
std::vector<uint32_t> edgeSignal(Random& random, size_t n);

// The word in every guard zone and wherever a module is yet to write: a
// signalling NaN, which no arithmetic produces and no table or signal here holds.
inline constexpr uint32_t kTag = 0x7FA5A5A5u;
inline constexpr int32_t kGuardWords = 64;

// A host buffer of `size` samples with kGuardWords of tag on each side, and
// beside it what every word must hold: the tag, what the host wrote, and what
// a test expects the module to write. Indexes are of samples, so the guard
// zones are [-kGuardWords, 0) and [size, size + kGuardWords). Sample 0 sits
// `misalignment` floats (0 to 3) past a 16-byte boundary, copies included, so
// that SIMD loops can be made to meet each alignment.
class GuardedBuffer {
public:
    explicit GuardedBuffer(int32_t size, int32_t misalignment = 0);
    GuardedBuffer(const GuardedBuffer& other);
    GuardedBuffer& operator=(const GuardedBuffer& other);
    GuardedBuffer(GuardedBuffer&&) = default;
    GuardedBuffer& operator=(GuardedBuffer&&) = default;

    float* samples() { return reinterpret_cast<float*>(&words[slot(0)]); }
    int32_t size() const { return count; }
    uint32_t word(int32_t index) const { return words[slot(index)]; }
    uint32_t expected(int32_t index) const { return wanted[slot(index)]; }
    // The host writes: the word and what it must hold from now on.
    void write(int32_t index, uint32_t bits);
    void write(int32_t index, const float* from, int32_t n);
    // What the module is to write there.
    void expect(int32_t index, uint32_t bits) { wanted[slot(index)] = bits; }
    // Every word, guard zones included, holds and must hold the tag again.
    void retag();
    // What every word holds now is what it must hold: after a change is
    // reported, so that it is not reported again.
    void accept() { wanted = words; }

    struct Change {
        int32_t index;
        uint32_t found;
        uint32_t expected;
    };
    // The first word, from the lowest index on, that differs from what it
    // must hold; words in [from, to) are left out (a block a test checks itself).
    std::optional<Change> firstChange(int32_t from = 0, int32_t to = 0) const;

private:
    size_t slot(int32_t index) const { return static_cast<size_t>(static_cast<int32_t>(first) + index); }
    int32_t count;
    int32_t misalignment;
    size_t first;  // where sample 0 sits in both vectors
    std::vector<uint32_t> words;
    std::vector<uint32_t> wanted;
};

}  // namespace plughost::kit
