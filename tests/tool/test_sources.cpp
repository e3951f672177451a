// Source texts: what parses, what each generator gives at the frames that
// matter, and the message every kind of bad text gets.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "plughost/test_kit.h"
#include "sources/sources.h"

using namespace plughost;

namespace {

constexpr double kRate = 48000.0;

// Renders n frames starting at frame first into a fresh vector, so one source can be asked for any
// stretch of its run, in any order.
std::vector<float> renderFrom(SignalSource& source, int64_t first, int32_t n) {
    // Prefilled with -12345 so that a frame the source leaves unwritten shows up as that value,
    // which no expected list here contains.
    std::vector<float> out(static_cast<size_t>(n), -12345.0f);
    source.render(first, out.data(), n);
    return out;
}

// Parses and renders from frame 0; the rate matters only for the frequency generators, square and
// sine.
std::vector<float> renderText(const std::string& text, int32_t n, double rate = kRate) {
    auto source = parseSource(text, rate);
    return renderFrom(*source, 0, n);
}

// Compares representations rather than values, so NaN matches NaN and -0 does not match +0,
// neither of which == would do.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Nine significant digits are enough to tell any two distinct floats apart, so a failure message
// never shows two different values as the same text.
std::string bitsText(const std::vector<float>& values) {
    std::string text;
    for (float v : values) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.9g ", static_cast<double>(v));
        text += buffer;
    }
    return text;
}

// The message of the SourceError that parsing `text` throws, or "" if it parses.
std::string errorOf(const std::string& text, double rate = kRate) {
    // Only SourceError is caught; any other exception escapes and fails the calling test case.
    try {
        parseSource(text, rate);
    } catch (const SourceError& error) {
        return error.what();
    }
    return "";
}

// A fresh directory for one test, removed with all its contents when the TempDir goes out of
// scope.
struct TempDir {
    std::filesystem::path path;
    // '#' in the directory name: only the last '#' of a text picks a column.
    TempDir() {
        // The counter keeps two directories made in the same process apart even when std::rand
        // gives the same number twice.
        static int counter = 0;
        path = std::filesystem::temp_directory_path() /
               ("plughost_sources#" + std::to_string(std::rand()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing if removal fails.
        std::filesystem::remove_all(path, ec);
    }
    // Writes content to name inside the directory and returns the full path; "wb" keeps CR LF and
    // other bytes exactly as given, which the line-count cases depend on, and writing an existing
    // name replaces it.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string full = (path / name).string();
        std::FILE* f = std::fopen(full.c_str(), "wb");
        REQUIRE(f);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        return full;
    }
};

}  // namespace

