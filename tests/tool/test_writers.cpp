// Output files: CSV and WAV read back through the sources bit for bit, the SVG
// is well formed and shows what it must, and no failure leaves a partial file.
#include <doctest/doctest.h>

#include "plughost/float_bits.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#if PLUGHOST_HAVE_SNDFILE
#include <sndfile.h>
#endif
#if !defined(_WIN32)
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "sources/sources.h"
#include "writers/json.h"
#include "writers/text_rule.h"
#include "writers/writers.h"
#include "writers/xml.h"

#include <algorithm>

using namespace plughost;
namespace fs = std::filesystem;

namespace {

// Non-finite samples for the fixtures; the SVG must show these as gaps and marks, and the CSV must
// write them as text that reads back.
const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A scratch directory under the system temp directory. It is created on construction and removed
// with everything in it on destruction, so each test case starts with an empty directory and
// leaves nothing behind.
struct OutDir {
    fs::path path;
    OutDir() {
        // The counter rises with each construction, so two directories made in one process get
        // different names even when std::rand returns the same number.
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("plughost_writers_" + std::to_string(std::rand()) + "_" + std::to_string(counter++));
        fs::create_directories(path);
    }
    ~OutDir() {
        // The error_code overload of remove_all does not throw, which a destructor needs: a throw
        // during unwinding from a failed CHECK would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string at(const std::string& name) const { return (path / name).string(); }
    // The names of the directory's direct children. Tests compare these with what should be there,
    // to prove that a failed write left no temporary file or partial target beside the files they
    // made.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.insert(entry.path().filename().string());
        return names;
    }
};

// Reads the whole file as bytes. A file that cannot be opened gives "", so a missing target shows
// up as a mismatched comparison rather than an exception.
std::string readAll(const std::string& path) {
    std::string data;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return data;
    // The buffer size only sets the chunk size; the loop below appends chunks until fread returns
    // 0.
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) data.append(buffer, got);
    std::fclose(f);
    return data;
}

// Mode "wb" truncates, so this both creates files and overwrites them with "old contents" in the
// replacement tests. REQUIRE stops the case when the file cannot be opened.
void writeAll(const std::string& path, const std::string& data) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    REQUIRE(f);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
}

// Reads data back the way a user would name an input, with a source text such as "path#selector"
// or "noise:seed=1" at 48000 Hz, rendering n frames from frame 0. Tests ask for one frame more
// than was written to see what a source yields past its end.
std::vector<float> readBack(const std::string& text, size_t n) {
    auto source = parseSource(text, 48000);
    std::vector<float> out(n);
    source->render(0, out.data(), static_cast<int32_t>(n));
    return out;
}

// Runs write and returns the ToolError message, or "" when it finishes. Exceptions of any other
// type propagate and fail the test case.
std::string writeErrorOf(const std::function<void()>& write) {
    try {
        write();
    } catch (const ToolError& error) {
        return error.what();
    }
    return "";
}

// Whole traces of equal length, as the run hands them over: blocks of 3 frames.
struct Trace {
    std::string name;
    // Copied into TraceInfo by infoOf; the writers get the name and this flag, never the Trace
    // itself.
    bool isOutput;
    std::vector<float> samples;
};

// Calls feed once per block with one pointer per trace, each offset to the block's first frame.
// With 7 frames the calls are at start 0, 3 and 6, with n 3, 3 and 1. The frame count comes from
// the first trace, so every trace must be at least that long; an empty list feeds nothing.
template <typename Feed>
void inBlocks(const std::vector<Trace>& traces, Feed feed) {
    const size_t frames = traces.empty() ? 0 : traces[0].samples.size();
    for (size_t start = 0; start < frames; start += 3) {
        const auto n = static_cast<int32_t>(std::min<size_t>(3, frames - start));
        std::vector<const float*> block;
        for (const Trace& trace : traces) block.push_back(trace.samples.data() + start);
        feed(block.data(), static_cast<int64_t>(start), n);
    }
}

// Names and output flags in trace order; that order fixes the column, channel and pin index the
// writers use.
std::vector<TraceInfo> infoOf(const std::vector<Trace>& traces) {
    std::vector<TraceInfo> info;
    for (const Trace& trace : traces) info.push_back({trace.name, trace.isOutput});
    return info;
}

