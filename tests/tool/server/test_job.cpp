// One patch job behind plughost patch and the server's page: for a table of
// patches, failures included, a run through the server and the command run
// in FOLDER write the same files byte for byte and end with the same exit
// code and line, and the server says where the fault is as data (the JSON
// path, the instance) the page marks without reading the line.
#include <doctest/doctest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include "served.h"

using namespace served;

namespace {

struct Run {
    int exitCode = 0;
    std::string line;  // the last line on standard error, without "plughost: "
    std::string out;
};

// plughost patch NAME in FOLDER, its outputs into `into`.
Run command(const fs::path& folder, const std::string& name, const fs::path& into, bool verify) {
    const std::string stem = (into / name.substr(0, name.size() - 5)).string();
    const std::string line = "cd '" + folder.string() + "' && " + PLUGHOST_PATH + " patch " + name + " --timeout 1 --json" +
                             (verify ? " --verify" : "") + " --csv '" + stem + ".csv' -o '" + stem + ".wav' --plot '" + stem +
                             ".svg' --graph '" + stem + ".dot' >'" + stem + ".out' 2>'" + stem + ".err'";
    const int status = std::system(line.c_str());
    Run run;
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream err(readFile(stem + ".err"));
    for (std::string each; std::getline(err, each);)
        if (!each.empty()) run.line = each.rfind("plughost: ", 0) == 0 ? each.substr(10) : each;
    run.out = readFile(stem + ".out");
    return run;
}

Json chain(const std::string& library, int64_t frames = 5000) {
    return {{"frames", frames},
            {"block", 100},
            {"modules", {{"before", "Kestrine.sem"}, {"a", library}}},
            {"inputs", {{"before.upSET", "square:freq=100"}}},
            {"wires", Json::array({Json::array({"before.OUT", "a.IN"})})},
            {"record", {"before.OUT", "a.OUT"}}};
}

struct Row {
    const char* what;
    Json patch;
    bool verify;
    int exitCode;            // 0: it runs, and the files are compared
    Json path, instance;     // where the server says the fault is
    const char* line;        // the start of the one line
    int commandExitCode;     // the command's, where its rule for files differs from the server's; else exitCode
};

}  // namespace

