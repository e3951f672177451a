// plughost patch run as a user runs it: malformed patches, each with its exit
// code and the place it names; a module that crashes or hangs mid-patch, in
// a one-frame loop too; one that lies about its output state, caught by
// --verify; and a patch of 10,000 instances.
#include <doctest/doctest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "patch_test_support.h"
#include "tool_paths.h"

using namespace patch_test;
using Json = nlohmann::json;

namespace {

// What the five-module patch below writes, the same on linux32 and win32.
constexpr size_t kExpectedSize = 686931;
constexpr uint64_t kExpectedHash = 0xe282962acc615d1cull;

// A file that is no library.
const std::string kPlughostSource = native(PLUGHOST_SOURCE);

// The issue's example: a gate whose output sets a flip-flop, the flip-flop's
// complement fed back into the gate's threshold one frame late.
Json gatePatch() {
    return {{"rate", 48000},
            {"frames", 4800},
            {"block", 64},
            {"modules", {{"gate", deliverable("Kestrine")}, {"ff", deliverable("KestrineN")}}},
            {"inputs", {{"gate.upSET", "square:freq=20"}, {"gate.upRESET", "pulse:period=900,width=10"}, {"ff.upRESET", "0"}}},
            {"wires", {{"gate.OUT", "ff.upSET"}, {"ff.negOUT", "gate.Threshold", 1}}},
            {"record", {"gate.OUT", "ff.OUT", "ff.negOUT"}},
            {"layout", {{"gate", {40, 60}}, {"ff", {260, 60.5}}}}};
}

// Sets an environment variable the children inherit; an empty value removes it.
void setEnvironment(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    if (value.empty()) unsetenv(name);
    else setenv(name, value.c_str(), 1);
#endif
}

struct BadPatch {
    const char* what;
    std::function<void(Json&)> change;  // applied to gatePatch()
    int exitCode;
    const char* fragment;
};

// `count` instances on noise, `bad` among them when named: 32 at blocks of
// 512 make parts that two threads share from the second block on.
Json manyOnNoise(int count, const std::string& bad = "") {
    Json patch = {{"frames", 4096}, {"block", 512}, {"modules", Json::object()}, {"inputs", Json::object()}, {"record", Json::array()}};
    for (int i = 0; i < count; ++i) {
        const std::string name = "n" + std::to_string(i);
        patch["modules"][name] = deliverable(i % 2 ? "Kestrine" : "KestrineN");
        patch["inputs"][name + ".upSET"] = "noise:seed=" + std::to_string(i + 1) + ",min=0,max=1";
        patch["inputs"][name + ".upRESET"] = "noise:seed=" + std::to_string(i + 100) + ",min=0,max=1";
        if (i % 5 == 0) patch["record"].push_back(name + ".OUT");
    }
    if (!bad.empty()) {
        patch["modules"]["bad"] = fixture(bad);
        patch["inputs"]["bad.IN"] = "noise:seed=7";
    }
    return patch;
}

}  // namespace

