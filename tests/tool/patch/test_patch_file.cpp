// Hostile patch files, each refused with one line naming the file and the
// place; what an editor writes accepted as a user expects; loops of every
// size; module code that crashes or hangs while it loads; a module that
// floods the host inside one call.
#include <doctest/doctest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patch_test_support.h"

using namespace patch_test;
using Json = nlohmann::json;

namespace {

// Two instances, a wire between them, a source and a recorded pin: the
// smallest patch every row below can spoil.
Json smallPatch() {
    // The 300 frames and block of 64 are the numbers later rows compare against: the plain run
    // reports blockSize 64, and a block longer than 300 frames is cut to 300. The two input
    // strings become sources s0 and s1 in the graph test.
    return {{"frames", 300},
            {"block", 64},
            {"modules", {{"a", deliverable("Kestrine")}, {"b", deliverable("KestrineN")}}},
            {"inputs", {{"a.upSET", "square:freq=400"}, {"b.upRESET", "pulse:period=70,width=3"}}},
            {"wires", Json::array({Json::array({"a.OUT", "b.upSET"})})},
            {"record", {"a.OUT", "b.OUT", "b.negOUT"}}};
}

// Writes depth copies of open and then depth copies of close, so nested("[", "]", 2) gives "[[]]"
// and a depth of 0 or less gives an empty string. With the five-byte opener "{\"a\":" and 100000
// levels, the text is 600000 bytes.
std::string nested(const std::string& open, const std::string& close, int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}

// One row of the refusal table: a label for CAPTURE, the exact bytes written to p.json, the
// expected exit code and a substring the one error line must contain.
struct RawPatch {
    const char* what;
    std::string text;
    int exitCode;
    std::string fragment;
};

}  // namespace

TEST_CASE("a patch file that is no patch JSON is one line naming the file and the place") {
    const std::string good = smallPatch().dump();
    const std::vector<RawPatch> cases = {
        {"arrays thousands deep", "{\"record\": " + nested("[", "]", 100000) + "}", 2,
         "p.json: line 1, column 75: arrays and objects nested deeper than 64 levels"},
        {"objects thousands deep, on a later line", "{\n \"layout\": " + nested("{\"a\":", "}", 100000) + "}", 2,
         "p.json: line 2, column 327: arrays and objects nested deeper than 64 levels"},
        // Brackets inside a string are text: the depth is 1 and the parse goes on to the next problem.
        {"brackets in a string", "{\"//\": \"" + nested("[", "]", 1000) + "\"}", 2, "p.json: modules: is missing"},
        {"a number past a double", "{\"rate\": 1e400}", 2, "p.json: rate: a number beyond the range of a double"},
        {"a number past a double in a wire", "{\"wires\": [[\"a.OUT\", \"b.upSET\"], [\"a.OUT\", \"b.upRESET\", -1e999]]}", 2,
         "p.json: wires[1][2]: a number beyond the range of a double"},
        {"a NUL after the document", good + std::string(1, '\0'), 2, "p.json: malformed JSON at line 1, column " +
                                                                          std::to_string(good.size() + 1)},
        {"garbage after the document", good + "\n}x", 2, "p.json: malformed JSON at line 2, column 1"},
        {"UTF-16 little-endian", std::string("\xff\xfe{\0}\0", 6), 2, "p.json: the file is UTF-16; save it as UTF-8"},
        {"UTF-16 big-endian", std::string("\xfe\xff\0{\0}", 6), 2, "p.json: the file is UTF-16; save it as UTF-8"},
        {"UTF-16 without a mark", std::string("{\0}\0", 4), 2, "p.json: the file is UTF-16; save it as UTF-8"},
    };
    // Each row writes into its own Scratch, so a CSV left behind by an earlier row cannot affect
    // the exists check.
    for (const RawPatch& bad : cases) {
        CAPTURE(bad.what);
        Scratch scratch;
        writeText(scratch.at("p.json"), bad.text);
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv")});
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == bad.exitCode);
        CHECK(outcome.err.find(bad.fragment) != std::string::npos);
        // Counting newlines holds the refusal to exactly one line on stderr; a second line of any
        // kind fails the row.
        CHECK(std::count(outcome.err.begin(), outcome.err.end(), '\n') == 1);
        CHECK_FALSE(exists(scratch.at("out.csv")));
    }
}

#if !defined(_WIN32)
// Windows file names hold no control characters and are UTF-16.
TEST_CASE("control characters and broken UTF-8 in the patch file's own name are shown as '?'") {
    // A raw newline, a byte that is not valid UTF-8, and a carriage return with an escape. The
    // patch is refused with exit 2, so the name must appear in the error line, with the bad byte
    // between p and q replaced by '?'.
    for (const std::string& name : {std::string("p\nq.json"), std::string("p\xff" "q.json"), std::string("p\rq\x1b.json")}) {
        CAPTURE(name);
        Scratch scratch;
        writeText(scratch.at(name), "{\"record\": 1}");
        const Outcome outcome = runTool({"patch", scratch.at(name)});
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == 2);
        // One newline in stderr also shows that the newline inside the first name was not printed
        // as it stands.
        CHECK(std::count(outcome.err.begin(), outcome.err.end(), '\n') == 1);
        CHECK(outcome.err.find("p?q") != std::string::npos);
    }
}
#endif