TEST_CASE("serve and plughost patch: one job, the same files and the same result, failures included") {
    Scratch folder;
    for (const char* name : {"crash_in_make_module", "crash_mid_run", "hangs_mid_run", "exits_mid_run", "lies_static"})
        fs::copy_file(fs::path(FIXTURE_DIR) / (std::string(name) + ".sem"), folder.path / (std::string(name) + ".sem"));
    // pSKestrineN.sem in FOLDER a link out of it, to another module: the
    // server does not list it, and runs the pSKestrineN.sem beside plughost,
    // exactly the file it checked; the command follows the link.
    fs::create_symlink(fs::path(FIXTURE_DIR) / "crash_mid_run.sem", folder.path / "pSKestrineN.sem");
    Server server(folder.path, {"--timeout", "1"});
    const Json fine = Json::parse(readFile(fs::path(SEM_DIST_DIR) / "examples" / "one-shot.json"));
    Json loop = chain("crash_mid_run.sem");
    loop["modules"] = {{"x", "KestrineN.sem"}, {"y", "KestrineN.sem"}};
    loop["inputs"] = Json::object();
    loop["wires"] = Json::array({Json::array({"x.OUT", "y.upSET"}), Json::array({"y.OUT", "x.upSET"})});
    loop["record"] = {"x.OUT"};
    // The liar's claim of Static lets ff sleep through a crossing with sleeping.
    const Json lies = {{"frames", 2000},
                       {"modules", {{"liar", "lies_static.sem"}, {"ff", "KestrineN.sem"}}},
                       {"inputs", {{"liar.IN", "sine:freq=50,amp=0.6,offset=0.3"}, {"ff.upRESET", "0.1"}}},
                       {"wires", Json::array({Json::array({"liar.OUT", "ff.upSET"})})},
                       {"record", {"ff.OUT"}}};
    Json missing = fine;
    missing["modules"]["shot"] = "Absent.sem";
    const Json linked = {{"frames", 4800}, {"modules", {{"p", "pSKestrineN.sem"}}}, {"inputs", {{"p.upSET", "square:freq=40"}}},
                         {"record", {"p.OUT"}}};

    const std::vector<Row> rows = {
        {"a patch that runs", fine, true, 0, nullptr, nullptr, "", 0},
        {"a library missing", missing, false, 3, {"modules", "shot"}, "shot",
         "p.json: modules.shot: library 'Absent.sem' not found beside the patch or beside plughost", 3},
        {"a link out of FOLDER, the same name beside plughost", linked, false, 0, nullptr, nullptr, "", 7},
        {"an undelayed loop", loop, false, 2, {"wires", 0}, nullptr,
         "p.json: wires: a loop without a delay: x.OUT -> y.upSET -> y.OUT -> x.upSET", 2},
        {"a crash at load", chain("crash_in_make_module.sem"), false, 11, {"modules", "a"}, "a",
         "instance a (crash_in_make_module.sem): the module crashed in makeModule", 11},
        {"a crash in processing", chain("crash_mid_run.sem"), false, 11, {"modules", "a"}, "a",
         "instance a (crash_mid_run.sem): the module crashed in process", 11},
        {"a hang", chain("hangs_mid_run.sem"), false, 12, {"modules", "a"}, "a",
         "instance a (hangs_mid_run.sem): the module hung in process", 12},
        {"a module that ends its process", chain("exits_mid_run.sem"), false, 11, {"modules", "a"}, "a",
         "instance a (exits_mid_run.sem): the module ended the process in process (exit code 3)", 11},
        {"a verify mismatch", lies, true, 1, nullptr, "ff", "verify: blocks of 1 with sleeping differ", 1},
    };
    for (const Row& row : rows) {
        CAPTURE(row.what);
        std::ofstream(folder.path / "p.json") << row.patch.dump();
        const Json body = {{"name", "p.json"}, {"text", row.patch.dump()}, {"frames", nullptr}, {"rate", nullptr},
                           {"block", nullptr}, {"sleep", true}, {"verify", row.verify}};
        const Json last = lastLine(server.post("/api/run", body.dump()));
        Scratch outputs;
        const Run run = command(folder.path, "p.json", outputs.path, row.verify);
        CHECK(run.exitCode == row.commandExitCode);
        if (row.exitCode == 0) {
            REQUIRE_MESSAGE(last["ok"] == true, last.dump());
            const std::string served = "/api/run/" + last["run"].get<std::string>() + "/file/";
            if (run.exitCode == 0) {
                for (const std::string kind : {"csv", "wav", "svg", "dot"}) {
                    CAPTURE(kind);
                    CHECK(server.get(served + kind).body == readFile(outputs.path / ("p." + kind)));
                }
                Json printed = Json::parse(run.out), summary = last["summary"];
                dropSeconds(printed);
                dropSeconds(summary);
                CHECK(summary == printed);
            } else {
                // What the server ran is what it checked: the module beside plughost, not FOLDER's link.
                CHECK(last["summary"]["instances"][0]["library"] == (fs::path(SEM_DIST_DIR) / "pSKestrineN.sem").string());
            }
            CHECK((last["verify"].is_null() ? !row.verify : last["verify"]["identical"] == true));
            continue;
        }
        CHECK(last["ok"] == false);
        CHECK(last["exitCode"] == row.exitCode);
        CHECK(last["path"] == row.path);
        CHECK(last["instance"] == row.instance);
        const std::string message = last["message"];
        CHECK(message.rfind(row.line, 0) == 0);
        CHECK(run.line == message);
        for (const char* kind : {"csv", "wav", "svg", "dot"}) CHECK_FALSE(fs::exists(outputs.path / (std::string("p.") + kind)));
        if (row.verify) {
            CHECK(last["verify"]["identical"] == false);
            CHECK(last["verify"]["message"] == message);
        }
        if (row.path == Json{"wires", 0}) CHECK(last["loop"] == Json{"x.OUT", "y.upSET", "y.OUT", "x.upSET"});
    }
}
