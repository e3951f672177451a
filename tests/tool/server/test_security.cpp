// plughost serve against requests from anywhere but its page: one row per
// case with the raw request and the answer it must get. The server is
// started as a program on a folder holding a patch, a link out of the folder
// and a FIFO, and must still serve its page after every case.
#include <doctest/doctest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "served.h"

using namespace served;

namespace {

// A small patch of 64 frames. Its contents must never show up in answers to requests that are
// refused.
const std::string kPatch = R"({ "modules": { "shot": "Kestrine.sem" }, "record": [ "shot.OUT" ], "frames": 64 })";

// Written in binary mode, so the file's size equals kPatch.size(), which is checked after the save
// attempts.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// FOLDER with a patch, a link to a patch outside it and a FIFO named as a patch.
struct Folder {
    Scratch scratch;
    // Initialised after scratch because members are initialised in declaration order, so
    // scratch.path already exists here.
    fs::path folder = scratch.path / "folder";
    Folder() {
        fs::create_directories(folder);
        write(folder / "one.json", kPatch);
        write(scratch.path / "outside.json", kPatch);
        // out.json is a link to a real patch outside FOLDER. Reading or saving through it must be
        // refused even though its target exists.
        fs::create_symlink(scratch.path / "outside.json", folder / "out.json");
        // Opening a FIFO for reading waits for a writer, so fifo.json must be refused before it is
        // opened.
        REQUIRE(mkfifo((folder / "fifo.json").c_str(), 0600) == 0);
    }
};

// Turns each % followed by at least two more characters into the byte those two hex digits give. A
// % too near the end is kept as it is.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    return out;
}

// Run after the cases to show that none of them stopped the server from serving its page.
void requirePageServed(const Server& server) {
    const Response page = server.get("/");
    REQUIRE(page.status == 200);
    REQUIRE(page.body.find("<html") != std::string::npos);
}

}  // namespace