TEST_CASE("a malformed patch is one line naming the place, with its exit code, and writes nothing") {
    const std::vector<BadPatch> cases = {
        {"unknown key", [](Json& p) { p["wire"] = Json::array(); }, 2, "wire: unknown key"},
        {"no modules", [](Json& p) { p.erase("modules"); }, 2, "modules: is missing"},
        {"instance name", [](Json& p) { p["modules"]["1st"] = deliverable("Kestrine"); }, 2, "modules.1st: '1st' is not an instance name"},
        {"missing library", [](Json& p) { p["modules"]["gate"] = "nowhere/none.sem"; }, 3, "modules.gate:"},
        {"not a library", [](Json& p) { p["modules"]["gate"] = kPlughostSource; }, 4, "modules.gate:"},
        {"unknown instance", [](Json& p) { p["inputs"]["gat.upSET"] = "0"; }, 7, "inputs.gat.upSET: no instance 'gat'"},
        {"unknown pin", [](Json& p) { p["wires"][0][1] = "ff.upSETT"; }, 7, "wires[0][1]: instance ff: unknown pin 'upSETT'"},
        {"unknown recorded pin", [](Json& p) { p["record"][1] = "ff.OUTT"; }, 7, "record[1]: instance ff"},
        {"source and wire", [](Json& p) { p["inputs"]["ff.upSET"] = "0"; }, 2, "ff.upSET is fed twice"},
        {"two wires", [](Json& p) { p["wires"].push_back({"ff.OUT", "ff.upSET"}); }, 2, "wires[2]: ff.upSET is fed twice (also by wires[0])"},
        {"wire into an output", [](Json& p) { p["wires"][0][1] = "ff.OUT"; }, 2, "wires[0][1]: a wire ends at an input"},
        {"wire out of an input", [](Json& p) { p["wires"][0][0] = "gate.upSET"; p["inputs"].erase("gate.upSET"); }, 2, "wires[0][0]: a wire starts at an output"},
        {"source on an output", [](Json& p) { p["inputs"]["ff.OUT"] = "0"; }, 2, "inputs.ff.OUT: ff.OUT is an output"},
        {"delay -1", [](Json& p) { p["wires"][1][2] = -1; }, 2, "wires[1][2]: a delay must be a whole number from 0"},
        {"delay 1.5", [](Json& p) { p["wires"][1][2] = 1.5; }, 2, "wires[1][2]: a delay must be a whole number"},
        {"delay as text", [](Json& p) { p["wires"][1][2] = "1"; }, 2, "wires[1][2]: a delay must be"},
        {"wire of one pin", [](Json& p) { p["wires"][0] = {"gate.OUT"}; }, 2, "wires[0]: must be [from, to]"},
        {"pin without instance", [](Json& p) { p["record"][0] = "OUT"; }, 2, "record[0]: 'OUT' is not instance.pin"},
        {"bad source", [](Json& p) { p["inputs"]["gate.upSET"] = "square:freq=x"; }, 8, "inputs.gate.upSET:"},
        {"missing input file", [](Json& p) { p["inputs"]["gate.upSET"] = "absent.csv"; }, 9, "inputs.gate.upSET:"},
        {"frames 0", [](Json& p) { p["frames"] = 0; }, 2, "frames: frames must be a whole number from 1"},
        {"rate 0", [](Json& p) { p["rate"] = 0; }, 2, "rate: must be a number of Hz from 1"},
        // A value the patch gave is named by its key, not by the option that would override it.
        {"rate past the limit", [](Json& p) { p["rate"] = 16777217; }, 2, "p.json: rate: must be a number of Hz from 1 to 16777216"},
        {"a comment that is no text", [](Json& p) { p["//"] = Json::array({"a"}); }, 2, "p.json: //: a comment must be text"},
        {"a control character in a pin name", [](Json& p) { p["inputs"]["gate.up\nSET"] = "0"; }, 7,
         "inputs.gate.up?SET: instance gate: unknown pin 'up?SET'"},
        {"a bad row in an input file", [](Json& p) { p["inputs"]["gate.upSET"] = "in.csv"; }, 9,
         "p.json: inputs.gate.upSET: bad source"},
        {"a misspelt library beside the patch", [](Json& p) { p["modules"]["ff"] = "Gate Mixr.sem"; }, 3,
         "modules.ff: library 'Gate Mixr.sem' not found beside the patch or beside plughost (did you mean Gate Mixer.sem?)"},
        {"a misspelt library beside plughost", [](Json& p) { p["modules"]["ff"] = "KestrineNN.sem"; }, 3,
         "(did you mean KestrineN.sem?)"},
        {"a name near nothing", [](Json& p) { p["modules"]["ff"] = "zz.sem"; }, 3, "not found beside the patch or beside plughost\n"},
#if !defined(_WIN32)  // where names differ by case
        {"a library in the wrong case", [](Json& p) { p["modules"]["ff"] = "kestrinen.sem"; }, 3, "(did you mean KestrineN.sem?)"},
#endif
        {"an unknown instance in layout", [](Json& p) { p["layout"] = {{"gate", {10, 20}}, {"fff", {0, 0}}}; }, 7,
         "p.json: layout.fff: no instance 'fff'"},
        {"a layout place of one number", [](Json& p) { p["layout"] = {{"gate", {10}}}; }, 2, "p.json: layout.gate: must be [x, y]"},
        {"a layout place of text", [](Json& p) { p["layout"] = {{"gate", {"10", 2}}}; }, 2, "p.json: layout.gate: must be [x, y]"},
        {"loop without a delay", [](Json& p) { p["wires"][1] = {"ff.OUT", "gate.Threshold"}; }, 2,
         "a loop without a delay: ff.OUT -> gate.Threshold -> gate.OUT -> ff.upSET"},
    };
    for (const BadPatch& bad : cases) {
        CAPTURE(bad.what);
        Scratch scratch;
        Json patch = gatePatch();
        bad.change(patch);
        writeText(scratch.at("p.json"), patch.dump(1));
        writeText(scratch.at("in.csv"), "v\n0.5\nlow\n");
        writeText(scratch.at("Gate Mixer.sem"), "");  // a near name for a misspelt library
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv")});
        CAPTURE(outcome.err);
        std::string err = outcome.err;  // Wine ends a line with \r\n
        err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
        CHECK(outcome.exitCode == bad.exitCode);
        CHECK(err.find(bad.fragment) != std::string::npos);
        CHECK(err.find(scratch.at("p.json")) != std::string::npos);
        CHECK(std::count(err.begin(), err.end(), '\n') == 1);
        CHECK_FALSE(exists(scratch.at("out.csv")));
    }
}

