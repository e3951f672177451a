// plughost serve against hostile local clients and modules: one row per case
// the server must survive, each with what it must do. Time limits are set
// apart for each table (--request-seconds, --write-seconds) so that an
// outcome never depends on speed: a bound the server lacks shows as a
// request still waiting long after the answer was due, never the other way.
#include <doctest/doctest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>

#include <dirent.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/api_error.h"
#include "server/patch_folder.h"
#include "served.h"

using namespace served;

namespace {

// Long enough that a client no bound drops is still there when the test has
// seen what it waits for, and far longer than any wait of the test.
const std::vector<std::string> kPatient = {"--request-seconds", "3600", "--write-seconds", "3600"};
// Passed as the wait limit to every read below; since kPatient holds the server's own bounds at
// 3600 seconds, a close seen within 60 seconds comes from a size or framing rule and not from a
// timer.
constexpr double kAnswerWithin = 60;  // generous: a pass never depends on speed

// Truncates or creates the file and writes the bytes unchanged; the stream is a temporary, so the
// file is closed before the next line runs.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The page's own request gets its answer.
void requirePageAnswered(const Server& server) {
    // REQUIRE stops the whole test case on failure, so the checks after a hostile row only run
    // while the page is still reachable.
    const Response page = server.get("/");
    REQUIRE(page.status == 200);
    const Response session = server.get("/api/session");
    REQUIRE(session.status == 200);
    // The session answer must carry the "limits" object that the view test later reads its caps
    // from.
    CHECK(Json::parse(session.body).contains("limits"));
}

std::string chunkedHead(const Server& server) {
    return "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\nX-Plughost-Token: " +
           server.token + "\r\nOrigin: http://127.0.0.1:" + std::to_string(server.port) +
           "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// Processes whose current folder is `folder`: what a module started there and left.
std::vector<int> processesIn(const fs::path& folder) {
    // Collects pids by scanning /proc instead of tracking children, so processes that left their
    // session or process group are still found.
    std::vector<int> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        // Only entries whose name starts with a digit are pids; "self", "sys" and the like are
        // skipped.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::error_code error;
        // Reading the cwd link fails for processes that have already exited or belong to other
        // users; the error_code keeps those failures from throwing, and they are skipped.
        const fs::path cwd = fs::read_symlink(fs::path("/proc") / entry->d_name / "cwd", error);
        // canonical resolves any links in the scratch path, because the kernel's cwd link always
        // names the resolved folder.
        if (!error && cwd == fs::canonical(folder)) found.push_back(std::atoi(entry->d_name));
    }
    closedir(proc);
    return found;
}

// Ends what a failing row left, so no sleeper outlives the test.
void endAll(const std::vector<int>& pids) {
    // Sends SIGKILL so that even a process ignoring SIGTERM ends; the result of kill is ignored,
    // so a pid that has already gone does no harm, and an empty list does nothing.
    for (const int pid : pids) kill(pid, SIGKILL);
}

std::string patchBody(const std::string& name, const Json& patch) {
    // The patch goes in as a JSON string inside "text", not as a nested object: name "n.json" with
    // patch {"frames":1} gives {"name":"n.json","text":"{\"frames\":1}"}.
    return Json{{"name", name}, {"text", patch.dump()}}.dump();
}

Json lastLineOf(const Response& response) {
    REQUIRE(response.status == 200);
    // Drops the body's final newline so that rfind finds the newline before the last line:
    // "a\nb\n" becomes "a\nb", rfind returns 1, and "b" is parsed.
    const std::string body = response.body.substr(0, response.body.size() - 1);
    // With only one line, rfind returns npos, and npos + 1 wraps to 0, so the whole body is
    // parsed.
    return Json::parse(body.substr(body.rfind('\n') + 1));
}

}  // namespace