// Each text is parsed at 48 kHz and its first frames are compared bit for bit, so NaN, infinities
// and the exact rounding of volts are all checked.
TEST_CASE("source texts give the expected first samples") {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* text;
        std::vector<float> first;
    };
    const Case cases[] = {
        {"0.5", {0.5f, 0.5f, 0.5f}},
        {"-1e-3", {-1e-3f}},
        {"+2", {2.0f}},
        {" 0.25 ", {0.25f}},
        {"nan", {nan}},
        {"inf", {inf}},
        {"-inf", {-inf}},
        // Volts divide in double and round once: 3.33 / 10 as a double, then to float.
        {"3.33V", {static_cast<float>(3.33 / 10.0)}},
        {"-12V", {static_cast<float>(-12.0 / 10.0)}},
        {"step:at=2,from=0,to=1", {0, 0, 1, 1}},
        {"step:to=1,at=2,from=0", {0, 0, 1, 1}},
        {"step:at=1,from=0V,to=5V", {0, 0.5f}},
        {"step:at=1,from=0,to=nan", {0, nan}},
        {"step:at=0,from=0,to=1", {1, 1}},
        {"step:at=3,from=0.5,to=0.5", {0.5f, 0.5f, 0.5f, 0.5f}},
        {"pulse:period=3,width=1", {0.5f, 0, 0, 0.5f, 0, 0}},
        {"pulse: period=4 , width=2,high=1,low=-1,delay=1", {-1, 1, 1, -1, -1, 1, 1, -1}},
        {"pulse:period=2,width=2", {0.5f, 0.5f, 0.5f}},
        {"pulse:period=3,width=2", {0.5f, 0.5f, 0, 0.5f, 0.5f, 0, 0.5f}},
        {"pulse:period=2,width=0", {0, 0, 0}},
        // 12 kHz at 48 kHz: four frames a cycle.
        {"square:freq=12000", {0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0}},
        {"square:freq=12000,duty=0.25,high=1,low=-1", {1, -1, -1, -1, 1}},
        {"ramp:from=0,to=1,frames=3", {0, 0.5f, 1, 1, 1}},
        {"ramp:from=0.5,to=-0.5,frames=1", {-0.5f, -0.5f}},
        {"sine:freq=12000,amp=1,phase=90", {1.0f}},
        {"sine:freq=100,amp=0.25,offset=2V", {0.2f}},
    };
    // Renders exactly as many frames as the expected list has, so a case with one value checks
    // frame 0 only.
    for (const Case& c : cases) {
        const std::string text = c.text;
        CAPTURE(text);
        auto source = parseSource(c.text, kRate);
        const auto got = renderFrom(*source, 0, static_cast<int32_t>(c.first.size()));
        bool same = true;
        // &= keeps going past a mismatch so the message can show the whole rendered list.
        for (size_t i = 0; i < got.size(); ++i) same &= sameBits(got[i], c.first[i]);
        CHECK_MESSAGE(same, "got " << bitsText(got) << " expected " << bitsText(c.first));
    }
}

TEST_CASE("bad source texts are rejected with a one-line message naming the problem") {
    struct Case {
        const char* text;
        const char* fragment;
    };
    const Case cases[] = {
        {"", "empty source"},
        {"   ", "empty source"},
        {"abc", "not a number, a generator"},
        {"1.5x", "not a number, a generator"},
        {"V", "not a number, a generator"},
        {"1e39", "out of float range"},
        {"wobble:x=1", "unknown generator 'wobble'"},
        {"Pulse:period=2,width=1", "unknown generator 'Pulse'"},
        {"pulse", "pulse needs period="},
        {"step:at=1,from=0", "step needs to="},
        {"step:at=1,from=0,to=1,to=2", "parameter 'to' given twice"},
        {"step:at=1,from=0,to=1,foo=2", "unknown parameter 'foo' for step (takes at, from, to)"},
        {"step:at=1,from=0,to=", "parameter 'to' has an empty value"},
        {"step:at=x,from=0,to=1", "at must be a whole number of frames"},
        {"step:at=1.5,from=0,to=1", "at must be a whole number of frames"},
        {"step:at=-3,from=0,to=1", "at must not be negative"},
        {"step:at=99999999999999999999,from=0,to=1", "at is too large"},
        {"step:at=1,from=zero,to=1", "from is not a number"},
        {"step:at=1,from=0,to=1e40", "to is out of float range"},
        {"pulse:period=0,width=0", "period must be at least 1"},
        {"pulse:period=-5,width=1", "period must not be negative"},
        {"pulse:period=4,width=5", "width 5 is longer than period 4"},
        {"pulse:period=4,width", "parameter 'width' has no value"},
        {"pulse:period=4,,width=1", "empty parameter"},
        {"pulse:period=4,width=1,", "empty parameter"},
        {"square:freq=0", "freq must be above 0"},
        {"square:freq=-50", "freq must be above 0"},
        {"square:freq=inf", "freq must be above 0"},
        {"square:freq=100,duty=1.5", "duty must be between 0 and 1"},
        {"sine:freq=abc", "freq is not a number"},
        {"sine:freq=10,phase=nan", "phase must be a finite number"},
        {"sine:freq=10,amp=3e38,offset=1e38", "amp and offset together are out of float range"},
        {"ramp:from=0,to=1,frames=0", "frames must be at least 1"},
        {"noise:min=0", "noise needs seed="},
        {"noise:seed=-1", "seed must not be negative"},
        {"noise:seed=18446744073709551616", "seed does not fit in 64 bits"},
        {"noise:seed=1,min=1,max=0", "min 1 is above max 0"},
        {"noise:seed=1,min=-inf", "min and max must be finite"},
        {"no_such_file.csv#0", "'no_such_file.csv' does not exist"},
        {"line\nbreak", "not a number"},
    };
    // Every message must name its problem, start with the prefix "bad source '" and stay on one
    // line, even for a text holding a newline.
    for (const Case& c : cases) {
        const std::string text = c.text;
        CAPTURE(text);
        const std::string message = errorOf(c.text);
        CHECK(message.find(c.fragment) != std::string::npos);
        // rfind from position 0 only matches at the very start, so this is a prefix test.
        CHECK(message.rfind("bad source '", 0) == 0);
        CHECK(message.find('\n') == std::string::npos);
    }
}

