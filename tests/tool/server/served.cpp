/*
 * Starts the plughost serve program as a child process and talks HTTP to it over loopback sockets
 * for the tests. Each Server owns two Scratch folders, used as its TMPDIR and default
 * XDG_STATE_HOME, and learns its port and token from the first line the child prints on a pipe.
 * Requests are built as raw text by Server::request, sent on a fresh Connection, read until the
 * server closes, and turned into a Response by parse. Streamed run answers are reduced to their
 * final JSON line by lastLine, and dropSeconds strips timing fields so summaries can be compared
 * between runs.
 */
#include "served.h"

#include <doctest/doctest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace served {

Scratch::Scratch() {
    // The static counter makes each Scratch in one process distinct, and the pid keeps test
    // processes running side by side apart, e.g. plughost_serve_4312_0, then
    // plughost_serve_4312_1.
    static int counter = 0;
    path = fs::temp_directory_path() / ("plughost_serve_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // Clears anything left under the same name by an earlier process that had the same pid, so
    // every Scratch starts empty.
    fs::remove_all(path);
    fs::create_directories(path);
}

Scratch::~Scratch() {
    // The non-throwing overload keeps a failed removal from escaping a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // An unopened stream gives an empty result here, which is the "empty when it cannot be read"
    // case.
    text << in.rdbuf();
    return text.str();
}

Response parse(const std::string& raw) {
    Response response;
    const size_t end = raw.find("\r\n\r\n");
    // Anything that is not a complete HTTP head, including nothing at all after a refused
    // connection, yields the default Response with status 0.
    if (raw.compare(0, 5, "HTTP/") != 0 || end == std::string::npos) return response;
    std::istringstream head(raw.substr(0, end));
    std::string line;
    std::getline(head, line);
    // Takes the three status digits after "HTTP/1.1 ", e.g. "HTTP/1.1 404 Not Found" gives 404.
    response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The value starts two characters after the colon, skipping the ": " separator, and a
        // repeated header name keeps only its last value.
        response.headers[name] = line.substr(colon + 2);
    }
    std::string body = raw.substr(end + 4);
    if (response.headers["transfer-encoding"] == "chunked") {
        std::string joined;
        // Walks size-line, data, CRLF triples; e.g. "5\r\nhello\r\n0\r\n\r\n" gives size 5,
        // appends "hello", moves at to 1+2+5+2=10, then stops at the zero-size chunk.
        for (size_t at = 0;;) {
            const size_t lineEnd = body.find("\r\n", at);
            if (lineEnd == std::string::npos) break;
            const size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
            if (size == 0) break;
            joined += body.substr(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
        body = joined;
    }
    response.body = body;
    return response;
}

Connection::Connection(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    REQUIRE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
}

Connection::~Connection() {
    if (fd >= 0) close(fd);
}

void Connection::send(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        // MSG_NOSIGNAL keeps a write to a connection the server already closed from raising
        // SIGPIPE in the test process.
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return;  // the server may close early on a refused request
        done += static_cast<size_t>(sent);
    }
}

std::string Connection::readToClose(double seconds) {
    std::string got;
    char buffer[65536];
    for (;;) {
        pollfd polled{fd, POLLIN, 0};
        // A timeout or poll error ends the read with what has arrived so far and leaves ended
        // false; only a zero or failed recv marks the connection as ended.
        if (poll(&polled, 1, static_cast<int>(seconds * 1000)) <= 0) break;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool Connection::endsWithin(double seconds) {
    // Waits for POLLRDHUP alone, so the peer's shutdown is seen without consuming any bytes it
    // sent; pending data by itself does not end the wait.
    pollfd polled{fd, POLLRDHUP, 0};
    if (poll(&polled, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    ended = (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    return ended;
}

std::string Connection::readSome(double seconds) {
    char buffer[65536];
    pollfd polled{fd, POLLIN, 0};
    // Returns after a single recv, so a longer answer may arrive in several pieces across calls; a
    // timeout gives an empty string.
    if (poll(&polled, 1, static_cast<int>(seconds * 1000)) <= 0) return {};
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

Server::Server(const fs::path& folder, const std::vector<std::string>& extra, const Launch& launch) {
    // tmp and state are members, already created before this body runs, so their folders exist
    // before the child starts.
    temporary = tmp.path;
    stateHome = launch.stateHome.empty() ? state.path : launch.stateHome;
    int pipeFds[2];
    // O_CLOEXEC keeps the pipe out of other children; dup2 onto descriptor 1 still gives this
    // child its stdout.
    REQUIRE(pipe2(pipeFds, O_CLOEXEC) == 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    // Signals the test sends must reach it as they would from a terminal.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    // Resets SIGINT and SIGTERM to their default action in the child even if this process ignores
    // them, so stop() sees the child die from them as it would from a terminal.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const std::string program = launch.program.string();
    std::vector<std::string> args = {program, "serve", folder.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child's environment starts with the test's TMPDIR and optional XDG_STATE_HOME; the loop
    // below drops the inherited copies of these, and HOME as well when stateFolder is false.
    std::vector<std::string> environment = {"TMPDIR=" + temporary.string()};
    if (launch.stateFolder) environment.push_back("XDG_STATE_HOME=" + stateHome.string());
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        const bool replaced = variable.rfind("TMPDIR=", 0) == 0 || variable.rfind("XDG_STATE_HOME=", 0) == 0 ||
                              (!launch.stateFolder && variable.rfind("HOME=", 0) == 0);
        if (!replaced) environment.push_back(*entry);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    REQUIRE(posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), envp.data()) == 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Closing the parent's write end means nextLine sees end of file once the child exits, not a
    // read that blocks forever.
    close(pipeFds[1]);
    pid = child;
    out = pipeFds[0];
    firstLine = nextLine();
    const std::string prefix = "http://127.0.0.1:";
    REQUIRE_MESSAGE(firstLine.rfind(prefix, 0) == 0, firstLine);
    const size_t slash = firstLine.find("/#token=");
    REQUIRE(slash != std::string::npos);
    port = std::stoi(firstLine.substr(prefix.size(), slash - prefix.size()));
    token = firstLine.substr(slash + 8);
}

std::string Server::nextLine() {
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

Server::~Server() {
    // pid is set to -1 once stop has run, so a server already stopped is not signalled or waited
    // for twice.
    if (pid > 0) stop(SIGKILL);
}

int Server::stop(int signal) {
    kill(pid, signal);
    int status = 0;
    // Retries only when waitpid is interrupted by a signal.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    close(out);
    // A normal exit gives its code; a death by signal gives 128 plus the signal number, e.g.
    // SIGTERM (15) gives 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Server::request(const std::string& method, const std::string& target, std::map<std::string, std::string> headers,
                            const std::string& body) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> all = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                              {"X-Plughost-Token", token},
                                              {"Connection", "close"}};
    if (method == "POST") {
        all["Origin"] = origin;
        all["Content-Type"] = "application/json";
        // Content-Length is set from the body before caller overrides, so a test can send a
        // mismatched length through headers.
        all["Content-Length"] = std::to_string(body.size());
    }
    for (const auto& [name, value] : headers) all[name] = value;
    std::string text = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : all)
        if (!value.empty()) text += name + ": " + value + "\r\n";
    return text + "\r\n" + body;
}

Response Server::exchange(const std::string& raw) const {
    // Each exchange opens its own connection; the default Connection: close header makes the
    // server end it, which ends readToClose.
    Connection connection(port);
    connection.send(raw);
    return parse(connection.readToClose());
}

nlohmann::json lastLine(const Response& response) {
    REQUIRE(response.status == 200);
    REQUIRE(response.headers.at("content-type") == "application/x-ndjson; charset=utf-8");
    std::vector<nlohmann::json> all;
    std::istringstream in(response.body);
    // Each line of an application/x-ndjson body is one JSON document, and a line that fails to
    // parse throws and fails the test.
    for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
    REQUIRE(!all.empty());
    for (size_t i = 0; i + 1 < all.size(); ++i) CHECK(all[i].contains("progress"));
    CHECK(all.back()["done"] == true);
    return all.back();
}

void dropSeconds(nlohmann::json& json) {
    if (json.is_object()) {
        json.erase("seconds");
        // Recurses into every nested object and array, so "seconds" is removed at any depth.
        for (auto& [key, value] : json.items()) dropSeconds(value);
    } else if (json.is_array()) {
        for (nlohmann::json& value : json) dropSeconds(value);
    }
}

}  // namespace served
