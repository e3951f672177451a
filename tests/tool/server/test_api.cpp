// plughost serve's API as the page uses it: the session, the folder's
// modules and patches, reading and saving with conflicts, and stopping.
#include <doctest/doctest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "patch/limits.h"
#include "served.h"

using namespace served;

namespace {

Json jsonOf(const Response& response) {
    // Every JSON API answer is required to carry this exact type and to forbid caching; the body
    // is parsed only after the type check passes.
    REQUIRE(response.headers.at("content-type") == "application/json; charset=utf-8");
    CHECK(response.headers.at("cache-control") == "no-store");
    return Json::parse(response.body);
}

}  // namespace

TEST_CASE("serve: the session, the modules beside the tool and in FOLDER, and the patches") {
    Scratch scratch;
    // FOLDER holds a patch, a file that is not a library, and a copy of a library also found
    // beside the tool, so the listing must show an error entry and a duplicate file name only
    // once.
    fs::copy_file(fs::path(SEM_DIST_DIR) / "examples" / "one-shot.json", scratch.path / "one-shot.json");
    std::ofstream(scratch.path / "Broken.sem") << "not a library";
    fs::copy_file(fs::path(SEM_DIST_DIR) / "Kestrine.sem", scratch.path / "Kestrine.sem");
    // Started on a patch file rather than a folder: the session names that file as open and its
    // parent as the folder.
    Server server(scratch.path / "one-shot.json");

    const Json session = jsonOf(server.get("/api/session"));
    CHECK(session["open"] == "one-shot.json");
    CHECK(session["folder"] == fs::canonical(scratch.path).string());
    // The page takes every limit from here: the values the code holds.
    const Json& limits = session["limits"];
    CHECK(limits["frames"] == plughost::kServedFrameCap);
    CHECK(limits["samples"] == plughost::kServedSampleCap);
    CHECK(limits["block"] == plughost::kMaxBlock);
    CHECK(limits["delay"] == plughost::kMaxDelay);
    CHECK(limits["body"] == plughost::kBodyCap);
    CHECK(limits["viewColumns"] == plughost::kViewColumns);
    CHECK(limits["viewBytes"] == plughost::kViewBytes);
    CHECK(limits["viewValueBytes"] == plughost::kViewValueBytes);
    CHECK(limits["instanceName"] == plughost::kInstanceNamePattern);

    // The limits the page checks edits with are the ones the server's check holds a patch to.
    const auto checks = [&](const Json& patch) {
        // Only the "ok" field of the check answer is used, so a refused patch and an error answer
        // both count as not passing.
        return Json::parse(server.post("/api/check", Json{{"name", "l.json"}, {"text", patch.dump()}}.dump()).body)["ok"] == true;
    };
    const auto delayed = [](int64_t delay) {
        return Json{{"modules", {{"a", "Kestrine.sem"}}}, {"wires", Json::array({Json::array({"a.OUT", "a.upRESET", delay})})}};
    };
    // The limit itself is accepted and one more is refused, which pins the server's check to the
    // value the session reports.
    CHECK(checks(delayed(limits["delay"].get<int64_t>())));
    CHECK_FALSE(checks(delayed(limits["delay"].get<int64_t>() + 1)));
    CHECK(checks({{"modules", {{"shot_2", "Kestrine.sem"}}}}));
    // Instance names may contain digits and underscores but not start with a digit.
    CHECK_FALSE(checks({{"modules", {{"2shot", "Kestrine.sem"}}}}));

    const Json modules = jsonOf(server.get("/api/modules"))["modules"];
    std::vector<std::string> files;
    for (const Json& module : modules) files.push_back(module["file"]);
    CHECK(std::is_sorted(files.begin(), files.end()));
    CHECK(std::count(files.begin(), files.end(), "Kestrine.sem") == 1);  // FOLDER's, listed once
    const auto entry = [&](const std::string& file) {
        for (const Json& module : modules)
            if (module["file"] == file) return module;
        FAIL("not listed: " << file);
        return Json();
    };
    // A library that cannot be loaded is still listed, with exit code 4 and an error naming the
    // file.
    CHECK(entry("Broken.sem")["exitCode"] == 4);
    CHECK(entry("Broken.sem")["error"].get<std::string>().find("Broken.sem") != std::string::npos);
    CHECK(entry("KestrineN.sem")["info"]["pins"].size() > 0);  // beside the tool
    // The Kestrine.sem entry's library path lies under FOLDER, so FOLDER's copy is the one listed
    // rather than the one beside the tool.
    CHECK(entry("Kestrine.sem")["info"]["library"].get<std::string>().find(scratch.path.string()) == 0);

    const Json patches = jsonOf(server.get("/api/patches"))["patches"];
    REQUIRE(patches.size() == 1);
    CHECK(patches[0]["name"] == "one-shot.json");
    CHECK(patches[0]["size"] == fs::file_size(scratch.path / "one-shot.json"));
}