// square and sine are timed in hertz and need a rate above 0, so 0 and -1 are both refused; pulse
// is counted in frames, and an empty message from errorOf means it parsed.
TEST_CASE("frequency generators need a sample rate") {
    CHECK(errorOf("square:freq=100", 0).find("needs a sample rate above 0") != std::string::npos);
    CHECK(errorOf("sine:freq=100", -1).find("needs a sample rate above 0") != std::string::npos);
    CHECK(errorOf("pulse:period=2,width=1", 0).empty());  // counted in frames, no rate needed
}

TEST_CASE("generators at the frames that matter") {
    SUBCASE("pulse edges after a delay, in the first and a later period") {
        // Period 100, width 10, delay 5: high on frames 5 to 14, 105 to 114, 205 to 214 and low
        // elsewhere, so 4 and 15 are the frames just outside the first high.
        auto pulse = parseSource("pulse:period=100,width=10,high=1,low=0,delay=5", kRate);
        const auto v = renderFrom(*pulse, 0, 300);
        for (int frame : {0, 4, 15, 104, 115, 204}) CHECK_MESSAGE(v[frame] == 0.0f, frame);
        for (int frame : {5, 14, 105, 114, 205}) CHECK_MESSAGE(v[frame] == 1.0f, frame);
    }
    SUBCASE("step changes exactly at its frame, far into a run") {
        auto step = parseSource("step:at=1000000,from=-0.5,to=0.5", kRate);
        // Starting at 999998, the four frames are 999998 and 999999 (still from), then 1000000 and
        // 1000001 (to).
        const auto v = renderFrom(*step, 999998, 4);
        CHECK(v == std::vector<float>{-0.5f, -0.5f, 0.5f, 0.5f});
    }
    SUBCASE("ramp meets both endpoints exactly and holds the last") {
        // 1001 frames step by 1.3 / 1000 = 0.0013 a frame, so frame 500 is -1 + 0.65 = -0.35,
        // frame 1000 must be exactly 0.3, and frames past the ramp hold that value.
        const auto v = renderText("ramp:from=-1,to=0.3,frames=1001", 1100);
        CHECK(v[0] == -1.0f);
        CHECK(v[500] == doctest::Approx(-0.35f).epsilon(1e-6));
        CHECK(v[1000] == 0.3f);
        CHECK(v[1099] == 0.3f);
        // REQUIRE stops at the first frame that is not above the one before it, rather than
        // reporting up to a thousand failures.
        for (size_t i = 1; i < 1001; ++i) REQUIRE(v[i] > v[i - 1]);
    }
    SUBCASE("square of a rate that is not a whole number of frames keeps its duty over many cycles") {
        // 441 Hz at 48 kHz: 108.84 frames a cycle; highs make 30% of any long stretch.
        const auto v = renderText("square:freq=441,duty=0.3,high=1", 48000);
        size_t highs = 0;
        for (float x : v) highs += x == 1.0f;
        CHECK(static_cast<double>(highs) / static_cast<double>(v.size()) == doctest::Approx(0.3).epsilon(0.01));
    }
    SUBCASE("sine: a quarter cycle apart, peaks and zero crossings") {
        // 12 kHz at 48 kHz is a quarter cycle a frame: 0.1 + 0.5 times sin of 0, 90, 180 and 270
        // degrees gives 0.1, 0.6, 0.1 and -0.4; Approx absorbs the rounding of the sine.
        const auto v = renderText("sine:freq=12000,amp=0.5,offset=0.1", 5);
        CHECK(v[0] == doctest::Approx(0.1));
        CHECK(v[1] == doctest::Approx(0.6));
        CHECK(v[2] == doctest::Approx(0.1));
        CHECK(v[3] == doctest::Approx(-0.4));
    }
}