// The calls follow the order the tool uses: add registers the path under an option name, open
// prepares the output, the writer streams the blocks, and commit finishes. The last writer subcase
// shows that without commit an existing target keeps its old contents.
void writeCsv(const std::string& path, const std::vector<Trace>& traces) {
    writers::OutputSet files;
    writers::OutputFile& file = files.add("--csv", path);
    files.open();
    CsvWriter writer(file, infoOf(traces));
    inBlocks(traces, [&](const float* const* block, int64_t, int32_t n) { writer.write(block, n); });
    files.commit();
}

void writeWav(const std::string& path, const std::vector<Trace>& traces, int32_t rate) {
    writers::OutputSet files;
    writers::OutputFile& file = files.add("-o", path);
    files.open();
    // The channel count, rate and total frame count are given before any sample, since the header
    // test expects exact sizes in the header. traces[0] is read, so the list must not be empty.
    WavWriter writer(file, traces.size(), rate, static_cast<int64_t>(traces[0].samples.size()));
    inBlocks(traces, [&](const float* const* block, int64_t, int32_t n) { writer.write(block, n); });
    files.commit();
}

void writeSvg(const std::string& path, const std::vector<Trace>& traces, const std::vector<OutputChange>& changes,
              const std::string& title, int rate) {
    writers::OutputSet files;
    writers::OutputFile& file = files.add("--plot", path);
    files.open();
    // The plot receives every block with its start frame, then the changes, and only then renders
    // its text, which goes to the file in one write.
    SvgPlot plot(infoOf(traces), static_cast<int64_t>(traces[0].samples.size()), title, rate);
    inBlocks(traces, [&](const float* const* block, int64_t start, int32_t n) { plot.add(block, start, n); });
    for (const OutputChange& change : changes) plot.change(change);
    file.write(plot.text());
    files.commit();
}

// "" when tags nest, attribute quotes pair up and every '&' starts an entity.
std::string xmlProblem(const std::string& s) {
    std::vector<std::string> open;
    size_t roots = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            bool entity = false;
            // compare with a length past the end of s just compares fewer characters and returns
            // nonzero, so a '&' near the end is reported as bare.
            for (const char* e : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"}) entity |= s.compare(i, std::strlen(e), e) == 0;
            if (!entity) return "bare & at " + std::to_string(i);
        }
        if (s[i] != '<') continue;
        const size_t end = s.find('>', i);
        if (end == std::string::npos) return "unclosed tag at " + std::to_string(i);
        const std::string tag = s.substr(i + 1, end - i - 1);
        size_t quotes = 0;
        for (char c : tag) quotes += c == '"';
        if (quotes % 2) return "odd quotes in <" + tag + ">";
        if (tag.empty()) return "empty tag";
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1)) return "</" + tag.substr(1) + "> closes nothing open";
            open.pop_back();
        } else if (tag.back() != '/') {
            if (open.empty()) ++roots;
            // Only the name before the first space or newline is pushed, so for <text x="1"> the
            // stack holds "text" and the later </text> matches.
            open.push_back(tag.substr(0, tag.find_first_of(" \n")));
        } else if (open.empty()) {
            return "element outside the root";
        }
        // Jumps to the '>'; the loop's ++i then resumes just after the tag.
        i = end;
    }
    if (!open.empty()) return "<" + open.back() + "> never closed";
    // Two sibling top-level elements give roots == 2 and are reported even though every tag is
    // closed.
    return roots == 1 ? "" : "not one root element";
}

size_t count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// The d attributes of the trace lines (the only paths drawn 1.5 wide).
std::vector<std::string> tracePaths(const std::string& svg) {
    std::vector<std::string> paths;
    for (size_t at = svg.find("<path d=\""); at != std::string::npos; at = svg.find("<path d=\"", at + 1)) {
        const size_t end = svg.find("/>", at);
        const std::string element = svg.substr(at, end - at);
        if (element.find("stroke-width=\"1.5\"") == std::string::npos) continue;
        const size_t start = std::strlen("<path d=\"");
        paths.push_back(element.substr(start, element.find('"', start) - start));
    }
    return paths;
}