TEST_CASE("what an editor writes runs as the same patch without it") {
    struct Variant {
        const char* what;
        std::function<void(Json&)> change;  // applied to smallPatch()
        std::string before;                 // bytes before the JSON text
        // Extra command-line arguments, appended after --json.
        std::vector<std::string> args;
        // The blockSize the --json summary must report.
        int blockSize;
    };
    const std::vector<Variant> cases = {
        {"a UTF-8 byte-order mark", {}, "\xef\xbb\xbf", {}, 64},
        {"node positions", [](Json& p) { p["layout"] = {{"a", {10.5, -3}}, {"b", {200, 1e6}}}; }, "", {}, 64},
        {"a wire delay of 0", [](Json& p) { p["wires"][0].push_back(0); }, "", {}, 64},
        // The patch's block is a default: a shorter run shrinks it, as it does 512.
        {"a block longer than the run", [](Json& p) { p["block"] = 5000; }, "", {}, 300},
        {"a block longer than --frames", [](Json& p) { p["frames"] = 30000; p["block"] = 400; }, "", {"--frames", "300"}, 300},
    };
    // The plain run's CSV is the reference that every variant must match byte for byte; p.json and
    // out.csv are rewritten by each row.
    Scratch scratch;
    writeText(scratch.at("plain.json"), smallPatch().dump());
    const Outcome plain = runTool({"patch", scratch.at("plain.json"), "--csv", scratch.at("plain.csv")});
    REQUIRE(plain.exitCode == 0);
    const std::string expected = readText(scratch.at("plain.csv"));
    for (const Variant& variant : cases) {
        CAPTURE(variant.what);
        Json patch = smallPatch();
        // The byte-order-mark row leaves change empty, and calling an empty std::function would
        // throw, hence the test.
        if (variant.change) variant.change(patch);
        writeText(scratch.at("p.json"), variant.before + patch.dump());
        std::vector<std::string> args = {"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv"), "--json"};
        args.insert(args.end(), variant.args.begin(), variant.args.end());
        const Outcome outcome = runTool(args);
        CAPTURE(outcome.err);
        REQUIRE(outcome.exitCode == 0);
        // In the fourth row, a block of 5000 against 300 frames is reported as 300. In the fifth,
        // --frames 300 replaces the patch's 30000, so its block of 400 also drops to 300.
        CHECK(Json::parse(outcome.out).at("blockSize") == variant.blockSize);
        // Matching the block-64 CSV shows that neither the block size nor the added keys change
        // the samples.
        CHECK(readText(scratch.at("out.csv")) == expected);
    }
    // The block the user gives is no default: one longer than the run is named.
    writeText(scratch.at("p.json"), smallPatch().dump());
    // p.json holds the plain patch again, since the loop left the last variant in it; no --csv is
    // given because the run is refused.
    const Outcome given = runTool({"patch", scratch.at("p.json"), "--block", "5000"});
    CHECK(given.exitCode == 2);
    CHECK(given.err.find("--block 5000 is longer than the run (300 frames)") != std::string::npos);
}

TEST_CASE("a loop of any size without a delay names its pins; with one it runs") {
    for (int size : {1, 2, 3, 5}) {
        for (bool delayed : {false, true}) {
            CAPTURE(size);
            CAPTURE(delayed);
            // i0 -> i1 -> ... -> i0, each OUT into the next one's upSET.
            Json patch = {{"frames", 200}, {"modules", Json::object()}, {"wires", Json::array()}, {"record", {"i0.OUT"}}};
            std::string loop;
            for (int i = 0; i < size; ++i) {
                // The modulo wraps the last instance back to i0; with size 1, i0.OUT feeds
                // i0.upSET directly.
                const std::string name = "i" + std::to_string(i), next = "i" + std::to_string((i + 1) % size);
                patch["modules"][name] = deliverable("Kestrine");
                // A width of i+1 gives each instance its own reset pulse.
                patch["inputs"][name + ".upRESET"] = "pulse:period=50,width=" + std::to_string(i + 1);
                Json wire = {name + ".OUT", next + ".upSET"};
                // Only the last wire gets a delay of 3, and that one delay must be enough to let
                // the whole loop run.
                if (delayed && i == size - 1) wire.push_back(3);
                patch["wires"].push_back(wire);
                // For size 2 this builds "i0.OUT -> i1.upSET -> i1.OUT -> i0.upSET", the pin list
                // expected in the error.
                loop += (loop.empty() ? "" : " -> ") + name + ".OUT -> " + next + ".upSET";
            }
            Scratch scratch;
            writeText(scratch.at("p.json"), patch.dump());
            const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--verify"});
            CAPTURE(outcome.err);
            if (delayed) {
                CHECK(outcome.exitCode == 0);
                CHECK(outcome.out.find("every wire identical") != std::string::npos);
            } else {
                CHECK(outcome.exitCode == 2);
                // The match stops at " (give one", so the wording of the advice after the pins is
                // left free.
                CHECK(outcome.err.find("p.json: wires: a loop without a delay: " + loop + " (give one") != std::string::npos);
            }
        }
    }
}

