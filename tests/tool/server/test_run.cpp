// plughost serve's runs: the page's text run through the same child as
// plughost patch (its files byte for byte those of the command), views and
// changes against the samples themselves, a crashing module named, one run
// at a time, cancelling, a page that goes away, and stopping mid-run.
#include <doctest/doctest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include "served.h"

using namespace served;

namespace {

// Reads the example patch shipped in SEM_DIST_DIR as text, so each test posts the same patch as
// the page would and compares it with what plughost patch makes of the same text.
std::string examplePatch() { return readFile(fs::path(SEM_DIST_DIR) / "examples" / "one-shot.json"); }

// Builds a /api/run or /api/check body with frames, rate and block null, sleep true and verify
// false. Keys in extra replace these by name, as in {"verify", true}, or add new ones.
std::string runBody(const std::string& name, const std::string& text, Json extra = Json::object()) {
    Json body = {{"name", name}, {"text", text}, {"frames", nullptr}, {"rate", nullptr}, {"block", nullptr}, {"sleep", true},
                 {"verify", false}};
    // nlohmann's update overwrites keys present in both objects and adds the rest, so a test
    // changes only the fields it names.
    body.update(extra);
    return body.dump();
}

// One CSV column's samples, as floats.
std::vector<float> column(const std::string& csv, size_t index) {
    std::vector<float> values;
    std::istringstream in(csv);
    std::string line;
    // Drops the header row, so the first value pushed is frame 0 and the vector's size equals the
    // run's frame count.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string field;
        // Reads index + 1 comma-separated fields and keeps the last one. For index 2 it reads
        // three fields, leaving the third column's text in field.
        for (size_t i = 0; i <= index; ++i) std::getline(fields, field, ',');
        values.push_back(std::stof(field));
    }
    return values;
}

// The server's children that run module code: the tool started as a child
// (its command line says so), in the server's environment (TMPDIR its
// temporary folder, which no other server shares).
int moduleChildren(const Server& server) {
    // The NUL on each side makes the search match a whole environment entry. Without the leading
    // one it could match the end of another variable, and without the trailing one a longer TMPDIR
    // that merely starts with this path.
    const std::string environment = std::string(1, '\0') + "TMPDIR=" + server.temporary.string() + '\0';
    int count = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        // Only /proc entries whose names start with a digit are processes. The rest, such as self
        // or sys, are skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const fs::path process = fs::path("/proc") / entry->d_name;
        // cmdline holds arguments separated by NULs, so this finds an argument ending in __child.
        // Prefixing environ with a NUL lets its first entry match the NUL-framed pattern as well.
        if (readFile(process / "cmdline").find(std::string("__child") + '\0') != std::string::npos &&
            ('\0' + readFile(process / "environ")).find(environment) != std::string::npos)
            ++count;
    }
    closedir(proc);
    return count;
}

// A patch whose second instance hangs in process; the server's --timeout keeps it hanging.
std::string hangingPatch() {
    return Json{{"frames", 500},
                {"modules", {{"fine", "Kestrine.sem"}, {"stuck", "hangs.sem"}}},
                {"inputs", {{"fine.upSET", "square:freq=100"}}},
                {"wires", Json::array({Json::array({"fine.OUT", "stuck.IN"})})},
                {"record", {"stuck.OUT"}}}
        .dump();
}

}  // namespace