// 400 frames of three traces. Clock is 0.5 for the first 50 frames of every 100 and 0 otherwise. D
// is 0.25 with NaN over frames 120 to 159, +inf at 300 and -inf at 301, and its name holds '&',
// '<' and '>' for escaping. Q, the only output, is 0.5 over 100 to 199 and 300 to 399.
std::vector<Trace> logicFixture() {
    Trace clock{"Clock", false, std::vector<float>(400)};
    for (size_t i = 0; i < clock.samples.size(); ++i) clock.samples[i] = (i % 100) < 50 ? 0.5f : 0.0f;
    Trace data{"D & <x>", false, std::vector<float>(400, 0.25f)};
    for (size_t i = 120; i < 160; ++i) data.samples[i] = kNan;
    data.samples[300] = kInf;
    data.samples[301] = -kInf;
    Trace q{"Q", true, std::vector<float>(400, 0.0f)};
    for (size_t i = 100; i < 200; ++i) q.samples[i] = 0.5f;
    for (size_t i = 300; i < 400; ++i) q.samples[i] = 0.5f;
    return {clock, data, q};
}

// Each change is {pin index, frame, new value}; all three name Q (index 2) at its edges at frames
// 100, 200 and 300.
const std::vector<OutputChange> kLogicChanges = {{2, 100, 0.5f}, {2, 200, 0.0f}, {2, 300, 0.5f}};

}  // namespace

TEST_CASE("CSV files read back through a CSV source bit for bit") {
    OutDir dir;
    const std::vector<Trace> traces = {
        {"gate", false, {0.0f, 0.5f, 0.1f, -0.0f, floatOf(1), std::numeric_limits<float>::max(), -1e-38f}},
        {"a,b \"q\"", true, {kNan, kInf, -kInf, 1.0f / 3.0f, 1e10f, -2.5e-7f, 0.333f}},
        {"1", true, {7, 8, 9, 10, 11, 12, 13}},  // a name that reads as a number
        {"held", true, {0.0f, 0.0f, -0.0f, -0.0f, 0.0f, 1.0f, 1.0f}},  // a text kept while the bits hold
    };
    const std::string path = dir.at("run.csv");
    writeCsv(path, traces);

    const std::string text = readAll(path);
    // rfind from 0 is a prefix test. The header quotes "a,b ..." because of its comma and doubles
    // its quotes, and it quotes "1" because that name reads as a number. 0.1f prints as
    // 0.100000001, which has enough digits to read back as the same float.
    CHECK(text.rfind("gate,\"a,b \"\"q\"\"\",\"1\",held\n0,nan,7,0\n0.5,inf,8,0\n0.100000001,-inf,9,-0\n-0,", 0) == 0);

    // By name, and by index where no name is that number.
    const std::vector<std::pair<size_t, std::string>> selections = {
        {0, "gate"}, {1, "a,b \"q\""}, {2, "1"}, {0, "0"}, {2, "2"}, {3, "held"}};
    // A selector matches a column name first and an index only when no name matches. So "1"
    // selects the column named "1" (index 2), not index 1, while "2" falls back to index 2 and "0"
    // to index 0.
    for (const auto& [t, selector] : selections) {
        CAPTURE(selector);
        {
            const auto got = readBack(path + "#" + selector, traces[t].samples.size() + 1);
            for (size_t i = 0; i < traces[t].samples.size(); ++i) {
                const float want = traces[t].samples[i];
                // NaN is compared only as NaN, since "nan" in text carries no payload; every other
                // value must match bit for bit, so -0 against 0 would fail.
                CHECK_MESSAGE((std::isnan(want) ? std::isnan(got[i]) : bitsOf(got[i]) == bitsOf(want)), i);
            }
            // The extra frame requested past the end of the file must render as 0.
            CHECK(got.back() == 0.0f);
        }
    }
}