// Rendering in blocks on one source must give exactly what a single 200-frame render gives, so
// nothing carried between calls may drift or skip.
TEST_CASE("any split of a run into blocks gives the same samples") {
    const char* texts[] = {"pulse:period=7,width=3,delay=2", "square:freq=1234.5", "sine:freq=440,phase=30",
                           "ramp:from=1,to=-1,frames=50", "noise:seed=7", "step:at=33,from=0,to=1"};
    for (const char* text : texts) {
        const std::string shown = text;
        CAPTURE(shown);
        const auto whole = renderText(text, 200);
        auto source = parseSource(text, kRate);
        std::vector<float> pieces;
        // Block lengths run 1, 5, 9, 13, 4, 8, 12, 16, 7, 11, 15, 6, 10, 14, 5 and so on, always 4
        // to 16 after the first, and std::min trims the last block so the total is exactly 200.
        for (int32_t start = 0, n = 1; start < 200; start += n, n = n % 13 + 4) {
            const auto piece = renderFrom(*source, start, std::min(n, 200 - start));
            pieces.insert(pieces.end(), piece.begin(), piece.end());
        }
        CHECK(pieces == whole);
    }
}

TEST_CASE("noise and pulse far into a run are their rules computed frame by frame") {
    // The rules as first written, one frame at a time: what a patch of an
    // earlier version gave, at any frame a call starts from.
    const auto noiseAt = [](uint64_t seed, int64_t frame) {
        // Frame f uses the counter seed + (f + 1) times the gamma, mixed by kit::mix64; the top 24
        // bits scaled by 2^-24 give a fraction in [0, 1), and min + span times that fraction is
        // computed in double and rounded to float once.
        const uint64_t z = kit::mix64(seed + (static_cast<uint64_t>(frame) + 1) * kit::kGoldenGamma);
        return static_cast<float>(0.25 + (0.75 - 0.25) * (static_cast<double>(z >> 40) * (1.0 / 16777216.0)));
    };
    // With default high 0.5: frames from the delay onward are high while (frame - 5) mod 1000003
    // is below 999, so the highs are frames 5 to 1003, then 1000008 to 1001006.
    const auto pulseAt = [](int64_t frame) { return frame >= 5 && (frame - 5) % 1000003 < 999 ? 0.5f : 0.0f; };
    auto noise = parseSource("noise:seed=11,min=0.25,max=0.75", kRate);
    auto pulse = parseSource("pulse:period=1000003,width=999,delay=5", kRate);
    // 999000 runs into the second high at 1000008, 1000007 starts one frame before it, and
    // 2147483000 plus 1200 frames crosses 2^31, where a 32-bit frame count would overflow.
    for (const int64_t first : {int64_t{0}, int64_t{3}, int64_t{999000}, int64_t{1000007}, int64_t{2147483000}}) {
        CAPTURE(first);
        const auto noiseGot = renderFrom(*noise, first, 1200);
        const auto pulseGot = renderFrom(*pulse, first, 1200);
        for (int32_t i = 0; i < 1200; ++i) {
            // FAIL_CHECK records each wrong frame and continues, so a failure shows every frame
            // that differs.
            if (!sameBits(noiseGot[static_cast<size_t>(i)], noiseAt(11, first + i))) FAIL_CHECK("noise at " << first + i);
            if (!sameBits(pulseGot[static_cast<size_t>(i)], pulseAt(first + i))) FAIL_CHECK("pulse at " << first + i);
        }
    }
}