TEST_CASE("the graph shows each source as a node of its own, its text escaped for DOT") {
    Scratch scratch;
    Json patch = smallPatch();
#if defined(_WIN32)
    const std::string file = "in.csv";  // Windows takes no quote or backslash in a file name
#else
    const std::string file = "in \"q\" \\.csv";
#endif
    // A CSV with one column, v, and one value, 0.5; the "#v" suffix on the input selects that
    // column.
    writeText(scratch.at(file), "v\n0.5\n");
    patch["inputs"]["b.upRESET"] = file + "#v";
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--graph", scratch.at("p.dot")});
    CAPTURE(outcome.err);
    REQUIRE(outcome.exitCode == 0);
    const std::string dot = readText(scratch.at("p.dot"));
    CAPTURE(dot);
    // Nodes are numbered in name order (a, b) and sources in pin order (a.upSET, b.upRESET).
    CHECK(dot.find("  s0 [shape=box, style=rounded, label=\"square:freq=400\"];\n  s0 -> n0:p0;\n") != std::string::npos);
#if !defined(_WIN32)
    // DOT escaping turns each quote into \" and each backslash into \\, and the C++ literal
    // doubles the backslashes again.
    CHECK(dot.find("in \\\"q\\\" \\\\.csv#v\"];\n  s1 -> n1:p1;\n") != std::string::npos);
#endif
}

TEST_CASE("module code that crashes or hangs while its library loads is named by its library and instances") {
    struct Fault {
        const char* fixture;
        std::vector<std::string> args;
        int exitCode;
        const char* happened;
    };
    // A crash must exit with 11 and a hang with 12. The hanging fixture gets --timeout 1 so the
    // run ends instead of waiting on it.
    for (const Fault& fault : {Fault{"crash_in_make_module", {}, 11, "the module crashed in makeModule"},
                               Fault{"hangs_in_properties", {"--timeout", "1"}, 12, "the module hung in getModuleProperties"}}) {
        CAPTURE(fault.fixture);
        Scratch scratch;
        // shot and twin load the same library, so one message must name both instances along with
        // the library's path.
        Json patch = {{"frames", 100},
                      {"modules", {{"fine", deliverable("Kestrine")}, {"shot", fixture(fault.fixture)},
                                   {"twin", fixture(fault.fixture)}}},
                      {"record", {"fine.OUT"}}};
        writeText(scratch.at("p.json"), patch.dump());
        std::vector<std::string> args = {"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv")};
        args.insert(args.end(), fault.args.begin(), fault.args.end());
        const Outcome outcome = runTool(args);
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == fault.exitCode);
        CHECK(outcome.err.find("instances shot, twin (" + fixture(fault.fixture) + "): " + fault.happened) !=
              std::string::npos);
        // When a library fails to load, no CSV may be written, not even a partial one.
        CHECK_FALSE(exists(scratch.at("out.csv")));
    }
}

// An address-space limit leaves AddressSanitizer no room for its shadow memory.
#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
TEST_CASE("a module that asks on every sample costs the patch host no memory per request, and each report is counted") {
    // Two requests a sample in calls of 2^20 frames: a log of one call would
    // take over 100 MB, more than the address space the shell leaves below.
    constexpr int64_t kFrames = 2 * 1048576;
    // 98304 KiB is 96 MiB, below the more than 100 MB that a log of one call would need.
    constexpr int kAddressSpaceKiB = 98304;
    Scratch scratch;
    const Json patch = {{"frames", kFrames}, {"block", 1048576}, {"modules", {{"m", fixture("requests_every_sample")}}},
                        {"inputs", {{"m.IN", "0.5"}}}, {"record", {"m.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    // The global runTool starts /bin/sh, which sets the limit and then execs the host, so the
    // limit applies to the host itself. "$0" is PLUGHOST_PATH and "$@" the remaining arguments.
    const Outcome outcome = ::runTool("/bin/sh", {"-c", "ulimit -v " + std::to_string(kAddressSpaceKiB) + " && exec \"$0\" \"$@\"",
                                                  PLUGHOST_PATH, "patch", scratch.at("p.json"), "--json"});
    CAPTURE(outcome.err);
    REQUIRE(outcome.exitCode == 0);
    const Json instance = Json::parse(outcome.out).at("instances").at(0);
    // Every report must be counted even though no log of them is kept: at least one per frame of
    // the 2^21.
    CHECK(instance.at("reports").get<int64_t>() >= kFrames);
    // Only 100 reports are listed, however many are counted.
    CHECK(instance.at("reportsListed").size() == 100);
}
#endif
