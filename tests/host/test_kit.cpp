// The test kit the validator, the soak, the fuzz targets and the module tests
// share: its generator's sequence is pinned, its table holds every edge it is
// there for, and its guarded buffer finds a changed word wherever it sits.
#include <doctest/doctest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "plughost/float_bits.h"
#include "plughost/test_kit.h"

namespace kit = plughost::kit;
using plughost::bitsOf;

namespace {

// Exponent bits all ones and a nonzero mantissa; infinities, with mantissa 0, do not count.
bool isNaN(uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0; }
// The top mantissa bit tells quiet from signalling; it is only meaningful once isNaN holds.
bool isQuiet(uint32_t bits) { return (bits & 0x00400000u) != 0; }

}  // namespace

TEST_CASE("the generator gives its pinned sequence, and every draw stays in its range") {
    // splitmix64's published first output from 0, then xoshiro128** seeded through it
    // (from 0 the seeding must set the low bit of the last state word itself).
    CHECK(kit::mix64(kit::kGoldenGamma) == 0xE220A8397B1DCDAFull);
    // The first six outputs are pinned for each seed, so any change to mixing or seeding fails
    // here.
    const struct {
        uint64_t seed;
        uint32_t first[6];
    } pinned[] = {
        {0, {0xDEC9045Du, 0x9A089D75u, 0xAB77BCE2u, 0xC4957A85u, 0xBBB49251u, 0x58B1734Du}},
        {42, {0x69E85A2Au, 0xF843FAD0u, 0x0105185Fu, 0x8A1F1EA6u, 0xA66BE2A9u, 0x9844904Eu}},
    };
    for (const auto& row : pinned) {
        CAPTURE(row.seed);
        kit::Random random(row.seed);
        for (uint32_t want : row.first) CHECK(random.next() == want);
    }

    // Seed 7 over 10000 rounds; each round draws from every helper, so their draws interleave on
    // one sequence.
    kit::Random random(7);
    std::set<int32_t> ranged, below;
    int32_t outside = 0, chances = 0, never = 0, always = 0;
    float lowest = 1.0f, highest = -1.0f;
    for (int i = 0; i < 10000; ++i) {
        ranged.insert(random.range(-3, 3));
        below.insert(static_cast<int32_t>(random.below(5)));
        const float u = random.uniform(-0.2f, 0.9f);
        lowest = std::min(lowest, u);
        highest = std::max(highest, u);
        // The negated test also counts a NaN draw as outside.
        outside += !(u >= -0.2f && u <= 0.9f);
        random.range(INT32_MIN, INT32_MAX);  // the whole span: no overflow
        // chance(0.25) over 10000 rounds expects about 2500, and the bounds 2300 to 2700 below
        // leave room for chance; 0.0 and 1.0 must hold exactly.
        chances += random.chance(0.25);
        never += random.chance(0.0);
        always += random.chance(1.0);
    }
    CHECK(ranged == std::set<int32_t>{-3, -2, -1, 0, 1, 2, 3});
    CHECK(below == std::set<int32_t>{0, 1, 2, 3, 4});
    CHECK(outside == 0);
    // Each extreme must come within 0.01 of its end, showing the range is reached and not just
    // respected.
    CHECK(lowest < -0.19f);
    CHECK(highest > 0.89f);
    CHECK(chances > 2300);
    CHECK(chances < 2700);
    CHECK(never == 0);
    CHECK(always == 10000);
}