TEST_CASE("serve: requests not from the page are refused with no content, and the page is still served") {
    Folder folder;
    Server server(folder.folder);
    const std::string port = std::to_string(server.port);
    const std::string origin = "http://127.0.0.1:" + port;
    struct Case {
        const char* what;
        std::string raw;
        int status;       // 0: any 4xx or a close
        bool empty;       // no content at all
    };
    // Rows give a header an empty value for the cases named no Host, missing token and no Origin.
    // The rest use the headers server.request fills in.
    const auto req = [&](const std::string& method, const std::string& target, std::map<std::string, std::string> headers = {},
                         const std::string& body = "") { return server.request(method, target, std::move(headers), body); };
    const std::string save = R"({"name":"new.json","text":"{}","version":null})";
    const std::vector<Case> cases = {
        {"the page", req("GET", "/"), 200, false},
        {"the page's script", req("GET", "/page.js"), 200, false},
        {"the API with its token", req("GET", "/api/patches"), 200, false},
        {"the API on localhost", req("GET", "/api/patches", {{"Host", "localhost:" + port}}), 200, false},
        {"wrong Host", req("GET", "/", {{"Host", "attacker.example:" + port}}), 421, true},
        {"Host without port", req("GET", "/", {{"Host", "127.0.0.1"}}), 421, true},
        {"Host on another port", req("GET", "/api/patches", {{"Host", "127.0.0.1:1"}}), 421, true},
        {"no Host", req("GET", "/", {{"Host", ""}}), 0, true},
        {"missing token", req("GET", "/api/patches", {{"X-Plughost-Token", ""}}), 403, true},
        {"wrong token", req("GET", "/api/patch?name=one.json", {{"X-Plughost-Token", std::string(32, 'A')}}), 403, true},
        {"token's prefix", req("GET", "/api/session", {{"X-Plughost-Token", server.token.substr(0, 31)}}), 403, true},
        {"token with more after it", req("GET", "/api/session", {{"X-Plughost-Token", server.token + "A"}}), 403, true},
        {"token as a cookie", req("GET", "/api/session", {{"X-Plughost-Token", ""}, {"Cookie", "token=" + server.token}}), 403, true},
        {"foreign Origin", req("POST", "/api/save", {{"Origin", "http://attacker.example"}}, save), 403, false},
        {"no Origin on a POST", req("POST", "/api/save", {{"Origin", ""}}, save), 403, false},
        {"Origin of another port", req("POST", "/api/save", {{"Origin", "http://127.0.0.1:1"}}, save), 403, false},
        {"Sec-Fetch-Site cross-site", req("POST", "/api/save", {{"Sec-Fetch-Site", "cross-site"}}, save), 403, false},
        {"Sec-Fetch-Site same-site", req("POST", "/api/save", {{"Sec-Fetch-Site", "same-site"}}, save), 403, false},
        {"a cross-site GET", req("GET", "/api/patch?name=one.json", {{"Sec-Fetch-Site", "cross-site"}}), 403, false},
        {"GET for a change", req("GET", "/api/save"), 405, false},
        {"a preflight", req("OPTIONS", "/api/save", {{"Access-Control-Request-Method", "POST"}}), 405, false},
        {"a preflight without token", req("OPTIONS", "/api/save", {{"X-Plughost-Token", ""}}), 403, true},
        {"a static file not served", req("GET", "/../../etc/passwd"), 404, true},
        {"an encoded static path", req("GET", "/%2e%2e/%2e%2e/etc/passwd"), 404, true},
        {"a link out of FOLDER", req("GET", "/api/patch?name=out.json"), 403, false},
        {"a FIFO in FOLDER", req("GET", "/api/patch?name=fifo.json"), 403, false},
        {"saving over a FIFO", req("POST", "/api/save", {}, R"({"name":"fifo.json","text":"{}","version":null,"overwrite":true})"), 403, false},
        {"saving through a link out", req("POST", "/api/save", {}, R"({"name":"out.json","text":"{}","version":null,"overwrite":true})"), 403, false},
        {"an absent patch", req("GET", "/api/patch?name=absent.json"), 404, false},
        {"oversized request line", req("GET", "/api/patch?name=" + std::string(20000, 'a') + ".json"), 0, true},
        {"oversized headers", req("GET", "/", {{"X-Filler", std::string(20000, 'x')}}), 431, true},
        {"oversized body", req("POST", "/api/save", {}, std::string(1024 * 1024 + 1, ' ')), 413, true},
        {"garbage bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 0, true},
        {"not HTTP", "HELLO THERE\r\n\r\n", 0, true},
        {"a bad version", "GET / HTTP/9.9\r\nHost: 127.0.0.1:" + port + "\r\n\r\n", 0, true},
    };
    // Each row's bytes are sent as they are on a connection of their own.
    for (const Case& row : cases) {
        CAPTURE(row.what);
        const Response answer = server.exchange(row.raw);
        if (row.status == 0)
            CHECK((answer.status == 0 || isRefused(answer.status)));
        else
            CHECK(answer.status == row.status);
        if (row.empty) CHECK(answer.body.empty());
        // A refusal that may carry content must carry only a JSON object starting with its error.
        if (isRefused(answer.status) && !row.empty) CHECK(answer.body.rfind("{\"error\":", 0) == 0);
        // No answer, whatever the request, carries a header starting access-control-.
        for (const auto& [name, value] : answer.headers) CHECK(name.rfind("access-control-", 0) != 0);
        if (answer.status != 0) CHECK(answer.headers.at("x-content-type-options") == "nosniff");
    }
    // After every row, the file behind the link is still there and no save created new.json.
    CHECK(fs::exists(folder.scratch.path / "outside.json"));
    CHECK(!fs::exists(folder.folder / "new.json"));
    requirePageServed(server);
}

TEST_CASE("serve: a name with a path in it, in any encoding, gets a 400 and no file") {
    Folder folder;
    Server server(folder.folder);
    const std::string outside = (folder.scratch.path / "outside.json").string();
    const std::vector<std::string> names = {
        "..%2foutside.json", "%2e%2e%2foutside.json", "..%5coutside.json", "%2e%2e%5coutside.json",
        "%c0%ae%c0%ae%2foutside.json", "%c0%ae%c0%ae%c0%afoutside.json", "..\\outside.json", "C:outside.json",
        "C%3a%5coutside.json", "%2f" + outside.substr(1), "one.json%00.json", "one.json%00", "sub%2fone.json",
        "..", ".json", "NUL.json", "con.json", "one.json%20", "%ff%fe.json", "%0a.json",
    };
    for (const std::string& name : names) {
        CAPTURE(name);
        const Response read = server.get("/api/patch?name=" + name);
        CHECK(read.status == 400);
        CHECK(read.body.find("kPatch") == std::string::npos);
        CHECK(read.body.find("Kestrine") == std::string::npos);
        // A save names the file in its JSON body: the same name, decoded.
        const std::string decoded = percentDecoded(name);
        std::string body;
        // nlohmann's dump throws on a string that is not valid UTF-8. The fallback splices the raw
        // bytes into the body instead.
        try {
            body = nlohmann::json{{"name", decoded}, {"text", "x"}, {"version", nullptr}, {"overwrite", true}}.dump();
        } catch (const nlohmann::json::exception&) {
            body = R"({"name":")" + decoded + R"(","text":"x","version":null,"overwrite":true})";  // not UTF-8: as it comes
        }
        CHECK(server.post("/api/save", body).status == 400);
    }
    // The outside file keeps its size, and FOLDER still holds just one.json, out.json and
    // fifo.json.
    CHECK(fs::file_size(folder.scratch.path / "outside.json") == kPatch.size());
    CHECK(std::distance(fs::directory_iterator(folder.folder), fs::directory_iterator()) == 3);
    requirePageServed(server);
}

TEST_CASE("serve: a slow client does not hold up others, and many connections at once still get answers") {
    Folder folder;
    Server server(folder.folder);
    {
        served::Connection slow(server.port);
        // The request line and headers are left unfinished across two sends. The page must be
        // served between them, so one half-sent request does not stall the server.
        slow.send("GET / HTTP/1.1\r\nHo");
        requirePageServed(server);
        slow.send("st: 127.0.0.1:");
        requirePageServed(server);
    }
    std::vector<std::unique_ptr<served::Connection>> many;
    // 48 connections are opened and none sends anything until the first one asks for the page.
    for (int i = 0; i < 48; ++i) many.push_back(std::make_unique<served::Connection>(server.port));
    // The first connections were accepted; a request on one is answered while the rest wait.
    many.front()->send(server.request("GET", "/"));
    CHECK(served::parse(many.front()->readToClose()).status == 200);
    // Clearing the vector closes every connection, after which the page must still be served.
    many.clear();
    requirePageServed(server);
}
