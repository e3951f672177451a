// Every instantiation of the sample loops against latchStep applied sample by
// sample, bit for bit: long random signals full of the values where the rules
// have their edges, cut into random blocks at every alignment, with outputs,
// guard zones and the carried state compared after every block.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "common/latch_kernel.h"
#include "plughost/float_bits.h"
#include "plughost/test_kit.h"

using latch::LatchCarry;
using latch::LatchPriority;

namespace {

using plughost::bitsOf;
using plughost::floatOf;
using plughost::kit::anySpecial;
using plughost::kit::GuardedBuffer;
using plughost::kit::kTag;
using plughost::kit::Random;

const uint32_t k0333 = bitsOf(0.333f);

// A threshold to run with: half the time the usual 0.333, else any special
// value (zeros, denormals, infinities, NaNs of every kind) or a plain one.
uint32_t anyThreshold(Random& random) {
    if (random.chance(0.5)) return k0333;
    return random.chance(0.7) ? anySpecial(random) : bitsOf(random.uniform(-0.3f, 0.8f));
}

// Stretches of held values: mostly short (dense edges, set and reset on the
// same sample), some long (whole steps without an edge).
std::vector<uint32_t> inputSignal(Random& random, size_t n) {
    std::vector<uint32_t> samples;
    while (samples.size() < n) {
        uint32_t value;
        if (random.chance(0.5))
            value = random.chance(1.0 / 3) ? anyThreshold(random) : anySpecial(random);
        else
            value = bitsOf(random.uniform(-0.5f, 1.2f));
        const uint32_t kind = random.below(10);
        const size_t hold = 1 + random.below(kind < 6 ? 3 : kind < 9 ? 40 : 300);
        samples.insert(samples.end(), hold, value);
    }
    samples.resize(n);
    return samples;
}

// A threshold held for long stretches with blips of one or two samples, so
// that blocks held but for one sample anywhere in them are common.
std::vector<uint32_t> thresholdSignal(Random& random, size_t n) {
    std::vector<uint32_t> samples;
    uint32_t held = k0333;
    while (samples.size() < n) {
        const uint32_t kind = random.below(8);
        if (kind == 0) held = anyThreshold(random);
        if (kind < 3) {
            samples.insert(samples.end(), 1 + random.below(2), anyThreshold(random));
        } else {
            samples.insert(samples.end(), 1 + random.below(kind < 5 ? 8 : 120), held);
        }
    }
    samples.resize(n);
    return samples;
}

// One sample buffer of the loops under test, `misalignment` floats past a
// 16-byte boundary, tagged and guarded.
class Buffer {
public:
    Buffer(int32_t n, int32_t misalignment) : buffer(n, misalignment) {}
    float* data() { return buffer.samples(); }
    void assign(const std::vector<uint32_t>& bits) {
        for (size_t i = 0; i < bits.size(); ++i) buffer.write(static_cast<int32_t>(i), bits[i]);
    }
    uint32_t at(int32_t i) const { return buffer.word(i); }
    // Whether a guard word around the samples changed.
    bool guardsIntact() const { return !buffer.firstChange(0, buffer.size()); }

private:
    GuardedBuffer buffer;
};

struct Io {
    const float* set;
    const float* reset;
    const float* threshold;  // element 0 holds the fixed threshold for the fixed loop
    float* out;
    float* negOut;
};

// The loop under test over [begin, begin + frames).
template <LatchPriority Priority, bool PerSample, bool Complementary>
void runKernel(const Io& io, int32_t begin, int32_t frames, LatchCarry& carry) {
    if constexpr (PerSample)
        latch::runVariableThreshold<Priority, Complementary>(io.set + begin, io.reset + begin, io.threshold + begin,
                                                             io.out + begin, Complementary ? io.negOut + begin : nullptr,
                                                             frames, carry);
    else
        latch::runFixedThreshold<Priority>(io.set + begin, io.reset + begin, io.threshold[0], io.out + begin, frames,
                                           carry);
}

// The scalar rule, one sample at a time.
template <LatchPriority Priority, bool PerSample, bool Complementary>
void runReference(const Io& io, int32_t begin, int32_t frames, LatchCarry& carry) {
    for (int32_t i = begin; i < begin + frames; ++i) {
        carry.outLevel = latch::latchStep<Priority>(io.set[i], io.reset[i], PerSample ? io.threshold[i] : io.threshold[0],
                                                    carry.previousSet, carry.previousReset, carry.outLevel);
        io.out[i] = carry.outLevel;
        if (Complementary) io.negOut[i] = latch::kHigh - carry.outLevel;
    }
}

using Runner = void (*)(const Io&, int32_t, int32_t, LatchCarry&);

struct KernelCase {
    const char* name;
    bool perSample;
    bool complementary;
    Runner kernel;
    Runner reference;
};

template <LatchPriority Priority, bool PerSample, bool Complementary>
constexpr KernelCase kernelCase(const char* name) {
    return {name, PerSample, Complementary, &runKernel<Priority, PerSample, Complementary>,
            &runReference<Priority, PerSample, Complementary>};
}

const KernelCase kKernelCases[] = {
    kernelCase<LatchPriority::ResetWins, false, false>("fixed, reset wins"),
    kernelCase<LatchPriority::SetWins, false, false>("fixed, set wins"),
    kernelCase<LatchPriority::ResetWins, true, false>("per-sample, reset wins"),
    kernelCase<LatchPriority::SetWins, true, false>("per-sample, set wins"),
    kernelCase<LatchPriority::ResetWins, true, true>("per-sample, reset wins, complementary"),
    kernelCase<LatchPriority::SetWins, true, true>("per-sample, set wins, complementary"),
};

std::string carryText(const LatchCarry& carry) {
    char text[80];
    std::snprintf(text, sizeof text, "{%08x, %08x, %08x}", static_cast<unsigned>(bitsOf(carry.previousSet)),
                  static_cast<unsigned>(bitsOf(carry.previousReset)), static_cast<unsigned>(bitsOf(carry.outLevel)));
    return text;
}

bool sameBits(const LatchCarry& a, const LatchCarry& b) {
    return bitsOf(a.previousSet) == bitsOf(b.previousSet) && bitsOf(a.previousReset) == bitsOf(b.previousReset) &&
           bitsOf(a.outLevel) == bitsOf(b.outLevel);
}

LatchCarry randomCarry(Random& random) {
    LatchCarry carry{};
    const uint32_t set = anySpecial(random);
    const uint32_t reset = anySpecial(random);
    std::memcpy(&carry.previousSet, &set, sizeof set);
    std::memcpy(&carry.previousReset, &reset, sizeof reset);
    carry.outLevel = random.chance(0.5) ? latch::kHigh : latch::kLow;
    return carry;
}

// Block lengths: every remainder of the 32- and 4-sample steps, and long blocks.
int32_t blockLength(Random& random) {
    const uint32_t kind = random.below(10);
    if (kind < 7) return random.range(0, 70);
    if (kind < 9) return random.range(71, 470);
    return random.range(471, 3470);
}

// Stretch lengths of a block a host splits at events: mostly a few frames,
// where a call runs sample by sample or a step or two of 4.
int32_t stretchLength(Random& random) {
    const uint32_t kind = random.below(10);
    if (kind < 6) return random.range(1, 8);
    if (kind < 9) return random.range(9, 40);
    return random.range(41, 70);
}

using LengthSource = int32_t (*)(Random&);

// The signals of one run, and the reference's outputs over them.
struct Signals {
    std::vector<uint32_t> set, reset, threshold;
};

Signals randomSignals(Random& random, size_t n, bool perSample) {
    Signals signals{inputSignal(random, n), inputSignal(random, n), {}};
    signals.threshold = perSample ? thresholdSignal(random, n) : std::vector<uint32_t>(n, anyThreshold(random));
    return signals;
}

// Where each buffer starts, in floats past a 16-byte boundary. Every buffer
// at its own (each pairing occurs across the rows), and rows where the inputs
// share one, so that a block that starts on a boundary has them all aligned.
struct Misalignments {
    int32_t set, reset, threshold, out, negOut;
};

const Misalignments kMisalignments[] = {
    {0, 1, 2, 3, 0}, {1, 2, 3, 0, 1}, {2, 3, 0, 1, 2}, {3, 0, 1, 2, 3},
    {0, 0, 0, 1, 2}, {3, 3, 3, 3, 3}, {1, 1, 2, 0, 1},
};

// Runs one case over one signal in blocks of random lengths and checks every block.
void checkAgainstReference(const KernelCase& test, uint32_t seed, const Misalignments& at, LengthSource length) {
    Random random(seed);
    const int32_t n = random.range(12000, 15999);
    const Signals signals = randomSignals(random, static_cast<size_t>(n), test.perSample);

    Buffer set(n, at.set), reset(n, at.reset), threshold(n, at.threshold);
    Buffer out(n, at.out), negOut(n, at.negOut), expectedOut(n, 0), expectedNegOut(n, 0);
    set.assign(signals.set);
    reset.assign(signals.reset);
    threshold.assign(signals.threshold);
    const Io io{set.data(), reset.data(), threshold.data(), out.data(), negOut.data()};
    const Io reference{set.data(), reset.data(), threshold.data(), expectedOut.data(), expectedNegOut.data()};

    LatchCarry carry = randomCarry(random);
    LatchCarry expectedCarry = carry;
    for (int32_t begin = 0; begin < n;) {
        const int32_t frames = std::min(length(random), n - begin);
        test.kernel(io, begin, frames, carry);
        test.reference(reference, begin, frames, expectedCarry);
        for (int32_t i = begin; i < begin + frames; ++i) {
            const bool outMatches = out.at(i) == expectedOut.at(i);
            const bool negMatches = !test.complementary || negOut.at(i) == expectedNegOut.at(i);
            if (!outMatches || !negMatches) {
                INFO("block at ", begin, " of ", frames, " frames, sample ", i, ": set ", set.at(i), " reset ",
                     reset.at(i), " threshold ", threshold.at(test.perSample ? i : 0), " out ", out.at(i),
                     " expected ", expectedOut.at(i), " negOut ", negOut.at(i), " expected ", expectedNegOut.at(i));
                REQUIRE(false);
            }
        }
        INFO("block at ", begin, " of ", frames, " frames: carry ", carryText(carry), " expected ",
             carryText(expectedCarry));
        REQUIRE(sameBits(carry, expectedCarry));
        // Nothing after the block is touched yet.
        if (begin + frames < n) REQUIRE(out.at(begin + frames) == kTag);
        if (test.complementary && begin + frames < n) REQUIRE(negOut.at(begin + frames) == kTag);
        begin += frames;
    }
    CHECK(out.guardsIntact());
    CHECK(negOut.guardsIntact());
    if (!test.complementary) CHECK(negOut.at(0) == kTag);
}

}  // namespace