TEST_CASE("serve: a request past any bound is answered or closed at once, and the page is still served") {
    Scratch scratch;
    Server server(scratch.path, kPatient);
    // One MiB without any terminator is far past any header or line bound, so the server has to
    // refuse before the request ends.
    const std::string megabyte(1 << 20, 'a');
    std::string smallChunks;  // a body of one byte a chunk, each chunk's extension as long as the buffer allows
    // Each chunk is 4 + 30000 + 5 = 30009 bytes and carries one byte of data, so 80 chunks make
    // 2,400,720 bytes for an 80-byte body; only a bound on the whole request, not one on the body,
    // can catch this row.
    for (int i = 0; i < 80; ++i) smallChunks += "1;e=" + std::string(30000, 'e') + "\r\nx\r\n";
    struct Case {
        const char* what;
        std::string raw;
    };
    const std::vector<Case> cases = {
        {"a chunk-size line of leading zeros without its end", chunkedHead(server) + std::string(1 << 20, '0')},
        {"a chunk extension without its end", chunkedHead(server) + "1;" + megabyte},
        {"a trailer without its end", chunkedHead(server) + "0\r\nX-Trailer: " + megabyte},
        {"a whole request larger than its bound", chunkedHead(server) + smallChunks},
        {"a request line without its end", "GET /" + megabyte},
        {"headers without their end", "GET / HTTP/1.1\r\nX: " + megabyte},
    };
    // A fresh connection for each row, so one row's refusal and close cannot decide the next row's
    // outcome.
    for (const Case& row : cases) {
        CAPTURE(row.what);
        Connection hostile(server.port);
        hostile.send(row.raw);
        // readToClose returns whatever arrived before the server closed or before the 60 seconds
        // ran out; ended tells those two apart.
        const Response answer = served::parse(hostile.readToClose(kAnswerWithin));
        CHECK(hostile.ended);
        // Status 0 is accepted as a close with no parseable answer; otherwise the status must be
        // one that isRefused accepts.
        CHECK((answer.status == 0 || served::isRefused(answer.status)));
    }
    requirePageAnswered(server);
}