TEST_CASE("noise is reproducible from its seed, differs across seeds and fills its range") {
    // splitmix64's published first output for seed 0 is 0xe220a8397b1dcdaf; the
    // top 24 bits scaled to min..max give the first sample.
    const auto zero = renderText("noise:seed=0", 1);
    // 0xe220a8 is the top 24 bits of that output; the default range -1 to 1 maps a fraction u to
    // -1 + 2u.
    CHECK(zero[0] == static_cast<float>(-1.0 + 2.0 * (0xe220a8 / 16777216.0)));

    // Pinned so that a change of generator, or a platform that computes it
    // differently, shows.
    CHECK(renderText("noise:seed=1", 4) == std::vector<float>{0.13312304f, 0.491563439f, 0.942005396f, -0.111281633f});

    // The same seed must give the same 64 samples in two separately parsed sources, and a
    // neighbouring seed must not.
    CHECK(renderText("noise:seed=5", 64) == renderText("noise:seed=5", 64));
    CHECK(renderText("noise:seed=5", 64) != renderText("noise:seed=6", 64));

    // 20000 samples in 0.2 to 0.7 must all fall inside the range, come within 0.01 of each end,
    // and average within 1% of the midpoint 0.45.
    const auto v = renderText("noise:seed=9,min=0.2,max=0.7", 20000);
    double sum = 0;
    // Starting lo above and hi below the range lets the first sample set both.
    float lo = 1, hi = 0;
    for (float x : v) {
        sum += x;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    CHECK(lo >= 0.2f);
    CHECK(hi <= 0.7f);
    CHECK(lo < 0.21f);
    CHECK(hi > 0.69f);
    CHECK(sum / static_cast<double>(v.size()) == doctest::Approx(0.45).epsilon(0.01));
}

TEST_CASE("describe gives one line with every setting") {
    struct Case {
        const char* text;
        const char* description;
    };
    const Case cases[] = {
        {"pulse:period=100,width=10", "pulse period=100 width=10 high=0.5 low=0"},
        {"pulse:period=100,width=10,delay=3", "pulse period=100 width=10 high=0.5 low=0 delay=3"},
        {"3.33V", "constant 0.333"},
        {"step:at=5,from=0,to=1", "step at=5 from=0 to=1"},
        {"noise:seed=3", "noise seed=3 min=-1 max=1"},
        {"square:freq=440", "square freq=440 high=0.5 low=0 duty=0.5"},
    };
    // Unset parameters are shown with their defaults, high=0.5 and low=0 for pulse and square and
    // -1 to 1 for noise, while delay appears only when given; a volts constant is shown as its
    // sample value.
    for (const Case& c : cases) CHECK(parseSource(c.text, kRate)->describe() == c.description);
}

// A pin default is a number of volts, divided by 10 into a sample; empty, null, junk and
// out-of-range texts give 0 with ok false.
TEST_CASE("pin default texts in volts become samples") {
    struct Case {
        const char* text;
        float sample;
        bool ok;
    };
    const Case cases[] = {
        {"3.33", static_cast<float>(3.33 / 10.0), true},
        {"0", 0.0f, true},
        {"-12", static_cast<float>(-12.0 / 10.0), true},
        {" 5 ", 0.5f, true},
        {"", 0.0f, false},
        {nullptr, 0.0f, false},
        {"abc", 0.0f, false},
        {"5 volts", 0.0f, false},
        {"1e400", 0.0f, false},
    };
    for (const Case& c : cases) {
        const std::string shown = c.text ? c.text : "(null)";
        CAPTURE(shown);
        // ok starts as the opposite of the expected result, so the test only passes if the call
        // writes it.
        bool ok = !c.ok;
        CHECK(defaultTextToSample(c.text, &ok) == c.sample);
        CHECK(ok == c.ok);
        // Without the ok pointer the call must give the same sample, including 0 for texts it
        // refuses.
        CHECK(defaultTextToSample(c.text) == c.sample);
    }
}

TEST_CASE("CSV columns as sources") {
    TempDir dir;
    // A byte-order mark, a quoted header holding a comma, a header that reads as the number 3, CR
    // LF endings, a blank line, spaces around a value and a NaN, leaving three data rows.
    const std::string table = dir.file("table.csv",
                                       "\xEF\xBB\xBFgate,\"level, in\",3\r\n"
                                       "0,0.25,7\r\n"
                                       "0.5, -1 ,8\r\n"
                                       "\r\n"
                                       "0.5,nan,9\r\n");
    SUBCASE("a column by header name, by index and past the end") {
        // The blank line is no row, so gate has three samples, and frames past the last row read
        // 0.
        CHECK(renderText(table + "#gate", 4) == std::vector<float>{0, 0.5f, 0.5f, 0});
        const auto level = renderText(table + "#level, in", 3);
        CHECK(level[0] == 0.25f);
        CHECK(level[1] == -1.0f);
        CHECK(std::isnan(level[2]));
        // A header that is a number is a name first.
        CHECK(renderText(table + "#3", 3) == std::vector<float>{7, 8, 9});
        CHECK(renderText(table + "#0", 2) == std::vector<float>{0, 0.5f});
        // frames() counts data rows only: the header and the blank line are left out.
        CHECK(parseSource(table + "#gate", kRate)->frames() == 3);
    }
    SUBCASE("without a header every row is data") {
        const std::string plain = dir.file("plain.csv", "0.1,0.2\n0.3,0.4\n");
        // A first row of numbers is taken as data, so '#1' is an index: 0.2 and 0.4, then 0 past
        // the end.
        CHECK(renderText(plain + "#1", 3) == std::vector<float>{0.2f, 0.4f, 0});
    }
    SUBCASE("a single column needs no selector; reading goes back when asked for earlier frames") {
        const std::string one = dir.file("one.CSV", "v\n0.5\n0.25\n");
        auto source = parseSource(one, kRate);
        // Rendering from frame 1 and then from frame 0 makes the source read rows it has already
        // passed; the upper-case extension .CSV is also accepted.
        CHECK(renderFrom(*source, 1, 3) == std::vector<float>{0.25f, 0, 0});
        CHECK(renderFrom(*source, 0, 2) == std::vector<float>{0.5f, 0.25f});
    }
    SUBCASE("a quoted header field is a name even when it reads as a number") {
        const std::string quotedNumber = dir.file("q.csv", "\"1\",\"2\"\n5,6\n");
        // Being quoted makes "2" a header name, so '#2' picks the second column, 6 then 0; as an
        // index, 2 would be past this two-column file.
        CHECK(renderText(quotedNumber + "#2", 2) == std::vector<float>{6, 0});
    }
    SUBCASE("a file cut short after it was checked is a bad file, not a usage error") {
        // Larger than any read buffer, so that the cut is met on the disk.
        std::string rows = "v\n";
        // 50000 rows of four bytes each make a file of about 200 kB.
        for (int i = 0; i < 50000; ++i) rows += "0.1\n";
        const std::string path = dir.file("cut.csv", rows);
        auto source = parseSource(path, kRate);
        // The file is replaced by a two-row one after parsing counted 50000 rows, so the render
        // finds fewer rows than parsing counted.
        dir.file("cut.csv", "v\n0.1\n0.2\n");
        try {
            renderFrom(*source, 0, 50000);
            FAIL("a cut file read on");
        } catch (const ToolError& error) {
            CHECK(error.code == ExitCode::BadAudioFile);
            CHECK(std::string(error.what()).find("cut.csv' was cut short while it was read: it held 50000 rows, now ") !=
                  std::string::npos);
        }
    }
    SUBCASE("bad tables and selectors") {
        // Builds the location prefix that table errors carry: the line number and the full path in
        // quotes.
        const auto lineOf = [&](int line, const char* name) {
            return "line " + std::to_string(line) + " of '" + (dir.path / name).string() + "'";
        };
        struct Case {
            std::string text;
            std::string fragment;
        };
        const Case cases[] = {
            {table + "#speed", "no column 'speed' (columns: 'gate', 'level, in', '3')"},
            {table + "#5", "column 5 does not exist (the file has 3 columns, from 0)"},
            {table, "name a column with"},
            {table + "#", "empty column after '#'"},
            {dir.file("text.csv", "a,b\n1,x\n") + "#b", lineOf(2, "text.csv") + ": 'x' is not a number"},
            {dir.file("tail.csv", "a\n0.5\n0.5abc\n"), lineOf(3, "tail.csv") + ": '0.5abc' is not a number"},
            {dir.file("short.csv", "a,b\n1,2\n3\n") + "#b", lineOf(3, "short.csv") + " has 1 field where the header has 2"},
            // Blank lines and CR LF count as an editor counts them.
            {dir.file("lines.csv", "a,b\r\n\r\n1,2\r\n\n3\r\n") + "#a", "line 5 of"},
            {dir.file("extra.csv", "a\n1,x\n"), lineOf(2, "extra.csv") + " has 2 fields where the header has 1"},
            // A decimal-comma export: named, and never read as the whole part alone.
            {dir.file("comma.csv", "level\n0,5\n3,33\n"),
             lineOf(2, "comma.csv") + " has 2 fields where the header has 1 (a decimal comma, as in 3,33? write 3.33)"},
            {dir.file("comma_late.csv", "0.5\n-3,33\n") + "#0",
             lineOf(2, "comma_late.csv") + " has 2 fields where the first row has 1 (a decimal comma"},
            {dir.file("comma_quoted.csv", "level\n\"0,5\"\n"), "'0,5' is not a number (a decimal comma"},
            {dir.file("comma_only.csv", "0,5\n3,33\n"), "(columns: 0, 1) (a decimal comma"},
            {dir.file("open.csv", "a\n\"1\n") + "#a", lineOf(2, "open.csv") + " opens a quote that is never closed"},
            {dir.file("empty.csv", "") + "#0", "is empty"},
            {dir.file("twice.csv", "a,a\n1,2\n") + "#a", "appears twice"},
            {dir.path.string() + "/missing.csv#0", "does not exist"},
        };
        // Each message must contain its fragment and stay on one line.
        for (const Case& c : cases) {
            CAPTURE(c.text);
            const std::string message = errorOf(c.text);
            CHECK(message.find(c.fragment) != std::string::npos);
            // The hint about a decimal comma must appear exactly in the cases whose fragment
            // mentions it, and in no other.
            CHECK(message.find('\n') == std::string::npos);
            // The decimal-comma hint only where one is likely.
            CHECK((message.find("decimal comma") != std::string::npos) ==
                  (c.fragment.find("decimal comma") != std::string::npos));
        }
    }
}

// What a WAV text gets depends on whether the build defines PLUGHOST_HAVE_SNDFILE.
TEST_CASE("WAV texts without a readable file") {
    TempDir dir;
#if PLUGHOST_HAVE_SNDFILE
    CHECK(errorOf(dir.path.string() + "/missing.wav").find("does not exist") != std::string::npos);
    const std::string junk = dir.file("junk.wav", "this is not audio");
    CHECK(errorOf(junk).find("is not a readable audio file") != std::string::npos);
    // For a WAV text the part after '#' is a channel, and a non-number there gets this message.
    CHECK(errorOf(junk + "#x").find("channel must be a whole number") != std::string::npos);
#else
    // Without it every .wav text is refused with this message, even for an empty file that exists.
    CHECK(errorOf(dir.file("any.wav", "")).find("audio files are read only by the Linux plughost") != std::string::npos);
#endif
}