TEST_CASE("the bit helpers keep every payload, a signalling NaN's included") {
    for (uint32_t bits : {0x7F800001u, 0xFFA00005u, 0x7FC0DEADu, 0x80000000u, 0x00000001u}) {
        CAPTURE(bits);
        volatile float stored = floatOf(bits);  // through memory, as the tests' buffers hold samples
        CHECK(bitsOf(stored) == bits);
    }
}

TEST_CASE("each sample loop gives latchStep's outputs and carried state bit for bit") {
    for (const KernelCase& test : kKernelCases) {
        for (size_t row = 0; row < std::size(kMisalignments); ++row) {
            for (uint32_t seed = 1; seed <= 3; ++seed) {
                CAPTURE(test.name);
                CAPTURE(row);
                CAPTURE(seed);
                checkAgainstReference(test, seed * 7919u + static_cast<uint32_t>(row), kMisalignments[row],
                                      &blockLength);
            }
        }
    }
}

TEST_CASE("an output that is the same buffer as an input gives what separate buffers give") {
    // Which input each output overwrites in place.
    enum Input { kSetIn, kResetIn, kThresholdIn, kNone };
    struct AliasCase {
        const char* name;
        Input out;
        Input negOut;
    };
    const AliasCase aliasCases[] = {
        {"OUT over upSET", kSetIn, kNone},
        {"OUT over upRESET", kResetIn, kNone},
        {"OUT over Threshold", kThresholdIn, kNone},
        {"negOUT over upSET, OUT over upRESET", kResetIn, kSetIn},
        {"negOUT over Threshold", kNone, kThresholdIn},
    };
    for (const KernelCase& test : kKernelCases) {
        for (const AliasCase& alias : aliasCases) {
            if (!test.perSample && (alias.out == kThresholdIn || alias.negOut != kNone)) continue;
            if (!test.complementary && alias.negOut != kNone) continue;
            CAPTURE(test.name);
            CAPTURE(alias.name);
            Random random(4242);
            const int32_t n = 5000;
            const Signals signals = randomSignals(random, n, test.perSample);
            Buffer inputs[3] = {Buffer(n, 1), Buffer(n, 2), Buffer(n, 3)};
            inputs[kSetIn].assign(signals.set);
            inputs[kResetIn].assign(signals.reset);
            inputs[kThresholdIn].assign(signals.threshold);
            Buffer expectedOut(n, 0), expectedNegOut(n, 0), out(n, 0), negOut(n, 0);

            const Io reference{inputs[kSetIn].data(), inputs[kResetIn].data(), inputs[kThresholdIn].data(),
                               expectedOut.data(), expectedNegOut.data()};
            LatchCarry expectedCarry = randomCarry(random);
            LatchCarry carry = expectedCarry;
            test.reference(reference, 0, n, expectedCarry);

            const Io inPlace{reference.set, reference.reset, reference.threshold,
                             alias.out == kNone ? out.data() : inputs[alias.out].data(),
                             alias.negOut == kNone ? negOut.data() : inputs[alias.negOut].data()};
            for (int32_t begin = 0; begin < n;) {
                const int32_t frames = std::min(blockLength(random), n - begin);
                test.kernel(inPlace, begin, frames, carry);
                begin += frames;
            }
            REQUIRE(sameBits(carry, expectedCarry));
            const Buffer& gotOut = alias.out == kNone ? out : inputs[alias.out];
            const Buffer& gotNegOut = alias.negOut == kNone ? negOut : inputs[alias.negOut];
            for (int32_t i = 0; i < n; ++i) {
                CAPTURE(i);
                REQUIRE(gotOut.at(i) == expectedOut.at(i));
                if (test.complementary) REQUIRE(gotNegOut.at(i) == expectedNegOut.at(i));
            }
        }
    }
}