TEST_CASE("the table of special values holds every edge once, and never the tag") {
    // The edges around the threshold are the neighbouring floats one step either side of 0.333.
    const float threshold = 0.333f;
    const uint32_t required[] = {
        bitsOf(threshold), bitsOf(std::nextafter(threshold, 1.0f)), bitsOf(std::nextafter(threshold, 0.0f)),
        bitsOf(0.433f), bitsOf(0.5f), bitsOf(1.0f), bitsOf(-1.0f),
        0x00000000u, 0x80000000u,  // signed zeros
        0x7F800000u, 0xFF800000u,  // infinities
        0x7FC00000u, 0xFFC00000u,  // quiet NaNs
        0x7F800001u, 0xFF800001u,  // signalling NaNs
        bitsOf(std::numeric_limits<float>::denorm_min()), bitsOf(-std::numeric_limits<float>::denorm_min()),
        0x007FFFFFu, 0x807FFFFFu,  // the largest denormals
        bitsOf(FLT_MIN), bitsOf(-FLT_MIN), bitsOf(FLT_MAX), bitsOf(-FLT_MAX),
    };
    // Put in a set, so duplicates in kSpecials would shrink its size, which the size check then
    // catches.
    const std::set<uint32_t> table(std::begin(kit::kSpecials), std::end(kit::kSpecials));
    for (uint32_t bits : required) {
        CAPTURE(bits);
        CHECK(table.count(bits) == 1);
    }
    CHECK(table.size() == kit::kSpecialCount);
    CHECK(table.count(kit::kTag) == 0);
    // Quiet NaNs with a payload of either sign, and a signalling NaN with a wide payload.
    for (uint32_t sign : {0u, 0x80000000u})
        CHECK(std::any_of(table.begin(), table.end(), [&](uint32_t b) {
            // 0x003FFFFF is the payload below the quiet bit; it must be nonzero.
            return isNaN(b) && isQuiet(b) && (b & 0x80000000u) == sign && (b & 0x003FFFFFu) != 0;
        }));
    // A payload above 1 excludes the minimal signalling NaNs required above.
    CHECK(std::any_of(table.begin(), table.end(), [](uint32_t b) { return isNaN(b) && !isQuiet(b) && (b & 0x3FFFFFu) > 1; }));
    // The tag is a signalling NaN: no arithmetic gives one.
    CHECK(isNaN(kit::kTag));
    CHECK_FALSE(isQuiet(kit::kTag));
}