// Malformed JSON is named by the line and column where the parser stopped; a
// key given twice is named, where JSON would silently take the last.
TEST_CASE("a patch file that is not one patch's JSON is refused, naming the place") {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{\n  \"modules\": {\n    \"a\": \"x.sem\",\n  }\n}", "malformed JSON at line 4, column 3"},
        {"{\"modules\": [1, 2", "malformed JSON at line 1, column 18"},  // the end of the text
        {"\n\n   nul", "malformed JSON at line 3, column 7"},
        {R"({"modules": {"a": "x.sem", "a": "y.sem"}})", "modules.a: given twice"},
        {R"({"modules": {"a": "x.sem"}, "inputs": {"a.upSET": "0", "a.upSET": "1"}})", "inputs.a.upSET: given twice"},
        {R"({"modules": {"a": "x.sem"}, "wires": [["a.OUT", "a.upSET"], {"k": 1, "k": 2}]})", "wires[1].k: given twice"},
        {R"({"frames": 10, "frames": 20, "modules": {}})", "frames: given twice"},
    };
    for (const auto& [text, fragment] : cases) {
        CAPTURE(text);
        Scratch scratch;
        writeText(scratch.at("p.json"), text);
        const Outcome outcome = runTool({"patch", scratch.at("p.json")});
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == 2);
        CHECK(outcome.err.find(fragment) != std::string::npos);
    }
}

TEST_CASE("a loop names every pin on it in order, from the smallest instance name") {
    Scratch scratch;
    Json patch = {{"frames", 100},
                  {"modules", {{"c", deliverable("Kestrine")}, {"a", deliverable("Kestrine")}, {"b", deliverable("Kestrine")}}},
                  {"wires", Json::array({Json::array({"b.OUT", "c.upSET"}), Json::array({"c.OUT", "a.upRESET"}),
                                          Json::array({"a.OUT", "b.Threshold"})})}};
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json")});
    CHECK(outcome.exitCode == 2);
    CHECK(outcome.err.find("a.OUT -> b.Threshold -> b.OUT -> c.upSET -> c.OUT -> a.upRESET (") != std::string::npos);
}