TEST_CASE("a per-sample threshold is honoured at every position of every block length") {
    // Around position p the threshold leaves its held value for one sample
    // while upSET rises: a held-threshold shortcut or a previous sample
    // compared with the wrong threshold shows up as a wrong level at p.
    struct Blip {
        const char* name;
        float heldThreshold, thresholdAtP;
        float setBefore, setFromP;
    };
    const Blip blips[] = {
        {"threshold jumps over the rising sample", 0.333f, 2.0f, 0.0f, 1.0f},
        {"threshold steps above the previous sample", 0.1f, 0.333f, 0.2f, 0.5f},
    };
    for (const KernelCase& test : kKernelCases) {
        if (!test.perSample) continue;
        for (const Blip& blip : blips) {
            for (int32_t frames = 1; frames <= 100; ++frames) {
                for (int32_t p = 0; p < frames; ++p) {
                    std::vector<float> set(frames, blip.setBefore), reset(frames, 0.0f);
                    std::vector<float> threshold(frames, blip.heldThreshold);
                    std::fill(set.begin() + p, set.end(), blip.setFromP);
                    threshold[p] = blip.thresholdAtP;
                    std::vector<float> out(frames), negOut(frames), expectedOut(frames), expectedNegOut(frames);
                    const LatchCarry start{blip.setBefore, 0.0f, latch::kLow};
                    LatchCarry carry = start, expectedCarry = start;
                    test.kernel({set.data(), reset.data(), threshold.data(), out.data(), negOut.data()}, 0, frames,
                                carry);
                    test.reference({set.data(), reset.data(), threshold.data(), expectedOut.data(),
                                    expectedNegOut.data()},
                                   0, frames, expectedCarry);
                    CAPTURE(test.name);
                    CAPTURE(blip.name);
                    CAPTURE(frames);
                    CAPTURE(p);
                    REQUIRE(out == expectedOut);
                    if (test.complementary) REQUIRE(negOut == expectedNegOut);
                    REQUIRE(sameBits(carry, expectedCarry));
                }
            }
        }
    }
}