TEST_CASE("an edge signal is the same for a seed, holds runs of every special and of plain values, never the tag") {
    constexpr size_t n = 1 << 16;  // as long as a soak pool
    kit::Random first(11), second(11);
    const std::vector<uint32_t> signal = kit::edgeSignal(first, n);
    // Two generators with the same seed must give identical signals.
    CHECK(signal == kit::edgeSignal(second, n));
    REQUIRE(signal.size() == n);

    const std::set<uint32_t> table(std::begin(kit::kSpecials), std::end(kit::kSpecials));
    std::set<uint32_t> seen;
    size_t specials = 0, longest = 0, run = 0;
    for (size_t i = 0; i < n; ++i) {
        if (table.count(signal[i])) {
            ++specials;
            seen.insert(signal[i]);
        }
        // run counts equal neighbours and restarts at 1 on any change.
        run = i > 0 && signal[i] == signal[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    CHECK(seen == table);  // signalling NaNs among them, bits as they are
    // Specials must make between a quarter and three quarters of the 65536 words.
    CHECK(specials > n / 4);
    CHECK(specials < n * 3 / 4);
    CHECK(longest >= 64);  // several SIMD steps on one held value
    CHECK(std::count(signal.begin(), signal.end(), kit::kTag) == 0);
}

TEST_CASE("a guarded buffer reports the first word that differs from what it must hold") {
    constexpr int32_t size = 10, guard = kit::kGuardWords;

    SUBCASE("a module's write at each edge of the guard zones and of the samples") {
        // With size 10, these are the first, second and last words of the leading guard zone, both
        // ends of the samples, and the first and last words of the trailing zone.
        for (int32_t index : {-guard, -guard + 1, -1, 0, size - 1, size, size + guard - 1}) {
            CAPTURE(index);
            kit::GuardedBuffer buffer(size);
            REQUIRE_FALSE(buffer.firstChange());
            // samples() points at sample 0, so negative indexes reach into the leading guard zone.
            buffer.samples()[index] = 0.5f;
            const auto change = buffer.firstChange();
            REQUIRE(change);
            CHECK(change->index == index);
            CHECK(change->found == bitsOf(0.5f));
            CHECK(change->expected == kit::kTag);
        }
    }

    // write() and expect() change what the buffer must hold, so neither counts as a change.
    SUBCASE("host writes and expected values are no change; another value and a later word are") {
        kit::GuardedBuffer buffer(size);
        const uint32_t signalling[2] = {0x7F800001u, 0xFF800001u};
        float samples[2];
        std::memcpy(samples, signalling, sizeof samples);
        buffer.write(3, samples, 2);
        buffer.write(0, 0x3F000000u);
        CHECK(buffer.word(3) == 0x7F800001u);  // through memory: still signalling
        CHECK(buffer.word(4) == 0xFF800001u);
        buffer.expect(6, 0x3F000000u);
        buffer.samples()[6] = 0.5f;
        CHECK_FALSE(buffer.firstChange());
        // Samples 8 and 7 both change; 7 is reported because the scan returns the first in order.
        buffer.samples()[8] = 0.25f;
        buffer.samples()[7] = 0.0f;
        const auto change = buffer.firstChange();
        REQUIRE(change);
        CHECK(change->index == 7);
        CHECK(change->expected == kit::kTag);
        // accept() takes the current contents as expected, so nothing is left to report.
        buffer.accept();
        CHECK_FALSE(buffer.firstChange());
        // After retag the word written at 3 holds the tag again and still counts as unchanged.
        buffer.retag();
        CHECK(buffer.word(3) == kit::kTag);
        CHECK_FALSE(buffer.firstChange());
    }

    SUBCASE("sample 0 sits at the alignment asked for, in copies too, which keep every word") {
        for (int32_t misalignment = 0; misalignment < 4; ++misalignment) {
            CAPTURE(misalignment);
            kit::GuardedBuffer buffer(size, misalignment);
            buffer.write(2, 0x3F000000u);
            buffer.samples()[size] = 0.5f;  // a change the copies must keep
            // Copies made by fill construction, push_back, copy assignment and a copy-constructed
            // temporary must each keep the written word, the change at index size and the
            // alignment.
            std::vector<kit::GuardedBuffer> copies(3, buffer);
            copies.push_back(buffer);
            copies[0] = copies[3];
            copies.push_back(buffer);
            copies.back() = kit::GuardedBuffer(copies[1]);
            for (kit::GuardedBuffer* each : {&buffer, &copies[0], &copies[2], &copies.back()}) {
                // Misalignment 3, for example, puts sample 0 12 bytes past a 16-byte boundary.
                CHECK(reinterpret_cast<uintptr_t>(each->samples()) % 16 == 4u * static_cast<uint32_t>(misalignment));
                CHECK(each->word(2) == 0x3F000000u);
                const auto change = each->firstChange();
                REQUIRE(change);
                CHECK(change->index == size);
            }
        }
    }

    SUBCASE("words in the left-out range are passed over, the ones either side are not") {
        kit::GuardedBuffer buffer(size);
        for (int32_t i = 3; i < 6; ++i) buffer.samples()[i] = 0.5f;
        // firstChange(3, 6) leaves out the half-open range [3, 6): writes to 3, 4 and 5 are
        // ignored, but 6 is not.
        CHECK_FALSE(buffer.firstChange(3, 6));
        buffer.samples()[6] = 0.5f;
        REQUIRE(buffer.firstChange(3, 6));
        CHECK(buffer.firstChange(3, 6)->index == 6);
        buffer.samples()[2] = 0.5f;
        // Index 2 lies before the range and is found first.
        CHECK(buffer.firstChange(3, 6)->index == 2);
        CHECK(buffer.firstChange(0, 0)->index == 2);  // an empty range leaves nothing out
    }
}