TEST_CASE("serve: a patch read and saved, a change on disk a conflict, written whole through a rename") {
    Scratch scratch;
    const std::string original = R"({ "modules": {} })";
    std::ofstream(scratch.path / "p.json") << original;
    Server server(scratch.path);

    const Json opened = jsonOf(server.get("/api/patch?name=p.json"));
    CHECK(opened["text"] == original);
    // The version returned with the text is what a later save must present to overwrite without a
    // conflict.
    const std::string version = opened["version"];

    const auto save = [&](const std::string& name, const std::string& text, const Json& version, bool overwrite) {
        return server.post("/api/save", Json{{"name", name}, {"text", text}, {"version", version}, {"overwrite", overwrite}}.dump());
    };
    const Response saved = save("p.json", "first", version, false);
    REQUIRE(saved.status == 200);
    CHECK(readFile(scratch.path / "p.json") == "first");
    const std::string newVersion = jsonOf(saved)["version"];
    // A successful save returns a new version, so the version from opening is now stale.
    CHECK(newVersion != version);

    // The version when opened no longer matches: a conflict, and the file stays.
    const Response stale = save("p.json", "second", version, false);
    CHECK(stale.status == 409);
    CHECK(jsonOf(stale)["conflict"] == true);
    CHECK(readFile(scratch.path / "p.json") == "first");
    CHECK(save("p.json", "second", nullptr, false).status == 409);  // it exists: null is stale too
    // overwrite true saves despite the stale version.
    CHECK(save("p.json", "second", version, true).status == 200);
    CHECK(readFile(scratch.path / "p.json") == "second");
    // A null version is accepted for a file that does not yet exist.
    CHECK(save("fresh.json", "new", nullptr, false).status == 200);
    CHECK(readFile(scratch.path / "fresh.json") == "new");
    // Only the patches: no temporary file left in FOLDER.
    size_t files = 0;
    // Counting regular files after several saves shows that the temporary file used for the rename
    // does not remain beside the patches.
    for (const auto& entry : fs::directory_iterator(scratch.path)) files += entry.is_regular_file();
    CHECK(files == 2);
    // Two reads with no change in between report the same version.
    CHECK(jsonOf(server.get("/api/patch?name=p.json"))["version"] == jsonOf(server.get("/api/patch?name=p.json"))["version"]);
    CHECK(server.post("/api/save", "not json").status == 400);
    // A body without the other required fields is refused as a bad request, not treated as a
    // conflict.
    CHECK(server.post("/api/save", R"({"name":"x.json"})").status == 400);
}

TEST_CASE("serve: SIGINT and SIGTERM stop it with 130 and 143 and leave no temporary folder") {
    Scratch scratch;
    // Each signal gets its own server; the codes are 128 plus the signal number, 2 for SIGINT and
    // 15 for SIGTERM.
    for (const auto& [signal, code] : std::vector<std::pair<int, int>>{{SIGINT, 130}, {SIGTERM, 143}}) {
        Server server(scratch.path);
        CHECK(server.get("/").status == 200);
        // While serving, the server keeps something in its own TMPDIR; after a stop by either
        // signal the folder is empty again.
        CHECK(!fs::is_empty(server.temporary));  // its private folder, while it serves
        CHECK(server.stop(signal) == code);
        CHECK(fs::is_empty(server.temporary));
    }
}

TEST_CASE("serve: the port is its own while it serves") {
    Scratch scratch;
    Server first(scratch.path);
    // A second server on the same port cannot bind it: a usage error.
    const std::string port = std::to_string(first.port);
    // Goes through the shell so its output can be discarded; the second server is expected to fail
    // to bind and exit with code 2.
    const int code = std::system((std::string(PLUGHOST_PATH) + " serve " + scratch.path.string() + " --port " + port +
                                  " >/dev/null 2>&1").c_str());
    CHECK(WEXITSTATUS(code) == 2);
    // The first server still answers after the failed second start.
    CHECK(first.get("/").status == 200);
}

TEST_CASE("serve: the terminal says how to use, stop and start it again after the address, alone on its line") {
    Scratch scratch;
    Server server(scratch.path);
    // No space in the first line means the address stands alone there, with nothing else printed
    // on it.
    CHECK(server.firstLine.find(' ') == std::string::npos);
    const std::string use = server.nextLine(), stop = server.nextLine(), kept = server.nextLine();
    const std::string folder = fs::canonical(scratch.path).string();
    CHECK(use == "Open the address above in a web browser to build, run and save the patches in " + folder + ".");
    CHECK(stop == "Ctrl-C stops the server; plughost serve " + folder + " --port " + std::to_string(server.port) +
                      " starts it again (with a new token in its address).");
    // Only the start of this line is fixed, so whatever follows the state folder's path is not
    // checked.
    CHECK(kept.find("Unsaved edits are kept in " + server.stateHome.string()) == 0);
}

TEST_CASE("serve: Guide.html beside the program is served as it is, without a token; without one, 404") {
    // program is a folder to hold a copy of the tool, so a Guide.html can be placed beside it
    // without touching the built program's folder.
    Scratch scratch, program;
    {
        Server server(scratch.path);
        // With no Guide.html beside the program, the session reports none and the page answers
        // 404.
        CHECK(Json::parse(server.get("/api/session").body)["guide"] == false);
        CHECK(server.get("/guide.html").status == 404);
    }
    fs::copy_file(PLUGHOST_PATH, program.path / "plughost");
    const std::string guide = "<!DOCTYPE html><html><head><style>p{}</style></head><body><p>the guide</p></body></html>";
    std::ofstream(program.path / "Guide.html") << guide;
    served::Launch launch;
    launch.program = program.path / "plughost";
    Server server(scratch.path, {}, launch);
    CHECK(Json::parse(server.get("/api/session").body)["guide"] == true);
    // An empty value drops the token header, so this shows the guide is served without a token.
    const Response page = server.exchange(server.request("GET", "/guide.html", {{"X-Plughost-Token", ""}}));
    CHECK(page.status == 200);
    CHECK(page.body == guide);
    CHECK(page.headers.at("content-type") == "text/html; charset=utf-8");
    // Only the start of the policy is fixed: nothing loads by default, with inline styles and data
    // images allowed.
    CHECK(page.headers.at("content-security-policy").rfind("default-src 'none'; style-src 'unsafe-inline'; img-src data:;", 0) == 0);
    // A Host other than the server's own address is refused with 421 even for the guide.
    CHECK(server.exchange(server.request("GET", "/guide.html", {{"Host", "example.com"}})).status == 421);
}
