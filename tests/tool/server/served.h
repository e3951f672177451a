// plughost serve started as a program on a folder of the test's own, and
// requests to it over raw sockets: what the server's tests share.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace served {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A folder of the test's own, removed at the end.
struct Scratch {
    fs::path path;
    Scratch();
    ~Scratch();
};

struct Response {
    int status = 0;  // 0: the connection closed without an answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

inline bool isRefused(int status) { return status >= 400 && status < 500; }

// A file's bytes; empty when it cannot be read.
std::string readFile(const fs::path& path);

// Parses raw bytes of one HTTP answer (chunked bodies joined).
Response parse(const std::string& raw);

// A run's streamed answer: its last line, after checking that every other is progress.
nlohmann::json lastLine(const Response& response);
// A summary without its "seconds", which differ from one run to the next.
void dropSeconds(nlohmann::json& json);

// A connection of the test's own to 127.0.0.1:PORT.
class Connection {
public:
    explicit Connection(int port);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    void send(const std::string& bytes);
    // Everything until the server closes, or `seconds` without a byte.
    std::string readToClose(double seconds = 60);
    // What arrives first, within `seconds`.
    std::string readSome(double seconds = 60);
    // Whether the server ended the connection (closed or reset it) within
    // `seconds`, reading nothing of what it sent.
    bool endsWithin(double seconds);
    bool isOpen() const { return fd >= 0; }
    // The server closed or reset the connection (a read saw its end).
    bool ended = false;

private:
    int fd = -1;
};

// How a server is started, beyond its folder and options.
struct Launch {
    fs::path program = PLUGHOST_PATH;
    fs::path stateHome;        // XDG_STATE_HOME; empty: a folder of the server's own
    bool stateFolder = true;   // false: neither XDG_STATE_HOME nor HOME is set
};

class Server {
public:
    // Starts `plughost serve FOLDER` with TMPDIR and XDG_STATE_HOME pointing
    // at folders of its own (unless `launch` names one) and reads the address
    // it prints.
    explicit Server(const fs::path& folder, const std::vector<std::string>& extra = {}, const Launch& launch = {});
    ~Server();
    int port = 0;
    std::string token;
    std::string firstLine;
    fs::path temporary;  // the server's TMPDIR
    fs::path stateHome;  // its XDG_STATE_HOME, where unsaved edits are kept

    // The next line it prints, without its end; empty at the end.
    std::string nextLine();

    // A request as the page sends it (Host, token, Origin on a POST,
    // Connection: close); `headers` adds to or replaces those (an empty value drops one).
    std::string request(const std::string& method, const std::string& target,
                        std::map<std::string, std::string> headers = {}, const std::string& body = "") const;
    Response exchange(const std::string& raw) const;
    Response get(const std::string& target) const { return exchange(request("GET", target)); }
    Response post(const std::string& target, const std::string& body) const {
        return exchange(request("POST", target, {}, body));
    }
    // Sends `signal`, waits for the end; the exit code (128 + N for a signal).
    int stop(int signal);
    int processId() const { return pid; }

private:
    Scratch tmp, state;
    int pid = -1;
    int out = -1;
};

}  // namespace served