#if PLUGHOST_HAVE_SNDFILE
// Unlike CSV, a float WAV stores the raw bits, so here every NaN payload must come back unchanged.
// libsndfile first confirms that the header describes 3 channels of 8 float frames at 44100 Hz.
TEST_CASE("WAV files read back through a WAV source bit for bit, NaN payloads included") {
    OutDir dir;
    const std::vector<Trace> traces = {
        {"Q", true, {0.0f, 0.5f, -0.0f, floatOf(1), 1.0f / 3.0f, -1.5f, 1e30f, 0.5f}},
        {"nans", true,
         {floatOf(0x7fc00000), floatOf(0xffc00000), floatOf(0x7fc12345), kInf, -kInf, floatOf(0x7fffffff), 0.0f,
          kNan}},
        {"flat", true, std::vector<float>(8, 0.25f)},
    };
    const std::string path = dir.at("out.wav");
    writeWav(path, traces, 44100);

    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    REQUIRE(file);
    sf_close(file);
    CHECK(info.channels == 3);
    CHECK(info.samplerate == 44100);
    CHECK(info.frames == 8);
    CHECK((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV);
    CHECK((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT);

    for (size_t c = 0; c < traces.size(); ++c) {
        CAPTURE(c);
        // A path with no selector reads channel 0; the others are chosen by index after '#'.
        const std::string text = c == 0 ? path : path + "#" + std::to_string(c);
        const auto got = readBack(text, 9);
        for (size_t i = 0; i < 8; ++i) CHECK_MESSAGE(bitsOf(got[i]) == bitsOf(traces[c].samples[i]), i);
        CHECK(got[8] == 0.0f);
    }
    // Channels are numbered from 0, so with 3 channels "#3" is one past the last, and parsing must
    // throw SourceError naming the count.
    const std::string missing = path + "#3";
    try {
        parseSource(missing, 48000);
        FAIL("channel 3 of 3 parsed");
    } catch (const SourceError& error) {
        CHECK(std::string(error.what()).find("channel 3 does not exist (the file has 3 channels, from 0)") !=
              std::string::npos);
    }
}
#endif

// 7 frames of 2 channels. The expected layout puts the RIFF size at byte 4, the format fields from
// byte 20, a fact chunk at 38 with its frame count at 46, and the data chunk at 50 with its byte
// count at 54, so the samples start at 58. That gives 58 + 7 * 2 * 4 = 114 bytes.
TEST_CASE("the WAV header carries exact sizes, so the file streams") {
    OutDir dir;
    const std::string path = dir.at("sizes.wav");
    writeWav(path, {{"a", true, std::vector<float>(7, 0.5f)}, {"b", true, std::vector<float>(7, -0.0f)}}, 44100);
    const std::string data = readAll(path);
    // memcpy reads in host byte order; the expected values match the file's little-endian fields
    // on a little-endian host.
    auto u32 = [&](size_t at) {
        uint32_t value;
        std::memcpy(&value, data.data() + at, 4);
        return value;
    };
    auto u16 = [&](size_t at) {
        uint16_t value;
        std::memcpy(&value, data.data() + at, 2);
        return value;
    };
    REQUIRE(data.size() == 58 + 7 * 2 * 4);
    CHECK(data.compare(0, 4, "RIFF") == 0);
    CHECK(u32(4) == data.size() - 8);
    CHECK(data.compare(8, 8, "WAVEfmt ") == 0);
    CHECK(u16(20) == 3);  // IEEE float
    CHECK(u16(22) == 2);
    CHECK(u32(24) == 44100);
    CHECK(u16(34) == 32);
    CHECK(data.compare(38, 4, "fact") == 0);
    CHECK(u32(46) == 7);
    CHECK(data.compare(50, 4, "data") == 0);
    CHECK(u32(54) == 7 * 2 * 4);
    // Samples are interleaved, so the first two words are frame 0 of channel a and then of channel
    // b.
    CHECK(u32(58) == bitsOf(0.5f));
    CHECK(u32(62) == bitsOf(-0.0f));
}

TEST_CASE("XML text: markup escaped, UTF-8 kept, other bytes as Latin-1, no character XML forbids") {
    struct Case {
        const char* text;
        size_t maxChars;
        const char* xml;
    };
    // A limit of npos means no cut; the cases with a number test truncation.
    constexpr size_t all = std::string_view::npos;
    const Case cases[] = {
        {"a < b & \"c\" > 'd'", all, "a &lt; b &amp; &quot;c&quot; &gt; &#39;d&#39;"},
        {"line\n  kept\tand tab", all, "line\n  kept\tand tab"},
        {"bell\x07 del\x7F c1\x85", all, "bell\xEF\xBF\xBD del\xEF\xBF\xBD c1\xEF\xBF\xBD"},
        {"utf-8 \xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xB5 kept", all, "utf-8 \xC3\xA9 \xE2\x86\x92 \xF0\x9F\x8E\xB5 kept"},
        {"latin-1 \xE9 and a cut \xE2\x86", all, "latin-1 \xC3\xA9 and a cut \xC3\xA2\xEF\xBF\xBD"},
        {"overlong \xC0\xAF", all, "overlong \xC3\x80\xC2\xAF"},
        {"overlong \xE0\x80\xAF", all, "overlong \xC3\xA0\xEF\xBF\xBD\xC2\xAF"},
        {"surrogate \xED\xA0\x80", all, "surrogate \xC3\xAD\xC2\xA0\xEF\xBF\xBD"},
        {"not characters \xEF\xBF\xBE \xEF\xBF\xBF", all, "not characters \xC3\xAF\xC2\xBF\xC2\xBE \xC3\xAF\xC2\xBF\xC2\xBF"},
        {"past U+10FFFF \xF4\x90\x80\x80", all, "past U+10FFFF \xC3\xB4\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"upSET & more", 5, "upSET\xE2\x80\xA6"},
        {"\xC3\xA9t\xC3\xA9 & co", 3, "\xC3\xA9t\xC3\xA9\xE2\x80\xA6"},
        {"a&b", 2, "a&amp;\xE2\x80\xA6"},
        {"exactly", 7, "exactly"},
    };
    // maxChars counts characters, not bytes, and the cut comes before escaping: "a&b" at 2 keeps
    // "a&", which becomes "a&amp;" followed by the ellipsis. Text that fits exactly, like
    // "exactly" at 7, gets no ellipsis.
    for (const Case& c : cases) {
        CAPTURE(c.text);
        CHECK(writers::xmlText(c.text, c.maxChars) == c.xml);
    }
}

TEST_CASE("base64: each length modulo 3 padded right, every byte value in the alphabet") {
    using namespace std::string_literals;
    const auto encode = [](const std::string& bytes, size_t size) {
        return writers::base64(reinterpret_cast<const unsigned char*>(bytes.data()), size);
    };
    // Prefixes of "foobar": a byte past the size is not zero, so reading it would show.
    const char* const prefixes[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    // The size is passed apart from the string, so each prefix of "foobar" checks both the padding
    // for its length modulo 3 and that no byte past the size is read.
    for (size_t size = 0; size < 7; ++size) {
        CAPTURE(size);
        CHECK(encode("foobar", size) == prefixes[size]);
    }
    // 48 bytes, a multiple of 3, encode to 64 characters with no padding, so the expected output
    // is the alphabet itself with each character once.
    const std::string alphabet =
        "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
        "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf"s;
    CHECK(encode(alphabet, alphabet.size()) == "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

TEST_CASE("JSON text: every string and key by the same rule as XML, so no text makes the document fail") {
    struct Case {
        const char* text;
        const char* utf8;
    };
    const Case cases[] = {
        {"ascii \"quoted\"", "ascii \"quoted\""},
        {"utf-8 \xC3\xA9 \xF0\x9F\x8E\xB5 kept", "utf-8 \xC3\xA9 \xF0\x9F\x8E\xB5 kept"},
        {"latin-1 caf\xE9, a cut \xE2\x86", "latin-1 caf\xC3\xA9, a cut \xC3\xA2\xC2\x86"},
        {"surrogate \xED\xA0\x80", "surrogate \xC3\xAD\xC2\xA0\xC2\x80"},
        {"tab\t and bell\x07", "tab\t and bell\x07"},  // JSON escapes controls; nothing is lost
    };
    // Keys and values both go through the conversion: the document is built with the raw text and
    // parsed back by the converted text, so a key left unconverted would not be found.
    for (const Case& c : cases) {
        CAPTURE(c.text);
        CHECK(writers::utf8Text(c.text) == c.utf8);
        nlohmann::ordered_json document;
        document["pins"] = nlohmann::ordered_json::array({{{"name", c.text}}});
        document["inputs"][c.text] = "Static";
        const std::string text = writers::jsonText(document);
        // jsonText ends the document with a newline.
        CHECK(text.back() == '\n');
        const auto back = nlohmann::ordered_json::parse(text);
        CHECK(back["pins"][0]["name"] == c.utf8);
        CHECK(back["inputs"][c.utf8] == "Static");
    }
}

// Each pass builds the same document twice: whole as a value, and stream in calls that must come
// in this order, member, then beginArray, then element per item, then endArray, then member, then
// finish. The three arrays are empty, one nested element, and four elements including an empty
// array and a non-UTF-8 string.
TEST_CASE("JSON text streamed a member and an element at a time is the whole document's text") {
    using Ordered = nlohmann::ordered_json;
    const Ordered nested = {{"a", 1}, {"list", Ordered::array({1.5, "two\nlines", Ordered::object()})}, {"none", nullptr}};
    const std::vector<Ordered> arrays[] = {{}, {nested}, {nested, 7, Ordered::array(), "caf\xE9"}};
    for (const std::vector<Ordered>& elements : arrays) {
        CAPTURE(elements.size());
        Ordered whole;
        writers::JsonTextStream stream;
        whole["name \xE9"] = "x\xE2\x86";
        stream.member("name \xE9", "x\xE2\x86");
        whole["items"] = Ordered::array();
        stream.beginArray("items");
        for (const Ordered& element : elements) {
            whole["items"].push_back(element);
            stream.element(element);
        }
        stream.endArray();
        whole["after"] = nested;
        stream.member("after", nested);
        CHECK(stream.finish() == writers::jsonText(whole));
    }
    // A stream with no members must finish as the text of an empty object.
    CHECK(writers::JsonTextStream().finish() == writers::jsonText(Ordered::object()));
}

TEST_CASE("SVG plot of a short run") {
    OutDir dir;
    const std::string path = dir.at("plot.svg");
    writeSvg(path, logicFixture(), kLogicChanges, "flip & flop", 48000);
    const std::string svg = readAll(path);

    CHECK(svg.rfind("<svg ", 0) == 0);
    // Guards the next line: size() - 7 on a shorter string would wrap around as size_t.
    CHECK(svg.size() >= 7);
    CHECK(svg.compare(svg.size() - 7, 7, "</svg>\n") == 0);
    CHECK(xmlProblem(svg) == "");
    CHECK(svg.find(">flip &amp; flop<") != std::string::npos);
    for (const char* name : {">Clock<", ">D &amp; &lt;x&gt;<", ">Q<"}) CHECK_MESSAGE(svg.find(name) != std::string::npos, name);
    // Exactly one element with this class per change, here 3.
    CHECK(count(svg, "class=\"change\"") == kLogicChanges.size());

    const auto paths = tracePaths(svg);
    REQUIRE(paths.size() == 3);
    for (const std::string& d : paths) {
        // NaN and inf become gaps and marks, never numbers in a path.
        CHECK_MESSAGE(d.find_first_not_of("MHV0123456789. -") == std::string::npos, d);
    }
    // The D trace is lifted over its NaN stretch and its two infinite samples.
    CHECK(count(paths[1], "M") == 3);
    // The 40 NaN frames make one mark, not one per frame; likewise each infinity gets one mark.
    CHECK(count(svg, "<title>NaN</title>") == 1);
    CHECK(count(svg, "<title>+inf</title>") == 1);
    CHECK(count(svg, "<title>-inf</title>") == 1);
}

TEST_CASE("SVG plot of a long run stays small and keeps single-frame detail") {
    OutDir dir;
    SUBCASE("10,000 frames of 5 busy traces") {
        std::vector<Trace> traces;
        // Four noise traces from seeds 0 to 3 and an output that flips on every frame, which gives
        // 9999 changes; the frame-0 value is the starting value, not a change.
        for (int t = 0; t < 4; ++t) traces.push_back({"in" + std::to_string(t), false, readBack("noise:seed=" + std::to_string(t), 10000)});
        Trace out{"out", true, std::vector<float>(10000)};
        std::vector<OutputChange> changes;
        for (int64_t i = 0; i < 10000; ++i) {
            out.samples[static_cast<size_t>(i)] = i % 2 ? 0.5f : 0.0f;
            if (i) changes.push_back({4, i, out.samples[static_cast<size_t>(i)]});
        }
        traces.push_back(out);
        const std::string path = dir.at("busy.svg");
        writeSvg(path, traces, changes, "busy", 48000);
        const std::string svg = readAll(path);
        // With 5 traces of 10000 busy frames and 9999 change marks, the file must stay under 600
        // KiB.
        CHECK(svg.size() < 600 * 1024);
        CHECK(xmlProblem(svg) == "");
    }
    SUBCASE("a one-frame spike in 20,000 flat frames still shows") {
        // A one-frame spike at the first, a middle and the last of 20000 frames. The spiked
        // trace's path must contain a vertical step (V) while the flat trace's path has none, so
        // the reduction keeps single frames.
        for (size_t spike : {size_t(0), size_t(12345), size_t(19999)}) {
            CAPTURE(spike);
            Trace flat{"flat", true, std::vector<float>(20000, 0.0f)};
            Trace spiked = flat;
            spiked.samples[spike] = 0.5f;
            // The same path is reused for all three spikes; each write replaces the last.
            const std::string path = dir.at("spike.svg");
            writeSvg(path, {flat, spiked}, {}, "spike", 48000);
            const auto paths = tracePaths(readAll(path));
            REQUIRE(paths.size() == 2);
            CHECK(paths[0].find('V') == std::string::npos);
            CHECK(paths[1].find('V') != std::string::npos);
        }
    }
}

TEST_CASE("SVG writer refuses changes that do not fit the traces") {
    OutDir dir;
    const std::string path = dir.at("bad.svg");
    // Pins are 0 to 2 with three traces, so pin 3 is refused; frame 401 lies past the 400 frames.
    CHECK(writeErrorOf([&] { writeSvg(path, logicFixture(), {{3, 10, 0.5f}}, "t", 48000); })
              .find("a change names pin 3 but there are 3 traces") != std::string::npos);
    CHECK(writeErrorOf([&] { writeSvg(path, logicFixture(), {{2, 401, 0.5f}}, "t", 48000); })
              .find("a change at frame 401 lies outside the 400 frames") != std::string::npos);
    // Neither refusal may leave the target or a temporary file.
    CHECK(dir.entries().empty());
}

TEST_CASE("writers leave the target complete or absent") {
    struct Writer {
        const char* name;
        std::function<void(const std::string&)> good;
        const char* magic;  // how a complete file starts
    };
    const std::vector<Writer> writers = {
        {"csv", [](const std::string& p) { writeCsv(p, logicFixture()); }, "Clock,"},
        {"svg", [](const std::string& p) { writeSvg(p, logicFixture(), kLogicChanges, "t", 48000); }, "<svg "},
        {"wav", [](const std::string& p) { writeWav(p, logicFixture(), 48000); }, "RIFF"},
    };
    // Each case runs every writer in a fresh directory.
    auto forEachWriter = [&](const std::function<void(const Writer&, OutDir&, const std::string&)>& body) {
        // Each writer runs in its own fresh directory, with a target named after the writer, such
        // as out.csv.
        for (const Writer& writer : writers) {
            const std::string name = writer.name;
            CAPTURE(name);
            OutDir dir;
            body(writer, dir, dir.at(std::string("out.") + writer.name));
        }
    };
    SUBCASE("a directory that does not exist") {
        forEachWriter([](const Writer& writer, OutDir& dir, const std::string&) {
            const std::string path = dir.at("no/such/dir/out");
            const std::string message = writeErrorOf([&] { writer.good(path); });
            // The message must start with "cannot write '<path>'" and stay on one line.
            CHECK(message.find("cannot write '" + path + "'") == 0);
            CHECK(message.find('\n') == std::string::npos);
            CHECK(dir.entries().empty());
        });
    }
    SUBCASE("a parent that is a file") {
        forEachWriter([](const Writer& writer, OutDir& dir, const std::string&) {
            writeAll(dir.at("plain"), "x");
            CHECK(!writeErrorOf([&] { writer.good(dir.at("plain") + "/out"); }).empty());
            // Only the blocking file remains; nothing was made beside it.
            CHECK(dir.entries() == std::set<std::string>{"plain"});
        });
    }
    SUBCASE("a target that is a directory is left as it was") {
        forEachWriter([](const Writer& writer, OutDir& dir, const std::string& target) {
            fs::create_directories(target);
            writeAll(target + "/keep", "kept");
            CHECK(writeErrorOf([&] { writer.good(target); }).find("cannot write '" + target + "'") == 0);
            CHECK(readAll(target + "/keep") == "kept");
            // The one entry is the target directory itself.
            CHECK(dir.entries().size() == 1);  // no temporary file left beside it
        });
    }
    SUBCASE("an existing file is replaced on success") {
        forEachWriter([](const Writer& writer, OutDir& dir, const std::string& target) {
            writeAll(target, "old contents");
            writer.good(target);
            CHECK(readAll(target).rfind(writer.magic, 0) == 0);
            // The old contents are gone, the file starts as a complete file of its kind, and no
            // temporary remains.
            CHECK(dir.entries().size() == 1);
        });
    }
#if !defined(_WIN32)
    SUBCASE("a write that runs out of room mid-file leaves the old file and no temporary") {
        // A file size limit makes writes fail part way, as a full disk would.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        REQUIRE(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        forEachWriter([&](const Writer& writer, OutDir& dir, const std::string& target) {
            writeAll(target, "old contents");
            rlimit small = saved;
            // 1000 bytes admits the 12 bytes of old contents but not a whole output of the
            // 400-frame fixture; the WAV samples alone take 400 * 3 * 4 = 4800 bytes.
            small.rlim_cur = 1000;
            REQUIRE(setrlimit(RLIMIT_FSIZE, &small) == 0);
            const std::string message = writeErrorOf([&] { writer.good(target); });
            // The limit is restored before any check, so the test's own output and later writes
            // are not cut short.
            setrlimit(RLIMIT_FSIZE, &saved);
            CHECK(message.find("cannot write '" + target + "'") == 0);
            CHECK(readAll(target) == "old contents");
            CHECK(dir.entries().size() == 1);
        });
        // Restores the default handling of SIGXFSZ once every writer has run.
        std::signal(SIGXFSZ, SIG_DFL);
    }
#endif
    SUBCASE("an existing file survives a run that fails after writing part of it") {
        // An output set holds the target open while a later step throws (pin 7 does not exist).
        // The exception leaves the scope before commit, and the target must keep its old contents
        // with no temporary left.
        forEachWriter([](const Writer&, OutDir& dir, const std::string& target) {
            writeAll(target, "old contents");
            CHECK(!writeErrorOf([&] {
                       writers::OutputSet files;
                       files.add("--csv", target);
                       files.open();
                       writeSvg(target + ".other", logicFixture(), {{7, 0, 0.0f}}, "t", 48000);
                   }).empty());
            CHECK(readAll(target) == "old contents");
            // The ".other" plot was refused as well, so the target is still the only entry.
            CHECK(dir.entries().size() == 1);
        });
    }
}

TEST_CASE("two outputs naming one file in any spelling are a usage error") {
    OutDir dir;
    struct Names {
        std::string first, second;
        bool same;
    };
    std::vector<Names> cases = {
        {"-", "-", true},
        {dir.at("x.csv"), dir.at("x.csv"), true},
        {dir.at("x.csv"), (dir.path / "." / "x.csv").string(), true},
        {dir.at("x.csv"), dir.at("y.csv"), false},
        {"-", dir.at("x.csv"), false},
#if defined(_WIN32)
        // Windows opens a name without its trailing dots and spaces, and in any case.
        {dir.at("x.csv"), dir.at("x.csv."), true},
        {dir.at("x.csv"), dir.at("x.csv "), true},
        {dir.at("x.csv. ."), dir.at("X.CSV"), true},
#else
        // The descriptor is the output, whatever standard output is.
        {"-", "/dev/stdout", true},
        {"/dev/fd/1", "/proc/self/fd/1", true},
        {dir.at("x.csv"), dir.at("x.csv."), false},
#endif
    };
    // The second name's message, or "" when it is taken as another output.
    auto refusal = [](const Names& names) -> std::string {
        // Only a Usage error counts as a refusal; any other ToolError code returns "", as if the
        // name were accepted.
        writers::OutputSet files;
        files.add("--csv", names.first);
        try {
            files.add("--plot", names.second);
            return "";
        } catch (const ToolError& error) {
            return error.code == ExitCode::Usage ? error.what() : "";
        }
    };
    for (const Names& names : cases) {
        CAPTURE(names.first);
        CAPTURE(names.second);
        const std::string message = refusal(names);
        // A case passes when the refusal message appears exactly when the two names are the same
        // output.
        CHECK((message.find("names the same file as") != std::string::npos) == names.same);
    }
#if !defined(_WIN32)
    // With no standard output at all (nothing behind /dev/stdout to look at)
    // two names of it are still one output.
    const int kept = dup(1);
    REQUIRE(kept >= 0);
    std::fflush(stdout);
    close(1);
    const std::string twoDashes = refusal({"-", "-", true}), dashAndName = refusal({"-", "/dev/stdout", true});
    // Descriptor 1 is put back before the checks, so their output reaches the real standard
    // output.
    dup2(kept, 1);
    close(kept);
    CHECK(twoDashes.find("names the same file as") != std::string::npos);
    CHECK(dashAndName.find("names the same file as") != std::string::npos);
#endif
}
