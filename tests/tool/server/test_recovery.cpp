// Unsaved edits kept by plughost serve outside FOLDER, as editors keep swap
// files: found again by the next server of the same folder on another port,
// kept apart per folder, bounded, and gone once saved or discarded.
#include <doctest/doctest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <signal.h>

#include "served.h"

using namespace served;

namespace {

Response keep(const Server& server, const std::string& name, const Json& text, const Json& version = nullptr) {
    return server.post("/api/recovery", Json{{"name", name}, {"text", text}, {"version", version}}.dump());
}

Json recovered(const Server& server) {
    const Response answer = server.get("/api/recovery");
    REQUIRE(answer.status == 200);
    return Json::parse(answer.body)["recovered"];
}

size_t filesIn(const fs::path& folder) {
    size_t count = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        count += it->is_regular_file();
    return count;
}

}  // namespace

TEST_CASE("serve: unsaved edits outlive the server, per folder, until saved or discarded") {
    Scratch scratch, state;
    const fs::path folder = scratch.path / "my patches", other = scratch.path / "other";
    fs::create_directories(folder);
    fs::create_directories(other);
    std::ofstream(folder / "p.json") << R"({ "modules": {} })";
    Launch launch;
    launch.stateHome = state.path;

    std::string version;
    {
        Server server(folder, {}, launch);
        const Json session = Json::parse(server.get("/api/session").body);
        const fs::path place = session["recovery"].get<std::string>();
        CHECK(place.parent_path() == state.path / "plughost" / "recovery");
        CHECK(place.filename().string().rfind("my_patches-", 0) == 0);
        CHECK(recovered(server).empty());
        version = Json::parse(server.get("/api/patch?name=p.json").body)["version"];
        const Response kept = keep(server, "p.json", "edited", version);
        REQUIRE(kept.status == 200);
        CHECK(Json::parse(kept.body)["kept"] == true);
        REQUIRE(keep(server, "new.json", "{}").status == 200);
        CHECK(keep(server, "new.json", "{ \"rate\": 8000 }").status == 200);  // replaces what was kept
        CHECK(filesIn(place) == 2);
        CHECK(server.stop(SIGTERM) == 143);
    }
    // Nothing was written in FOLDER but by the user's own saves.
    CHECK(filesIn(folder) == 1);

    // The next server of the same folder, on another port, offers them back; another folder's does not.
    Server other_(other, {}, launch);
    CHECK(recovered(other_).empty());
    Server server(folder, {}, launch);
    const Json offered = recovered(server);
    REQUIRE(offered.size() == 2);
    std::map<std::string, Json> byName;
    for (const Json& entry : offered) byName[entry["name"]] = entry;
    CHECK(byName["p.json"]["text"] == "edited");
    CHECK(byName["p.json"]["version"] == version);
    CHECK(byName["new.json"]["text"] == "{ \"rate\": 8000 }");
    CHECK(byName["new.json"]["version"].is_null());
    CHECK(byName["p.json"]["time"].get<std::string>().size() == std::string("2026-12-13T21:03:05Z").size());

    // Saving a patch removes what was kept of it; discarding removes the rest, and the folder with it.
    REQUIRE(server.post("/api/save", Json{{"name", "p.json"}, {"text", "edited"}, {"version", version}}.dump()).status == 200);
    REQUIRE(recovered(server).size() == 1);
    const Response discarded = keep(server, "new.json", nullptr);
    CHECK(Json::parse(discarded.body)["discarded"] == true);
    CHECK(Json::parse(keep(server, "new.json", nullptr).body)["discarded"] == false);
    CHECK(recovered(server).empty());
    CHECK(!fs::exists(Json::parse(server.get("/api/session").body)["recovery"].get<std::string>()));
}

TEST_CASE("serve: kept edits are bounded, their names plain, and a stray file is passed over") {
    Scratch scratch;
    Server server(scratch.path);
    const fs::path place = Json::parse(server.get("/api/session").body)["recovery"].get<std::string>();

    // A text whose request fits the body limit but whose kept file, holding the folder's path too, would not.
    const std::string large(1048576 - 64, 'x');
    const std::string body = Json{{"name", "p.json"}, {"text", large}, {"version", nullptr}}.dump();
    REQUIRE(body.size() <= 1048576);
    REQUIRE(body.size() + scratch.path.string().size() > 1048576);
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"a name with a folder in it", R"({"name":"../p.json","text":"x"})", 400},
        {"a name that is not a patch's", R"({"name":"p.txt","text":"x"})", 400},
        {"no text", R"({"name":"p.json"})", 400},
        {"a text that is not one", R"({"name":"p.json","text":5})", 400},
        {"not an object", R"(["p.json"])", 400},
        {"kept larger than the body limit", body, 413},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        const Response answer = server.post("/api/recovery", c.body);
        CHECK(answer.status == c.status);
        CHECK(Json::parse(answer.body).contains("error"));
    }
    CHECK(recovered(server).empty());

    for (int n = 0; n < 32; ++n) REQUIRE(keep(server, "p" + std::to_string(n) + ".json", "x").status == 200);
    const Response full = keep(server, "one-more.json", "x");
    CHECK(full.status == 409);
    CHECK(keep(server, "p0.json", "changed").status == 200);  // one already kept may change
    CHECK(recovered(server).size() == 32);

    // Files that are not what this server keeps for this folder are not offered.
    std::ofstream(place / "stray.json.recovery") << "not json";
    std::ofstream(place / "p0.json.recovery") << Json{{"folder", "/elsewhere"}, {"name", "p0.json"}, {"text", "x"},
                                                      {"time", "2026-01-01T00:00:00Z"}, {"version", nullptr}}.dump();
    CHECK(recovered(server).size() == 31);
}

TEST_CASE("serve: with no state folder, edits are not kept, and the page is told so") {
    Scratch scratch;
    Launch launch;
    launch.stateFolder = false;
    Server server(scratch.path, {}, launch);
    CHECK(Json::parse(server.get("/api/session").body)["recovery"].is_null());
    const Response answer = keep(server, "p.json", "x");
    CHECK(answer.status == 500);
    CHECK(Json::parse(answer.body)["error"].get<std::string>().find("cannot be kept") != std::string::npos);
    CHECK(recovered(server).empty());
}