TEST_CASE("serve: a run writes nothing into FOLDER and its files are those of plughost patch run there") {
    Scratch folder, reference;
    std::ofstream(folder.path / "kept.json") << "{}";
    Server server(folder.path);
    const std::string text = examplePatch();
    // lastLine takes the final line of the streamed answer, the one that carries the run's outcome
    // and summary.
    const Json done = lastLine(server.post("/api/run", runBody("copy.json", text, {{"verify", true}})));
    REQUIRE_MESSAGE(done["ok"] == true, done.dump());
    CHECK(done["frames"] == 48000);
    CHECK(done["verify"]["identical"] == true);
    CHECK(done["verify"]["message"] == "verify: " + std::to_string(done["verify"]["renders"].get<int>()) +
                                           " renders, every wire identical");
    CHECK(done["traces"] == Json::parse(R"([{"name":"shot.upSET","output":false},{"name":"shot.upRESET","output":false},
                                             {"name":"shot.OUT","output":true}])"));
    // Only kept.json is left in FOLDER, so the run, copy.json included, wrote nothing there.
    CHECK(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()) == 1);

    std::ofstream(reference.path / "copy.json") << text;
    // Runs the command in the reference folder with every output switched on. --json goes to
    // stdout, captured in copy.out to compare with the served json file.
    const std::string command = "cd '" + reference.path.string() + "' && " + PLUGHOST_PATH +
                                " patch copy.json --csv copy.csv -o copy.wav --plot copy.svg --graph copy.dot --json >copy.out";
    REQUIRE(std::system(command.c_str()) == 0);
    const std::string run = "/api/run/" + done["run"].get<std::string>();
    // Each served file must match the command's file byte for byte and be offered under the
    // patch's stem, copy, with the kind as extension.
    for (const std::string kind : {"csv", "wav", "svg", "dot"}) {
        CAPTURE(kind);
        const Response file = server.get(run + "/file/" + kind);
        CHECK(file.status == 200);
        CHECK(file.headers.at("content-disposition") == "attachment; filename=\"copy." + kind + "\"");
        CHECK(file.body == readFile(reference.path / ("copy." + kind)));
    }
    // The served file, the command's output and the summary streamed in the last line are all
    // passed through dropSeconds before being compared. All three must then agree.
    Json served = Json::parse(server.get(run + "/file/json").body), printed = Json::parse(readFile(reference.path / "copy.out"));
    dropSeconds(served);
    dropSeconds(printed);
    CHECK(served == printed);
    Json streamed = done["summary"];
    dropSeconds(streamed);
    CHECK(streamed == printed);
}

TEST_CASE("serve: views and changes agree with the run's samples at every zoom") {
    Scratch folder;
    Server server(folder.path);
    const Json done = lastLine(server.post("/api/run", runBody("one.json", examplePatch())));
    REQUIRE(done["ok"] == true);
    const std::string run = "/api/run/" + done["run"].get<std::string>();
    const std::string csv = server.get(run + "/file/csv").body;
    const int64_t frames = done["frames"];
    // One lane per recorded trace: the example records three pins, which the traces check above
    // lists.
    for (size_t lane = 0; lane < 3; ++lane) {
        CAPTURE(lane);
        const std::vector<float> samples = column(csv, lane);
        REQUIRE(static_cast<int64_t>(samples.size()) == frames);
        // Columns that cut summary blocks anywhere, and an exact stretch.
        for (const auto& [from, to, columns] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
                 {0, frames, 7}, {1, frames - 3, 4096}, {590, 5001, 13}, {598, 604, 8}}) {
            CAPTURE(from);
            CAPTURE(columns);
            const Json view = Json::parse(server.get(run + "/view?from=" + std::to_string(from) + "&to=" + std::to_string(to) +
                                                     "&columns=" + std::to_string(columns))
                                              .body);
            const Json& lanes = view["lanes"][lane];
            // When the range has no more frames than columns, the view returns the raw samples and
            // no per-column summaries.
            if (to - from <= columns) {
                REQUIRE(view["exact"] == true);
                for (int64_t k = 0; k < to - from; ++k) CHECK(lanes["samples"][k].get<float>() == samples[from + k]);
                continue;
            }
            REQUIRE(view["exact"] == false);
            for (int64_t k = 0; k < columns; ++k) {
                // Column k covers frames [a, b), with integer division after multiplying so the
                // remainder spreads out. For 590 to 5001 over 13 columns, column 0 is [590, 929)
                // because 4411 / 13 gives 339, and column 12 ends exactly at 5001.
                const int64_t a = from + k * (to - from) / columns, b = from + (k + 1) * (to - from) / columns;
                // Every column is non-empty here because to - from exceeds columns on this branch,
                // so minmax_element never gets an empty range.
                const auto [lo, hi] = std::minmax_element(samples.begin() + a, samples.begin() + b);
                CHECK(lanes["lo"][k].get<float>() == *lo);
                CHECK(lanes["hi"][k].get<float>() == *hi);
                CHECK(lanes["first"][k].get<float>() == samples[a]);
                CHECK(lanes["last"][k].get<float>() == samples[b - 1]);
            }
        }
        std::vector<int64_t> changes, walked, walkedBack;
        // The expected changes are every frame whose sample differs from the frame before it.
        // Frame 0 is never one.
        for (int64_t g = 1; g < frames; ++g)
            if (samples[g] != samples[g - 1]) changes.push_back(g);
        // Asks /change for the lane's next or previous change from a frame. The answer's frame is
        // null when there is none in that direction.
        const auto step = [&](int64_t from, const char* dir) {
            return Json::parse(server.get(run + "/change?lane=" + std::to_string(lane) + "&from=" + std::to_string(from) +
                                          "&dir=" + dir)
                                   .body)["frame"];
        };
        // Each answer becomes the next starting point. The walk ends only if every answer lies
        // strictly past from, and it collects the changes in ascending order.
        for (Json at = step(0, "next"); !at.is_null(); at = step(at.get<int64_t>(), "next")) walked.push_back(at);
        // Walking back from frames yields descending frames. Inserting each at the front puts them
        // in ascending order to compare with changes.
        for (Json at = step(frames, "prev"); !at.is_null(); at = step(at.get<int64_t>(), "prev")) walkedBack.insert(walkedBack.begin(), at.get<int64_t>());
        CHECK(!changes.empty());
        CHECK(walked == changes);
        CHECK(walkedBack == changes);
    }
    // Three refused views: to past the last frame, an empty range and more than 4096 columns. 4096
    // itself was accepted above.
    CHECK(server.get(run + "/view?from=0&to=" + std::to_string(frames + 1) + "&columns=4").status == 400);
    CHECK(server.get(run + "/view?from=5&to=5&columns=4").status == 400);
    CHECK(server.get(run + "/view?from=0&to=10&columns=4097").status == 400);
    // Only the last run is kept.
    const Json second = lastLine(server.post("/api/run", runBody("one.json", examplePatch())));
    CHECK(second["run"] != done["run"]);
    // Only the latest run's files are served: the first run's id now gives 404, while the same
    // patch run again gives the same CSV.
    CHECK(server.get(run + "/file/csv").status == 404);
    CHECK(server.get("/api/run/" + second["run"].get<std::string>() + "/file/csv").body == csv);
}