TEST_CASE("serve: a refused request closes its connection") {
    Scratch scratch;
    Server server(scratch.path, kPatient);
    const std::string port = std::to_string(server.port);
    // headers is taken by value so the lambda can add Connection: keep-alive; with it the request
    // itself asks to stay open, and any close that follows must be the server's choice.
    const auto keepAlive = [&](const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
                               const std::string& body = "") {
        headers["Connection"] = "keep-alive";
        return server.request(method, target, headers, body);
    };
    struct Case {
        const char* what;
        std::string raw;
        int status;
    };
    // Each row sets one header that breaks a single rule, with the status that rule must give; an
    // empty X-Plughost-Token replaces the valid one.
    const std::vector<Case> cases = {
        {"wrong Host", keepAlive("GET", "/", {{"Host", "attacker.example:" + port}}), 421},
        {"no token", keepAlive("GET", "/api/session", {{"X-Plughost-Token", ""}}), 403},
        {"foreign Origin", keepAlive("POST", "/api/save", {{"Origin", "http://attacker.example"}}, "{}"), 403},
        {"wrong Host, its body still to come", "POST /api/save HTTP/1.1\r\nHost: attacker.example\r\nContent-Length: 1000\r\n\r\n", 421},
        {"two Host headers", "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 400},
        {"two tokens", "GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nX-Plughost-Token: " + server.token +
                           "\r\nX-Plughost-Token: " + server.token + "\r\n\r\n", 400},
        {"headers too large", keepAlive("GET", "/", {{"X-Filler", std::string(20000, 'x')}}), 431},
        {"a body too large", keepAlive("POST", "/api/save", {}, std::string(1024 * 1024 + 1, ' ')), 413},
        {"a bad body", keepAlive("POST", "/api/save", {}, "not json"), 400},
    };
    for (const Case& row : cases) {
        CAPTURE(row.what);
        Connection client(server.port);
        client.send(row.raw);
        const Response answer = served::parse(client.readToClose(kAnswerWithin));
        CHECK(answer.status == row.status);
        // ended must be true: under the 3600-second bounds, only a close right after the refusal
        // can end the connection within the wait.
        CHECK(client.ended);
    }
    // A request that is served keeps its connection.
    Connection kept(server.port);
    kept.send(keepAlive("GET", "/api/session"));
    // readSome instead of readToClose, because a connection that is kept would never reach a
    // close.
    CHECK(served::parse(kept.readSome(kAnswerWithin)).status == 200);
    // Still open after 0.2 seconds counts as kept; this is the opposite case of the refused rows
    // above.
    CHECK_FALSE(kept.endsWithin(0.2));
    requirePageAnswered(server);
}

TEST_CASE("serve: 32 hostile connections of each kind leave the page its answers") {
    Scratch scratch;
    Server server(scratch.path, kPatient);
    const std::string port = std::to_string(server.port);
    // 1000 GETs of page.js sent in one write; the client reads none of the answers, so the
    // server's writes back must stall.
    std::string pipelined;  // answers far larger than the socket buffers hold
    for (int i = 0; i < 1000; ++i) pipelined += "GET /page.js HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    struct Kind {
        const char* what;
        std::string sent;
        int count;
    };
    // Each kind opens its count of connections, sends its bytes and leaves every connection open
    // while the page is asked for.
    const std::vector<Kind> kinds = {
        {"connected, silent", "", 32},
        {"a request line begun", "GET / HTTP/1.1\r\nHo", 32},
        {"a chunked body begun", chunkedHead(server) + "10;", 32},
        {"pipelined requests, answers never read", pipelined, 32},
        {"refused requests, answers never read", "GET / HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 32},
        {"more silent ones than the cap", "", 100},
    };
    for (const Kind& kind : kinds) {
        CAPTURE(kind.what);
        // Held through unique_ptr so the connections stay open, untouched, until this loop
        // iteration ends and the vector is destroyed.
        std::vector<std::unique_ptr<Connection>> hostile;
        for (int i = 0; i < kind.count; ++i) {
            hostile.push_back(std::make_unique<Connection>(server.port));
            hostile.back()->send(kind.sent);
        }
        // Runs while all of this kind's connections are still held open.
        requirePageAnswered(server);
    }
}

TEST_CASE("serve: a client that does not read its answers is dropped") {
    Scratch scratch;
    // The write bound is 1 second and the request bound stays at 3600, so only the write bound can
    // drop this client.
    Server server(scratch.path, {"--request-seconds", "3600", "--write-seconds", "1"});
    std::string pipelined;
    for (int i = 0; i < 1000; ++i) pipelined += "GET /page.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n\r\n";
    Connection hostile(server.port);
    hostile.send(pipelined);
    // The client never reads, so the server's send buffer fills; ending within 60 seconds shows
    // that a stalled write is given up on.
    CHECK(hostile.endsWithin(kAnswerWithin));
    requirePageAnswered(server);
}

TEST_CASE("serve: a restarted server binds its port at once, over its connections in TIME_WAIT") {
    Scratch scratch;
    // Declared outside the block so the port outlives the first server, whose destructor runs at
    // the closing brace, before the second server starts.
    int port = 0;
    {
        Server first(scratch.path);
        port = first.port;
        // The server closes first: its side of the connection waits in TIME_WAIT.
        CHECK(first.get("/").status == 200);
        // 143 is 128 + 15, the status for an exit through SIGTERM.
        CHECK(first.stop(SIGTERM) == 143);
    }
    // Asks for the same port while the earlier connection may still be in TIME_WAIT; binding would
    // fail there unless the socket allows reuse of the address.
    Server second(scratch.path, {"--port", std::to_string(port)});
    CHECK(second.port == port);
    requirePageAnswered(second);
}

TEST_CASE("serve: every field of every request with every JSON type gets a 4xx or a 2xx, one line, and the server serves on") {
    Scratch scratch;
    // Written before the server starts so that its version can be read and used as a current
    // version in the second save row.
    writeText(scratch.path / "open.json", "{}");
    Server server(scratch.path, kPatient);
    // The version taken from GET /api/patch lets that save row pass its version check when the
    // field under test is valid.
    const std::string open = Json::parse(server.get("/api/patch?name=open.json").body)["version"];
    // Each body valid but for the field under test; a patch naming no listed module never starts a child.
    const Json unlisted = {{"modules", {{"a", "Absent.sem"}}}};
    struct Request {
        const char* path;
        Json body;
    };
    const std::vector<Request> requests = {
        {"/api/save", {{"name", "t.json"}, {"text", "{}"}, {"version", nullptr}, {"overwrite", true}}},
        {"/api/save", {{"name", "open.json"}, {"text", "{}"}, {"version", open}, {"overwrite", false}}},
        {"/api/check", {{"name", "c.json"}, {"text", unlisted.dump()}}},
        {"/api/run",
         {{"name", "r.json"}, {"text", unlisted.dump()}, {"frames", 10}, {"rate", 48000}, {"block", 64}, {"sleep", true}, {"verify", false}}},
    };
    // 17 values covering each JSON type and numeric edge: 2^32, the largest unsigned 64-bit value,
    // the smallest signed 64-bit value and 1e300 each overflow a narrower field.
    const std::vector<Json> values = {nullptr, true, false, 0, -1, 1, 1.5, 4294967296, Json(18446744073709551615ull),
                                      Json(-9223372036854775807ll - 1), 1e300, "", "yes", "x.json", Json::array(), Json::object(),
                                      Json::array({1, "a"})};
    // Fields times values: 4 + 4 + 2 + 7 = 17 fields and 17 values give 289 posts, besides the two
    // per request at the end of the loop.
    for (const Request& request : requests) {
        for (const auto& [field, given] : request.body.items()) {
            for (const Json& value : values) {
                CAPTURE(request.path);
                CAPTURE(field);
                CAPTURE(value.dump());
                // A fresh copy each time, so each post differs from the valid body in exactly one
                // field.
                Json body = request.body;
                body[field] = value;
                const Response answer = server.post(request.path, body.dump());
                CHECK(answer.status >= 200);
                CHECK(answer.status < 500);
                if (answer.status >= 400) {
                    // at throws when "error" is missing, so each 4xx must carry that key; the
                    // error text must be one line and must not show nlohmann's exception text.
                    const std::string error = Json::parse(answer.body).at("error");
                    CHECK(error.find('\n') == std::string::npos);
                    CHECK(error.find("json.exception") == std::string::npos);
                }
            }
        }
        // Not an object at all, and a field missing.
        CHECK(server.post(request.path, "[1]").status == 400);
        CHECK(server.post(request.path, "{}").status == 400);
    }
    const Response yes = server.post("/api/save", R"({"name":"t.json","text":"{}","version":null,"overwrite":"yes"})");
    CHECK(yes.status == 400);
    // Pins the exact message for a string where a boolean is needed.
    CHECK(Json::parse(yes.body) == Json{{"error", "\"overwrite\" must be true or false"}});
    requirePageAnswered(server);
}

TEST_CASE("serve: a number that does not fit its field is a 400, on the 32-bit build too") {
    Scratch scratch;
    Server server(scratch.path);
    // Two recorded lanes, a.OUT and a.upSET, make lanes 0 and 1 valid, so lane=2 is out of range.
    const Json patch = {{"frames", 300}, {"modules", {{"a", "Kestrine.sem"}}}, {"record", {"a.OUT", "a.upSET"}}};
    const Json done = lastLineOf(server.post("/api/run", patchBody("n.json", patch)));
    REQUIRE(done["ok"] == true);
    const std::string run = "/api/run/" + done["run"].get<std::string>();
    // Each query is out of range or not a plain decimal: lane=4294967297 is 2^32 + 1 and would
    // become lane 1 if cut to 32 bits, columns=4294967300 would become 4, and "+0", "%200" (a
    // space), "0x0" and "1e3" must be refused even though they parse as numbers elsewhere.
    for (const std::string query : {
             "/change?lane=4294967296&from=0&dir=next", "/change?lane=4294967297&from=0&dir=next", "/change?lane=-1&from=0&dir=next",
             "/change?lane=2&from=0&dir=next", "/change?lane=0&from=9223372036854775808&dir=next",
             "/change?lane=0&from=-1&dir=next", "/change?lane=+0&from=0&dir=next", "/change?lane=%200&from=0&dir=next",
             "/view?from=0&to=18446744073709551616&columns=4", "/view?from=-0&to=10&columns=4294967300",
             "/view?from=0x0&to=10&columns=4", "/view?from=0&to=10&columns=1e3"}) {
        CAPTURE(query);
        const Response answer = server.get(run + query);
        CHECK(answer.status == 400);
        CHECK(Json::parse(answer.body).contains("error"));
    }
    // A valid lane on the same route gives 200, which shows that the 400s above come from the
    // numbers and not the route.
    CHECK(server.get(run + "/change?lane=1&from=0&dir=next").status == 200);
    // 2^63 - 1, 2^63 (one past the signed 64-bit range), a negative count and 20000001 frames each
    // give 400.
    for (const Json& frames : {Json(9223372036854775807ll), Json(9223372036854775808ull), Json(-5), Json(20000001)}) {
        CAPTURE(frames.dump());
        Json body = Json::parse(patchBody("n.json", patch));
        body["frames"] = frames;
        CHECK(server.post("/api/run", body.dump()).status == 400);
    }
}

TEST_CASE("serve: names Windows reads as devices are 400 with a reason, on every build") {
    Scratch scratch;
    Server server(scratch.path);
    // Device names with trailing spaces or dots before the extension, in mixed case, with a second
    // extension, or with non-ASCII digits, each refused on both save and check.
    for (const std::string name : {"nul .json", "aux .json", "Con .json", "CONIN$.json", "conout$ .json", "COM1.json",
                                   "lpt9.json", "COM\xC2\xB9.json", "LPT\xC2\xB3.json", "nul. .json", "prn.x.json"}) {
        CAPTURE(name);
        const Response saved = server.post("/api/save", Json{{"name", name}, {"text", "{}"}, {"version", nullptr}}.dump());
        CHECK(saved.status == 400);
        CHECK(Json::parse(saved.body)["error"].get<std::string>().find("is a device on Windows") != std::string::npos);
        const Response ran = server.post("/api/check", Json{{"name", name}, {"text", "{}"}}.dump());
        CHECK(ran.status == 400);
    }
    // Names that only look like devices are plain.
    for (const std::string name : {"console.json", "com10.json", "nul1.json", "COM0.json", "auxiliary .json"}) {
        CAPTURE(name);
        CHECK(server.post("/api/save", Json{{"name", name}, {"text", "{}"}, {"version", nullptr}}.dump()).status == 200);
    }
    // Five entries: the five plain saves; no device-named save left a file in the folder.
    CHECK(std::distance(fs::directory_iterator(scratch.path), fs::directory_iterator()) == 5);
}

TEST_CASE("serve: a patch name that leads anywhere but a .json file in FOLDER is refused, and a save follows no link") {
    Scratch scratch;
    const fs::path folder = scratch.path / "folder";
    // sub.json is a directory whose name ends in .json, so a check on the extension alone would
    // let it through.
    fs::create_directories(folder / "sub.json");
    fs::copy_file(fs::path(SEM_DIST_DIR) / "Kestrine.sem", folder / "Mod.sem");
    const std::string module = readFile(folder / "Mod.sem");
    writeText(folder / "real.json", "{}");
    writeText(scratch.path / "outside.json", "outside");
    // A relative link from a .json name onto a module file in the same folder.
    fs::create_symlink("Mod.sem", folder / "alias.json");
    fs::create_symlink("real.json", folder / "same.json");
    // An absolute link that resolves outside FOLDER.
    fs::create_symlink(scratch.path / "outside.json", folder / "out.json");
    // Opening a FIFO for reading blocks until a writer appears, so both read and save must refuse
    // it before opening it.
    REQUIRE(mkfifo((folder / "fifo.json").c_str(), 0600) == 0);
    Server server(folder);
    struct Case {
        const char* what;
        const char* name;
        int read, save;
    };
    // Each row gives the status for GET /api/patch and for a save with overwrite on.
    const std::vector<Case> cases = {
        {"a link onto a module", "alias.json", 403, 403},
        {"a link out of FOLDER", "out.json", 403, 403},
        {"a FIFO", "fifo.json", 403, 403},
        {"a folder", "sub.json", 403, 403},
        {"a link to a patch in FOLDER: read, never saved through", "same.json", 200, 403},
        {"a regular patch", "real.json", 200, 200},
    };
    for (const Case& row : cases) {
        CAPTURE(row.what);
        CHECK(server.get(std::string("/api/patch?name=") + row.name).status == row.read);
        const Json body = {{"name", row.name}, {"text", "{\"saved\":1}"}, {"version", nullptr}, {"overwrite", true}};
        CHECK(server.post("/api/save", body.dump()).status == row.save);
    }
    // Neither target of a refused link changed.
    CHECK(readFile(folder / "Mod.sem") == module);
    CHECK(readFile(scratch.path / "outside.json") == "outside");
    // The save through same.json was refused, so the link itself is still there and not replaced
    // by a file.
    CHECK(fs::is_symlink(folder / "same.json"));
    CHECK(readFile(folder / "real.json") == "{\"saved\":1}");
    const Json listed = Json::parse(server.get("/api/patches").body)["patches"];
    // {"saved":1} is 11 bytes; same.json is listed with that size because its link resolves to
    // real.json inside FOLDER, while alias.json, out.json, the FIFO and the directory are left
    // out.
    CHECK(listed == Json::parse(R"([{"name":"real.json","size":11},{"name":"same.json","size":11}])"));
}

TEST_CASE("a save writes only what it checked: a link swapped in before its write is replaced, never written through") {
    Scratch scratch;
    const fs::path folder = scratch.path / "folder";
    fs::create_directories(folder);
    writeText(folder / "p.json", "old");
    writeText(scratch.path / "outside.json", "outside");
    // Uses PatchFolder directly so the afterSaveCheck hook can run code between the save's checks
    // and its write.
    plughost::server::PatchFolder patches(folder.string());
    // A current version together with overwrite false is what lets this save pass its checks at
    // all.
    const std::string version = patches.readPatch("p.json").version;
    // Replaces the checked file with a link out of the folder after it was checked, before the
    // write.
    patches.afterSaveCheck = [&] {
        fs::remove(folder / "p.json");
        fs::create_symlink(scratch.path / "outside.json", folder / "p.json");
    };
    patches.savePatch("p.json", "new", version, false);
    CHECK(readFile(scratch.path / "outside.json") == "outside");
    // symlink_status does not follow links, so this passes only if the save put a regular file in
    // the link's place.
    CHECK(fs::is_regular_file(fs::symlink_status(folder / "p.json")));
    CHECK(readFile(folder / "p.json") == "new");
    // Only p.json is left, so the save's temporary file was renamed or removed.
    CHECK(std::distance(fs::directory_iterator(folder), fs::directory_iterator()) == 1);  // no temporary file left
}

TEST_CASE("serve: what a save killed before its rename left is removed at the next start, and nothing else") {
    Scratch scratch;
    const fs::path folder = scratch.path / "folder";
    // A directory with the temporary prefix and suffix, which cleanup must leave alone.
    fs::create_directories(folder / ".plughost-folder.tmp");
    // Matches the pattern a save's temporary file uses, with no lock held, so it is the one entry
    // cleanup must remove.
    writeText(folder / ".plughost-0123456789abcdef.tmp", "a save killed with -9");
    writeText(folder / ".plughost-live.tmp", "a writer still at work");
    writeText(folder / "kept.tmp", "not ours");
    writeText(scratch.path / "outside.json", "outside");
    fs::create_symlink(scratch.path / "outside.json", folder / ".plughost-link.tmp");
    // flock locks are held on the open file, so holding this descriptor keeps the lock until
    // close.
    const int live = open((folder / ".plughost-live.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    // The exclusive lock marks the file as still being written, so cleanup must skip it.
    REQUIRE(flock(live, LOCK_EX) == 0);
    // The checks come after the constructor returns, so cleanup must be finished by the time the
    // server has started.
    Server server(folder);
    // Closing the descriptor releases the lock, only after the server has started.
    close(live);
    CHECK_FALSE(fs::exists(folder / ".plughost-0123456789abcdef.tmp"));
    CHECK(fs::exists(folder / ".plughost-live.tmp"));
    CHECK(fs::exists(folder / "kept.tmp"));
    CHECK(fs::is_directory(folder / ".plughost-folder.tmp"));
    // The link must be neither removed nor followed, and outside.json stays as it was.
    CHECK(fs::is_symlink(folder / ".plughost-link.tmp"));
    CHECK(readFile(scratch.path / "outside.json") == "outside");
}

TEST_CASE("serve: a view larger than its cap is refused with the columns it may have, and the page's own fit") {
    Scratch scratch;
    Server server(scratch.path);
    // 256 recorded lanes, so each view column costs 256 lanes' worth of values.
    const Json patch = {{"frames", 2000},
                        {"modules", {{"a", "Kestrine.sem"}}},
                        {"inputs", {{"a.upSET", "square:freq=100"}}},
                        {"record", std::vector<std::string>(256, "a.OUT")}};
    const Json done = lastLineOf(server.post("/api/run", patchBody("wide.json", patch)));
    REQUIRE(done["ok"] == true);
    const Json limits = Json::parse(server.get("/api/session").body)["limits"];
    const int64_t viewBytes = limits["viewBytes"], valueBytes = limits["viewValueBytes"];
    const std::string run = "/api/run/" + done["run"].get<std::string>();
    const Response huge = server.get(run + "/view?from=0&to=2000&columns=4096");
    CHECK(huge.status == 413);
    // Each column costs 4 values per lane, each of valueBytes: with viewBytes 8388608 and
    // valueBytes 8 that would give 8388608 / 8192 = 1024 columns.
    const int64_t fits = viewBytes / (4 * valueBytes * 256);
    CHECK(Json::parse(huge.body)["error"].get<std::string>().find("at most " + std::to_string(fits) + " columns") != std::string::npos);
    // Asking for exactly the reported count must succeed, and its body must stay within viewBytes.
    const Response view = server.get(run + "/view?from=0&to=2000&columns=" + std::to_string(fits));
    CHECK(view.status == 200);
    CHECK(static_cast<int64_t>(view.body.size()) <= viewBytes);
    CHECK(Json::parse(view.body)["lanes"].size() == 256);
}

TEST_CASE("serve and patch: a module that leaves its session and forks leaves nothing once the run has ended") {
    Scratch scratch;
    fs::copy_file(fs::path(FIXTURE_DIR) / "setsid_forks.sem", scratch.path / "setsid_forks.sem");
    // The input and the record use the module's pins so that the run completes and returns its
    // last line.
    const Json patch = {{"frames", 64}, {"modules", {{"m", "setsid_forks.sem"}}}, {"inputs", {{"m.IN", "0.5"}}}, {"record", {"m.OUT"}}};
    writeText(scratch.path / "p.json", patch.dump());
    {
        // Scoped so that the server ends before the command-line run below.
        Server server(scratch.path);
        const Json done = lastLineOf(server.post("/api/run", patchBody("p.json", patch)));
        CHECK(done["ok"] == true);
        // Checked while the server is still alive: once the run has ended, no process may still
        // have its cwd in the scratch folder.
        const std::vector<int> left = processesIn(scratch.path);
        CHECK(left.empty());
        // Kills whatever a failing check found, so no process outlives the test.
        endAll(left);
    }
    // Runs from inside the scratch folder so the module resolves beside the patch; its output is
    // thrown away.
    const std::string command = "cd '" + scratch.path.string() + "' && " + PLUGHOST_PATH + " patch p.json >/dev/null";
    // std::system returning 0 means the shell and plughost both exited with status 0.
    CHECK(std::system(command.c_str()) == 0);
    const std::vector<int> left = processesIn(scratch.path);
    CHECK(left.empty());
    endAll(left);
}

// AddressSanitizer's shadow memory leaves no room for the child's memory limit.
#if !defined(__SANITIZE_ADDRESS__)
TEST_CASE("serve and patch: a module that allocates without bound is exit 13, named by its instance") {
    Scratch scratch;
    // Copied under the name hog.sem so that the expected messages can name the instance and
    // library as hog.
    fs::copy_file(fs::path(FIXTURE_DIR) / "allocates_without_bound.sem", scratch.path / "hog.sem");
    // A normal module wired into the one that allocates, so the failure is only found at hog.
    const Json patch = {{"frames", 64}, {"modules", {{"fine", "Kestrine.sem"}, {"hog", "hog.sem"}}},
                        {"wires", Json::array({Json::array({"fine.OUT", "hog.IN"})})}, {"record", {"hog.OUT"}}};
    writeText(scratch.path / "p.json", patch.dump());
    {
        Server server(scratch.path);
        const Json done = lastLineOf(server.post("/api/run", patchBody("p.json", patch)));
        CHECK(done["ok"] == false);
        CHECK(done["exitCode"] == 13);
        CHECK(done["instance"] == "hog");
        // rfind with position 0 tests for a prefix; the text that follows "in process" is left
        // unchecked.
        CHECK(done["message"].get<std::string>().rfind("instance hog (hog.sem): out of memory in process", 0) == 0);
        requirePageAnswered(server);
    }
    // Standard error goes to err.txt so that its first line can be compared.
    const std::string command = "cd '" + scratch.path.string() + "' && " + PLUGHOST_PATH + " patch p.json 2>err.txt >/dev/null";
    // WEXITSTATUS takes the exit code out of the wait status that std::system returns.
    CHECK(WEXITSTATUS(std::system(command.c_str())) == 13);
    // The command line prints the same message with "plughost: " in front of it.
    CHECK(readFile(scratch.path / "err.txt").rfind("plughost: instance hog (hog.sem): out of memory in process", 0) == 0);
}
#endif
