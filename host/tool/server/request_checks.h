// Every rule a request meets before any handler sees it, in one place: the
// parser's limits, the Host header (against DNS rebinding), the token (a page
// on another site cannot know it), the methods, Origin and Sec-Fetch-Site of
// requests that change anything, and what a name in a request may be.
// Nothing here touches the file system or the network, so the fuzz target
// runs the same code on any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace plughost::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

constexpr size_t kHeaderCap = 16 * 1024;    // request line and headers
constexpr size_t kBodyCap = 1024 * 1024;    // fits any real patch
constexpr int kRequestSeconds = 30;          // from a request's first byte to its end
constexpr size_t kConnectionCap = 32;        // at once; more wait to be accepted
constexpr int64_t kFrameCap = 20000000;      // frames per run
constexpr int64_t kSampleCap = 80000000;     // frames x recorded pins per run
constexpr int64_t kViewColumns = 4096;       // columns of one view of a run
constexpr int64_t kDelayCap = 2147483647;    // frames of a delayed wire, as a patch file takes them
// An instance's name as a patch file takes it, as a pattern for the page.
constexpr char kInstanceNamePattern[] = "^[A-Za-z_][A-Za-z0-9_]*$";

// The header and body limits on a fresh parser.
void limitParser(RequestParser& parser);
// The status for a parse error: 431 for headers too long, 413 for a body, else 400.
http::status statusOfParseError(const boost::system::error_code& error);

struct ServerIdentity {
    uint16_t port = 0;
    std::string token;
};

// A request's path and its query's fields, percent-decoded; nullopt when the
// target is not an origin-form path or an escape is malformed.
struct Target {
    std::string path;
    std::map<std::string, std::string> query;
};
std::optional<Target> parseTarget(std::string_view target);

// What the checks decided. `passed`: a handler may answer. Otherwise `status`
// is the answer, with an `{"error":...}` body only when `explain` (the request
// proved it comes from the page: right Host and token).
struct Verdict {
    bool passed = false;
    http::status status = http::status::ok;
    bool explain = false;
    std::string reason;
};
// `api`: the path is under /api/, where every request carries the token.
Verdict checkRequest(const Request& request, const ServerIdentity& server, bool api);

// Equal texts, in a time that does not depend on where they differ.
bool sameSecret(std::string_view given, std::string_view secret);

// Whether `name` is a plain file name in a folder with the given extension
// (".json", any case): no separator, "..", drive letter or stream (':'),
// control character, invalid UTF-8, trailing dot or space, or device name.
bool isPlainName(std::string_view name, std::string_view extension);

}  // namespace plughost::server