TEST_CASE("serve: non-finite samples are named, and left out of a column's lo and hi") {
    Scratch folder;
    Server server(folder.path);
    // Constant nan and -inf inputs over 600 frames, recorded as lanes 0 and 1.
    const std::string patch = Json{{"frames", 600},
                                   {"modules", {{"a", "Kestrine.sem"}}},
                                   {"inputs", {{"a.upSET", "nan"}, {"a.upRESET", "-inf"}}},
                                   {"record", {"a.upSET", "a.upRESET"}}}
                                  .dump();
    const Json done = lastLine(server.post("/api/run", runBody("n \"é\".json", patch)));
    REQUIRE(done["ok"] == true);
    const std::string run = "/api/run/" + done["run"].get<std::string>();
    // A name a quoted header cannot hold goes beside it, percent-encoded.
    CHECK(server.get(run + "/file/csv").headers.at("content-disposition") ==
          "attachment; filename=\"n ____.csv\"; filename*=UTF-8''n%20%22%C3%A9%22.csv");
    const Json exact = Json::parse(server.get(run + "/view?from=10&to=12&columns=2").body);
    // JSON has no literal for non-finite numbers, so exact samples arrive as the strings "nan" and
    // "-inf".
    CHECK(exact["lanes"][0]["samples"] == Json{"nan", "nan"});
    CHECK(exact["lanes"][1]["samples"] == Json{"-inf", "-inf"});
    const Json columns = Json::parse(server.get(run + "/view?from=0&to=600&columns=3").body);
    // A column whose samples are all non-finite has no lo or hi and gets null. first and last
    // still carry the string form.
    CHECK(columns["lanes"][0]["lo"] == Json{nullptr, nullptr, nullptr});
    CHECK(columns["lanes"][1]["hi"] == Json{nullptr, nullptr, nullptr});
    CHECK(columns["lanes"][0]["first"] == Json{"nan", "nan", "nan"});
    CHECK(columns["lanes"][1]["last"] == Json{"-inf", "-inf", "-inf"});
    // A lane of constant nan reports no change, even though nan never compares equal to itself.
    CHECK(Json::parse(server.get(run + "/change?lane=0&from=0&dir=next").body)["frame"] == nullptr);
}