TEST_CASE("relative library and file paths are taken from the patch file's folder") {
    Scratch scratch;
    writeText(scratch.at("in.csv"), "v\n0\n0.5\n0\n0.5\n");
    Json patch = {{"frames", 4},
                  {"modules", {{"g", deliverable("Ombrel Latch")}}},
                  {"inputs", {{"g.upSET", "in.csv#v"}}},
                  {"record", {"g.upSET", "g.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--csv", "-"});
    CAPTURE(outcome.err);
    CHECK(outcome.exitCode == 0);
    CHECK(outcome.out == "g.upSET,g.OUT\n0,0\n0.5,0.5\n0,0.5\n0.5,0.5\n");
}

TEST_CASE("a module that crashes mid-patch is named, exit 11, and no output is left behind") {
    Scratch scratch;
    Json patch = {{"frames", 5000},
                  {"block", 100},
                  {"modules", {{"before", deliverable("Kestrine")}, {"boom", fixture("crash_mid_run")}}},
                  {"inputs", {{"before.upSET", "square:freq=100"}}},
                  {"wires", Json::array({Json::array({"before.OUT", "boom.IN"})})},
                  {"record", {"before.OUT", "boom.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    writeText(scratch.at("kept.csv"), "kept");
    const Outcome outcome =
        runTool({"patch", scratch.at("p.json"), "--csv", scratch.at("kept.csv"), "-o", scratch.at("new.wav")});
    CAPTURE(outcome.err);
    CHECK(outcome.exitCode == 11);
    CHECK(outcome.err.find("instance boom (") != std::string::npos);
    CHECK(outcome.err.find("crashed in process") != std::string::npos);
    CHECK(readText(scratch.at("kept.csv")) == "kept");
    CHECK_FALSE(exists(scratch.at("new.wav")));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    CHECK(left == std::vector<std::string>{"kept.csv", "p.json"});
    // The guide runs the patch in a child of its own, and names the instance the same way.
    const Outcome guided = runTool({"guide", scratch.at("p.json"), "--out", scratch.at("g.html")});
    CAPTURE(guided.err);
    CHECK(guided.exitCode == 11);
    CHECK(guided.err.find("instance boom (") != std::string::npos);
    CHECK_FALSE(exists(scratch.at("g.html")));
}

TEST_CASE("a module that hangs mid-patch is stopped after --timeout and named by its instance, exit 12") {
    Scratch scratch;
    Json patch = {{"frames", 500},
                  {"modules", {{"fine", deliverable("Kestrine")}, {"stuck", fixture("hangs")}}},
                  {"inputs", {{"fine.upSET", "square:freq=100"}}},
                  {"wires", Json::array({Json::array({"fine.OUT", "stuck.IN"})})},
                  {"record", {"stuck.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--timeout", "1", "--csv", scratch.at("out.csv")});
    CAPTURE(outcome.err);
    CHECK(outcome.exitCode == 12);
    CHECK(outcome.err.find("instance stuck (") != std::string::npos);
    CHECK(outcome.err.find("hung in process") != std::string::npos);
    CHECK_FALSE(exists(scratch.at("out.csv")));
}

TEST_CASE("a module that crashes, hangs, ends its process or runs out of memory inside a one-frame loop, or crashes or hangs on another thread, is named by its instance") {
    // a, bad and c in a loop closed one frame late, run in that order: the
    // faulty instance fails past frame 1000 (or at its first call), in the
    // middle of a pass over the loop, where the calls name themselves with
    // one store each. Or bad among 31 instances that two threads share from
    // the second block on, where the thread that crashed, or the one stuck,
    // is the one named, also while the other thread is inside a call.
    struct Fault {
        const char* fixture;
        int exitCode;
        const char* what;
    };
    struct Place {
        const char* where;
        std::function<Json(const std::string&)> patch;
        const char* threads;
        std::vector<Fault> faults;
    };
    const auto loop = [](const std::string& bad) -> Json {
        return {{"frames", 4800},
                {"block", 64},
                {"modules", {{"a", deliverable("Kestrine")}, {"bad", fixture(bad)}, {"c", deliverable("Kestrine")}}},
                {"inputs", {{"a.upSET", "noise:seed=1"}, {"c.upRESET", "noise:seed=2"}}},
                {"wires", {{"a.OUT", "bad.IN"}, {"bad.OUT", "c.upSET"}, {"c.OUT", "a.upRESET", 1}}},
                {"record", {"c.OUT"}}};
    };
    const auto shared = [](const std::string& bad) { return manyOnNoise(31, bad); };
    // bad last in patch order, in the part the second thread claims while
    // the first sleeps 2 ms in each of its own part's calls: the crash must
    // be named from the crashing thread's word, not the first one in a call.
    const auto besideSleepers = [](const std::string& bad) {
        Json patch = manyOnNoise(0, bad);
        for (int i = 0; i < 31; ++i) patch["modules"]["a" + std::to_string(i)] = fixture("sleeps_in_process");
        return patch;
    };
    const std::vector<Fault> crashAndHang = {{"crash_mid_run", 11, "crashed in process"}, {"hangs_mid_run", 12, "hung in process"}};
    std::vector<Fault> inLoop = crashAndHang;
    inLoop.push_back({"exits_mid_run", 11, "ended the process in process (exit code 3)"});
#if !defined(__SANITIZE_ADDRESS__)  // the sanitized build sets module code no memory limit
    inLoop.push_back({"allocates_without_bound", 13, "out of memory in process (module code may use 1024 MiB)"});
#endif
    for (const Place& place : {Place{"a one-frame loop", loop, "1", inLoop}, Place{"another thread", shared, "2", crashAndHang},
                               Place{"another thread while the first is in a call", besideSleepers, "2", {crashAndHang[0]}}})
        for (const Fault& fault : place.faults) {
            CAPTURE(place.where);
            CAPTURE(fault.fixture);
            Scratch scratch;
            writeText(scratch.at("p.json"), place.patch(fault.fixture).dump());
            const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--no-sleep", "--timeout", "1", "--threads", place.threads});
            CAPTURE(outcome.err);
            CHECK(outcome.exitCode == fault.exitCode);
            CHECK(outcome.err.find("instance bad (") != std::string::npos);
            CHECK(outcome.err.find(fault.what) != std::string::npos);
        }
}

TEST_CASE("the recorded pins go to CSV, WAV and plot, and the patch to a Graphviz graph with its delays and loops") {
    Scratch scratch;
    writeText(scratch.at("p.json"), gatePatch().dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv"), "-o", scratch.at("out.wav"),
                                     "--plot", scratch.at("out.svg"), "--graph", scratch.at("out.dot")});
    CAPTURE(outcome.err);
    REQUIRE(outcome.exitCode == 0);
    const std::string csv = readText(scratch.at("out.csv"));
    CHECK(csv.substr(0, csv.find('\n')) == "gate.OUT,ff.OUT,ff.negOUT");
    CHECK(std::count(csv.begin(), csv.end(), '\n') == 4801);
    const std::string wav = readText(scratch.at("out.wav"));
    REQUIRE(wav.size() > 4800 * 3 * 4);
    CHECK(wav[22] == 3);  // one channel per recorded pin
    CHECK(wav.size() - wav.rfind("data") - 8 == 4800 * 3 * 4);
    CHECK(readText(scratch.at("out.svg")).find("ff.negOUT") != std::string::npos);
    const std::string dot = readText(scratch.at("out.dot"));
    CHECK(dot.rfind("digraph patch {", 0) == 0);
    // ff and gate form a loop through the delayed wire: both wires are marked, the delay labelled.
    CHECK(dot.find("[label=\"delay 1\", color=red, style=bold]") != std::string::npos);
    CHECK(std::count(dot.begin(), dot.end(), '>') >= 2);
    CHECK(dot.find("color=red];") != std::string::npos);
}

TEST_CASE("a module that reports Static while its output changes is caught by --verify, which names frame and pin") {
    Scratch scratch;
    Json patch = {{"frames", 2000},
                  {"modules", {{"liar", fixture("lies_static")}, {"ff", deliverable("KestrineN")}}},
                  // The liar itself is not put to sleep, as its input streams; what its
                  // claim does is tell ff that upSET holds, and ff (its inputs all
                  // held and none at 0) sleeps through the crossings that follow.
                  {"inputs", {{"liar.IN", "sine:freq=50,amp=0.6,offset=0.3"}, {"ff.upRESET", "0.1"}}},
                  {"wires", Json::array({Json::array({"liar.OUT", "ff.upSET"})})},
                  {"record", {"ff.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome lied = runTool({"patch", scratch.at("p.json"), "--verify", "--csv", scratch.at("out.csv")});
    CAPTURE(lied.err);
    CHECK(lied.exitCode == 1);
    CHECK(lied.out.find("verify: blocks of 1 with sleeping differ from blocks of 512 without sleeping at frame 101 on ff.OUT") == 0);
    CHECK_FALSE(exists(scratch.at("out.csv")));
    // The same patch with a module that tells the truth verifies.
    patch["modules"]["liar"] = fixture("healthy");
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome honest = runTool({"patch", scratch.at("p.json"), "--verify"});
    CHECK(honest.exitCode == 0);
    CHECK(honest.out.find("verify: 10 renders, every wire identical\n") == 0);
    // A claim of Static does not put to sleep an instance whose input streams:
    // it may keep something of that input (a count, a mean) it would miss asleep.
    const Json alone = {{"frames", 2000},
                        {"modules", {{"liar", fixture("lies_static")}}},
                        {"inputs", {{"liar.IN", "sine:freq=50"}}},
                        {"record", {"liar.OUT"}}};
    writeText(scratch.at("alone.json"), alone.dump());
    const Outcome called = runTool({"patch", scratch.at("alone.json"), "--json"});
    CHECK(called.exitCode == 0);
    CHECK(Json::parse(called.out)["instances"][0]["framesSlept"] == 0);
}

TEST_CASE("--verify names the first differing frame and pin and both renders, whatever the patch's block size") {
    // The liar's claim lets ff sleep through the crossing at frame 101 in a
    // render with sleeping; the renders without sleeping all agree. Where the
    // render at the patch's own size with sleeping happens to agree too (its
    // first stretch is long enough to hold the crossing awake), the next one
    // that differs is named.
    struct Row {
        int block;
        std::string named;
    };
    const std::vector<Row> rows = {
        {1, "blocks of 1 with sleeping differ from blocks of 1 without sleeping"},
        {3, "blocks of 3 with sleeping differ from blocks of 3 without sleeping"},
        {7, "blocks of 7 with sleeping differ from blocks of 7 without sleeping"},
        {64, "blocks of 64 with sleeping differ from blocks of 64 without sleeping"},
        {4096, "blocks of 1 with sleeping differ from blocks of 4096 without sleeping"},
    };
    Scratch scratch;
    const Json patch = {{"frames", 5000},
                        {"modules", {{"liar", fixture("lies_static")}, {"ff", deliverable("KestrineN")}}},
                        {"inputs", {{"liar.IN", "sine:freq=50,amp=0.6,offset=0.3"}, {"ff.upRESET", "0.1"}}},
                        {"wires", Json::array({Json::array({"liar.OUT", "ff.upSET"})})},
                        {"record", {"ff.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    for (const Row& row : rows) {
        CAPTURE(row.block);
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--verify", "--block", std::to_string(row.block)});
        CAPTURE(outcome.out);
        CHECK(outcome.exitCode == 1);
        CHECK(outcome.out == "verify: " + row.named + " at frame 101 on ff.OUT (0, not 0.5)\n");
    }
}

TEST_CASE("a patch of 10,000 instances runs, and the constant ones sleep") {
    Scratch scratch;
    Json patch = {{"frames", 256}, {"block", 64}, {"modules", Json::object()}, {"inputs", Json::object()},
                  {"wires", Json::array()}, {"record", {"m9999.OUT"}}};
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "m" + std::to_string(i);
        patch["modules"][name] = deliverable("Ombrel Latch");
        patch["inputs"][name + ".upRESET"] = "0.5";
        if (i == 0)
            patch["inputs"][name + ".upSET"] = "0.5";
        else
            patch["wires"].push_back({"m" + std::to_string(i - 1) + ".OUT", name + ".upSET"});
    }
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--json"});
    CAPTURE(outcome.err);
    REQUIRE(outcome.exitCode == 0);
    const Json summary = Json::parse(outcome.out);
    CHECK(summary.at("instances").size() == 10000);
    int64_t slept = 0;
    for (const Json& instance : summary.at("instances")) slept += instance.at("framesSlept").get<int64_t>();
    CHECK(slept > 0);
}

TEST_CASE("a patch of all five modules gives the same CSV bytes on every build") {
    // Loops through delays, a threshold fed by another module, every kind of source.
    const Json patch = {
        {"frames", 20000},
        {"block", 100},
        {"modules", {{"gate", deliverable("Kestrine")}, {"ff", deliverable("KestrineN")}, {"ps", deliverable("pSKestrineN")},
                     {"o1", deliverable("Ombrel Latch")}, {"o2", deliverable("Ombrel_Latch2")}}},
        {"inputs", {{"gate.upSET", "square:freq=300"}, {"gate.upRESET", "pulse:period=900,width=10"},
                    {"ff.upRESET", "noise:seed=4,min=0,max=0.7"}, {"o1.upSET", "sine:freq=440,amp=0.5"}, {"o1.upRESET", "0.4"},
                    {"o2.upRESET", "step:at=5000,from=0.1,to=0.9"}, {"ps.upRESET", "0.5"}}},
        {"wires", Json::array({Json::array({"gate.OUT", "ff.upSET"}), Json::array({"ff.negOUT", "gate.Threshold", 3}),
                               Json::array({"o1.OUT", "o2.upSET"}), Json::array({"o2.OUT", "ps.upSET", 7}),
                               Json::array({"ps.negOUT", "o2.Threshold", 2}), Json::array({"ff.OUT", "ps.Threshold"})})},
        {"record", {"gate.OUT", "ff.OUT", "ff.negOUT", "o1.OUT", "o2.OUT", "ps.OUT", "ps.negOUT", "ff.upRESET"}}};
    Scratch scratch;
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv")});
    REQUIRE(outcome.exitCode == 0);
    const std::string csv = readText(scratch.at("out.csv"));
    uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (unsigned char byte : csv) hash = (hash ^ byte) * 0x100000001b3ull;
    CHECK(csv.size() == kExpectedSize);
    CHECK(hash == kExpectedHash);
}

TEST_CASE("a patch file is read once, bounded, from a file, a pipe or standard input") {
    Scratch scratch;
    const Json patch = {{"frames", 500}, {"modules", {{"a", deliverable("Kestrine")}}}, {"inputs", {{"a.upSET", "square:freq=400"}}},
                        {"record", {"a.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    const Outcome fromFile = runTool({"patch", scratch.at("p.json"), "--csv", "-"});
    REQUIRE(fromFile.exitCode == 0);
    std::filesystem::create_directory(scratch.at("folder.json"));
    writeText(scratch.at("big.json"), std::string((16 << 20) + 1, ' '));
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* fragment;  // in stderr; for exit 0 the CSV must be fromFile's
    };
    const Row rows[] = {
        {"a folder", {"patch", scratch.at("folder.json")}, 2, "is a folder, not a patch file"},
        {"a file past the bound", {"patch", scratch.at("big.json")}, 2, "larger than 16 MiB"},
        {"missing", {"patch", scratch.at("none.json")}, 2, "no such patch file"},
#if !defined(_WIN32)
        {"a device", {"patch", "/dev/zero"}, 2, "not a regular file, a pipe or standard input"},
        {"standard input", {"/bin/sh", "-c", "exec \"$0\" patch - --csv - <\"$1\"", kPlughost, scratch.at("p.json")}, 0, ""},
        {"/dev/stdin", {"/bin/sh", "-c", "cat \"$1\" | exec \"$0\" patch /dev/stdin --csv -", kPlughost, scratch.at("p.json")}, 0, ""},
        {"a FIFO", {"/bin/sh", "-c", "mkfifo \"$1.fifo\" && { cat \"$1\" >\"$1.fifo\" & exec \"$0\" patch \"$1.fifo\" --csv -; }", kPlughost, scratch.at("p.json")}, 0, ""},
#endif
    };
    for (const Row& row : rows) {
        CAPTURE(row.what);
        const bool shell = row.args.front() == "/bin/sh";
        const Outcome outcome = shell ? ::runTool(row.args.front(), {row.args.begin() + 1, row.args.end()}) : runTool(row.args);
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == row.exitCode);
        if (row.exitCode == 0) CHECK(outcome.out == fromFile.out);
        else CHECK(outcome.err.find(row.fragment) != std::string::npos);
    }
}

TEST_CASE("--verify --json prints one JSON document, the verdict on standard error") {
    Scratch scratch;
    writeText(scratch.at("p.json"), gatePatch().dump());
    const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--verify", "--json"});
    REQUIRE(outcome.exitCode == 0);
    CHECK(Json::parse(outcome.out).at("instances").size() == 2);
    CHECK(outcome.err.find("verify: ") == 0);
}

TEST_CASE("a one-frame loop reads its outputs' first samples one frame late, asleep or awake") {
    // KestrineN starts with negOUT at 0.5: fed back into its own upSET one
    // frame late, frame 1 sees a rising crossing and sets OUT; OUT fed back
    // into upRESET one frame late resets it at frame 2, and so on: a clock
    // of two frames that starts only if frame 0's samples are read at frame 1.
    Scratch scratch;
    const Json patch = {{"frames", 8},
                        {"block", 4},
                        {"modules", {{"ff", deliverable("KestrineN")}}},
                        {"wires", Json::array({Json::array({"ff.negOUT", "ff.upSET", 1}), Json::array({"ff.OUT", "ff.upRESET", 1})})},
                        {"record", {"ff.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    for (const char* sleep : {"--no-sleep", "--verify"}) {
        CAPTURE(sleep);
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), sleep, "--csv", "-"});
        REQUIRE(outcome.exitCode == 0);
        CHECK(outcome.out == "ff.OUT\n0\n0.5\n0\n0.5\n0\n0.5\n0\n0.5\n");
    }
}

TEST_CASE("--frame-limit refuses a run longer than it, also one an input file makes long") {
    Scratch scratch;
    std::string column = "v\n";
    for (int i = 0; i < 300; ++i) column += i % 2 ? "0.5\n" : "0\n";
    writeText(scratch.at("in.csv"), column);
    Json patch = {{"modules", {{"g", deliverable("Ombrel Latch")}}}, {"inputs", {{"g.upSET", "in.csv#v"}}}, {"record", {"g.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    struct Case {
        std::vector<std::string> options;
        int exitCode;
    };
    const Case cases[] = {
        {{"--frame-limit", "299"}, 2},                    // the file's 300 frames
        {{"--frame-limit", "300"}, 0},
        {{"--frame-limit", "100", "--frames", "101"}, 2},  // frames given
        {{"--frame-limit", "100", "--frames", "100"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"patch", scratch.at("p.json"), "--csv", scratch.at("out.csv")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CAPTURE(c.options);
        const Outcome outcome = runTool(args);
        CHECK(outcome.exitCode == c.exitCode);
        if (c.exitCode) {
            CHECK(outcome.err.find("frames, more than the limit of ") != std::string::npos);
            CHECK_FALSE(exists(scratch.at("out.csv")));
        }
        std::remove(scratch.at("out.csv").c_str());
    }
}

TEST_CASE("--threads writes what one thread writes, and takes 1 to 64") {
    Scratch scratch;
    writeText(scratch.at("p.json"), manyOnNoise(40).dump());
    std::vector<Json> summaries;
    std::vector<std::string> csvs;
    for (const char* threads : {"1", "3"}) {
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--threads", threads, "--json", "--csv", scratch.at("out.csv")});
        REQUIRE(outcome.exitCode == 0);
        Json summary = Json::parse(outcome.out);
        for (Json& instance : summary["instances"]) instance.erase("seconds");
        summaries.push_back(summary);
        csvs.push_back(readText(scratch.at("out.csv")));
    }
    CHECK(summaries[1] == summaries[0]);
    CHECK(csvs[1] == csvs[0]);
    for (const char* bad : {"0", "65", "two", "-1"}) {
        CAPTURE(bad);
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--threads", bad});
        CHECK(outcome.exitCode == 2);
        CHECK(outcome.err.find("--threads") != std::string::npos);
    }
}

TEST_CASE("an input file that shrinks or changes while the run reads it is exit 9 naming it, and nothing is written") {
    // The fixture rewrites the file once it has processed 1000 frames, deep
    // inside a run the file's own length sets: cut to half, the reader meets
    // its end early; written twice over, the reader finds all it expects, and
    // only the file's changed stamp after the run tells.
    struct Row {
        const char* variable;
        const char* said;
    };
    for (const Row& row : {Row{"FIXTURE_SHRINK", "was cut short while it was read"}, Row{"FIXTURE_GROW", "changed while the run read it"}}) {
        CAPTURE(row.variable);
        Scratch scratch;
        std::string column = "v\n";
        for (int i = 0; i < 20000; ++i) column += i % 7 ? "0.5\n" : "0\n";
        writeText(scratch.at("in.csv"), column);
        const Json patch = {{"block", 64},
                            {"modules", {{"cut", fixture("changes_input")}}},
                            {"inputs", {{"cut.IN", "in.csv#v"}}},
                            {"record", {"cut.OUT"}}};
        writeText(scratch.at("p.json"), patch.dump());
        writeText(scratch.at("kept.csv"), "kept");
        setEnvironment(row.variable, scratch.at("in.csv"));
        const Outcome outcome = runTool({"patch", scratch.at("p.json"), "--csv", scratch.at("kept.csv"), "-o", scratch.at("new.wav")});
        setEnvironment(row.variable, "");
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == 9);
        CHECK(outcome.err.find("p.json: inputs.cut.IN: bad source '") != std::string::npos);
        CHECK(outcome.err.find("in.csv' " + std::string(row.said)) != std::string::npos);
        CHECK(readText(scratch.at("kept.csv")) == "kept");
        CHECK_FALSE(exists(scratch.at("new.wav")));
    }
}

#if !defined(_WIN32)
TEST_CASE("a long render shows its progress on a terminal, one line rewritten in place and cleared; nowhere else") {
    // 1,250 calls that sleep 2 ms each: a render of more than two seconds whatever the machine.
    Scratch scratch;
    const Json patch = {{"frames", 80000},
                        {"block", 64},
                        {"modules", {{"slow", fixture("sleeps_in_process")}}},
                        {"inputs", {{"slow.IN", "square:freq=5"}}},
                        {"record", {"slow.OUT"}}};
    writeText(scratch.at("p.json"), patch.dump());
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    REQUIRE(pid >= 0);
    if (pid == 0) {  // standard error the terminal, standard output a file
        const int out = open(scratch.at("out.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        execl(PLUGHOST_PATH, PLUGHOST_PATH, "patch", scratch.at("p.json").c_str(), "--json", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string shown;
    char buffer[4096];
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR);)
        if (got > 0) shown.append(buffer, static_cast<size_t>(got));
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    CHECK(WIFEXITED(status));
    CHECK(WEXITSTATUS(status) == 0);
    CAPTURE(shown);
    CHECK(shown.find("plughost: ") != std::string::npos);
    CHECK(shown.find(" of 80,000 frames (") != std::string::npos);
    CHECK(shown.find(" elapsed, about ") != std::string::npos);
    CHECK(shown.find('\n') == std::string::npos);  // one line, rewritten
    // Cleared at the end: the last stretch between carriage returns is blank.
    REQUIRE(shown.size() > 1);
    CHECK(shown.back() == '\r');
    const size_t before = shown.rfind('\r', shown.size() - 2);
    REQUIRE(before != std::string::npos);
    CHECK(shown.find_first_not_of(' ', before + 1) == shown.size() - 1);
    CHECK(Json::parse(readText(scratch.at("out.json")))["frames"] == 80000);

    const Outcome piped = runTool({"patch", scratch.at("p.json")});
    CHECK(piped.exitCode == 0);
    CHECK(piped.err.empty());
}
#endif