TEST_CASE("a run split into short stretches of random lengths gives what one sample at a time gives") {
    for (const KernelCase& test : kKernelCases) {
        for (size_t row = 0; row < std::size(kMisalignments); ++row) {
            CAPTURE(test.name);
            CAPTURE(row);
            checkAgainstReference(test, 104729u + static_cast<uint32_t>(row), kMisalignments[row], &stretchLength);
        }
    }
}

TEST_CASE("every stretch length from 1 to 65 at every alignment gives latchStep's outputs, and nothing around them") {
    // A stretch starts `offset` floats into buffers whose rows of
    // misalignment place it at every alignment, input by input.
    constexpr int32_t kLongest = 65;
    constexpr int32_t kAround = 4;  // words checked on each side of a stretch
    for (const KernelCase& test : kKernelCases) {
        Random random(2718);
        for (const Misalignments& at : kMisalignments) {
            for (int32_t offset = kAround; offset < kAround + 4; ++offset) {
                const int32_t n = offset + kLongest + kAround;
                Buffer set(n, at.set), reset(n, at.reset), threshold(n, at.threshold);
                Buffer out(n, at.out), negOut(n, at.negOut), expectedOut(n, 0), expectedNegOut(n, 0);
                const Io io{set.data(), reset.data(), threshold.data(), out.data(), negOut.data()};
                const Io reference{set.data(), reset.data(), threshold.data(), expectedOut.data(),
                                   expectedNegOut.data()};
                for (int32_t frames = 1; frames <= kLongest; ++frames) {
                    const Signals signals = randomSignals(random, static_cast<size_t>(n), test.perSample);
                    set.assign(signals.set);
                    reset.assign(signals.reset);
                    threshold.assign(signals.threshold);
                    for (Buffer* output : {&out, &negOut, &expectedOut, &expectedNegOut})
                        output->assign(std::vector<uint32_t>(n, kTag));
                    LatchCarry carry = randomCarry(random);
                    LatchCarry expectedCarry = carry;
                    test.kernel(io, offset, frames, carry);
                    test.reference(reference, offset, frames, expectedCarry);
                    CAPTURE(test.name);
                    CAPTURE(offset);
                    CAPTURE(frames);
                    for (int32_t i = 0; i < n; ++i) {
                        const bool inside = i >= offset && i < offset + frames;
                        CAPTURE(i);
                        REQUIRE(out.at(i) == (inside ? expectedOut.at(i) : kTag));
                        REQUIRE(negOut.at(i) == (inside && test.complementary ? expectedNegOut.at(i) : kTag));
                    }
                    INFO("carry ", carryText(carry), " expected ", carryText(expectedCarry));
                    REQUIRE(sameBits(carry, expectedCarry));
                }
                CHECK(out.guardsIntact());
                CHECK(negOut.guardsIntact());
            }
        }
    }
}