TEST_CASE("serve: a crashing module is named by its instance, and a patch naming files outside FOLDER or past the caps never runs") {
    Scratch folder;
    // The crashing module is copied into FOLDER so the patch can name it by its plain file name.
    fs::copy_file(fs::path(FIXTURE_DIR) / "crash_mid_run.sem", folder.path / "crash_mid_run.sem");
    std::ofstream(folder.path / "in.csv") << "v\n0\n0.5\n";
    Server server(folder.path);
    const std::string crashing = Json{{"frames", 5000},
                                      {"block", 100},
                                      {"modules", {{"before", "Kestrine.sem"}, {"boom", "crash_mid_run.sem"}}},
                                      {"inputs", {{"before.upSET", "square:freq=100"}}},
                                      {"wires", Json::array({Json::array({"before.OUT", "boom.IN"})})},
                                      {"record", {"before.OUT", "boom.OUT"}}}
                                     .dump();
    const Json crashed = lastLine(server.post("/api/run", runBody("p.json", crashing)));
    CHECK(crashed["ok"] == false);
    CHECK(crashed["exitCode"] == 11);
    CHECK(crashed["instance"] == "boom");
    CHECK(crashed["path"] == Json{"modules", "boom"});
    CHECK(crashed["message"].get<std::string>().find("instance boom (") == 0);
    // /api/check validates without running module code, so the crashing patch passes it.
    CHECK(Json::parse(server.post("/api/check", runBody("p.json", crashing)).body) == Json{{"ok", true}});

    // Each refusal says where, as data: the page marks the element, the line is for people.
    struct Refused {
        const char* what;
        Json patch;
        int exitCode;
        Json path;
        std::string problem;  // how it starts
    };
    // An absolute path to a module that does exist beside plughost is still refused, because only
    // plain names are accepted.
    const std::string many = std::string(SEM_DIST_DIR) + "/Kestrine.sem";
    // The frame limit in the message depends on how many pins are recorded. It is 20000000 with
    // one pin and 16000000 with five, which is 80,000,000 / 5, with a.OUT counted each time it is
    // listed.
    const std::vector<Refused> refused = {
        {"an unknown pin", {{"modules", {{"a", "Kestrine.sem"}}}, {"record", {"a.OUT", "a.NOPE"}}}, 7, {"record", 1},
         "instance a: unknown pin 'NOPE' (pins: "},
        {"a module by path", {{"modules", {{"a", "../Kestrine.sem"}}}}, 3, {"modules", "a"},
         "'../Kestrine.sem' is not the plain file name of a module in the folder or beside plughost"},
        {"a module by absolute path", {{"modules", {{"a", many}}}}, 3, {"modules", "a"},
         "'" + many + "' is not the plain file name of a module in the folder or beside plughost"},
        {"a module not listed", {{"modules", {{"a", "Absent.sem"}}}}, 3, {"modules", "a"},
         "library 'Absent.sem' not found beside the patch or beside plughost"},
        {"a source file by path", {{"modules", {{"a", "Kestrine.sem"}}}, {"inputs", {{"a.upSET", "../in.csv#v"}}}}, 9,
         {"inputs", "a.upSET"}, "'../in.csv' is not the plain name of a file in the folder"},
        {"a source file absent", {{"modules", {{"a", "Kestrine.sem"}}}, {"inputs", {{"a.upSET", "absent.wav"}}}}, 9,
         {"inputs", "a.upSET"}, "bad source 'absent.wav': 'absent.wav' does not exist"},
        {"too many frames", {{"frames", 20000001}, {"modules", {{"a", "Kestrine.sem"}}}, {"record", {"a.OUT"}}}, 2, {"frames"},
         "20000001 frames, more than the limit of 20000000 (--frame-limit)"},
        {"too many samples", {{"frames", 20000000}, {"modules", {{"a", "Kestrine.sem"}}}, {"record", {"a.OUT", "a.upSET", "a.upRESET", "a.Threshold", "a.OUT"}}},
         2, {"frames"}, "20000000 frames, more than the limit of 16000000 (--frame-limit)"},
    };
    for (const Refused& row : refused) {
        CAPTURE(row.what);
        for (const char* request : {"/api/check", "/api/run"}) {
            CAPTURE(request);
            const Response answer = server.post(request, runBody("r.json", row.patch.dump()));
            // /api/run streams lines and ends with the failure, while /api/check answers with a
            // single JSON body.
            const Json failure = request == std::string("/api/run") ? lastLine(answer) : Json::parse(answer.body);
            CHECK(failure["ok"] == false);
            CHECK(failure["exitCode"] == row.exitCode);
            CHECK(failure["path"] == row.path);
            // problem is checked as a prefix, since the text after it, such as the pin list, can
            // vary.
            CHECK(failure["problem"].get<std::string>().rfind(row.problem, 0) == 0);
            CHECK(failure["message"].get<std::string>().rfind("r.json: ", 0) == 0);
        }
    }
    // A name with a folder in it, or zero frames, is refused with status 400 before any run
    // starts, not as a streamed failure.
    CHECK(server.post("/api/run", runBody("../r.json", "{}")).status == 400);
    CHECK(server.post("/api/run", runBody("r.json", "{}", {{"frames", 0}})).status == 400);
    // FOLDER still holds only crash_mid_run.sem and in.csv.
    CHECK(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()) == 2);
}

TEST_CASE("serve: a run that an input file makes longer than the caps is refused by its child before it runs") {
    // 100 recorded pins leave a run 80,000,000 / 100 frames; the file, with no "frames", sets one more.
    Scratch folder;
    std::string column = "v\n";
    // Writes 800001 zeros, i from 0 through 800000, after the header. That is one frame more than
    // 80,000,000 / 100.
    for (int i = 0; i <= 800000; ++i) column += "0\n";
    std::ofstream(folder.path / "long.csv") << column;
    Server server(folder.path);
    const std::string patch = Json{{"modules", {{"a", "Kestrine.sem"}}},
                                   {"inputs", {{"a.upSET", "long.csv#v"}}},
                                   {"record", std::vector<std::string>(100, "a.OUT")}}
                                  .dump();
    const Json done = lastLine(server.post("/api/run", runBody("p.json", patch)));
    CHECK(done["ok"] == false);
    CHECK(done["exitCode"] == 2);
    CHECK(done["message"] == "p.json: 800001 frames, more than the limit of 800000 (--frame-limit)");
}

TEST_CASE("serve: one run at a time; cancel, a page that goes away and SIGTERM each stop it, and no child is left") {
    Scratch folder;
    fs::copy_file(fs::path(FIXTURE_DIR) / "hangs.sem", folder.path / "hangs.sem");
    // A long --timeout keeps the hanging module running, so only a cancel, a closed connection or
    // SIGTERM ends the run.
    Server server(folder.path, {"--timeout", "600"});
    const std::string body = runBody("h.json", hangingPatch());
    {
        // The first connection starts a run and is not read yet, so the run is still in progress
        // when the second POST arrives.
        served::Connection first(server.port);
        first.send(server.request("POST", "/api/run", {}, body));
        const Response second = server.post("/api/run", body);
        CHECK(second.status == 409);
        CHECK(Json::parse(second.body) == Json{{"error", "a run is in progress"}});
        CHECK(Json::parse(server.post("/api/cancel", "").body) == Json{{"cancelled", true}});
        const Json last = lastLine(served::parse(first.readToClose()));
        CHECK(last == Json{{"done", true}, {"ok", false}, {"cancelled", true}});
    }
    // With nothing running, cancel reports false.
    CHECK(Json::parse(server.post("/api/cancel", "").body) == Json{{"cancelled", false}});
    {
        // Reads only the status line, then closes the connection as the scope ends while the run
        // is still going.
        served::Connection gone(server.port);
        gone.send(server.request("POST", "/api/run", {}, body));
        CHECK(gone.readSome().find("200 OK") != std::string::npos);
    }
    // Its page went away: the run stops, and another may start.
    std::unique_ptr<served::Connection> running;
    Response next;
    // Retries every 100 ms for up to 60 s until the server has noticed the page went away and
    // accepts a new run. Each attempt replaces the previous connection.
    for (int tries = 0; tries < 600 && next.status != 200; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        running = std::make_unique<served::Connection>(server.port);
        running->send(server.request("POST", "/api/run", {}, body));
        next = served::parse(running->readSome());
    }
    CHECK(next.status == 200);
    // Waits until the new run has started a child, so SIGTERM arrives while module code is
    // running.
    for (int tries = 0; tries < 600 && moduleChildren(server) == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHECK(moduleChildren(server) > 0);
    // 143 is 128 plus SIGTERM's signal number 15, the usual code for a process that ends on
    // SIGTERM.
    CHECK(server.stop(SIGTERM) == 143);
    CHECK(fs::is_empty(server.temporary));
    // Children may take a moment to exit after the server does, so this polls for up to 10 s.
    for (int tries = 0; tries < 100 && moduleChildren(server) > 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CHECK(moduleChildren(server) == 0);
}
