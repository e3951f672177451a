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

// What one client may take of the server. The server holds at most
// kConnectionCap connections; each reads into a buffer of at most
// kReadBufferBytes (a request's line and headers, and each chunk-size line
// with its extensions and a chunked body's trailer, must fit in it) and keeps
// a body of at most kBodyCap, so that memory stays bounded whatever arrives.
constexpr size_t kHeaderCap = 16 * 1024;              // request line and headers
constexpr size_t kBodyCap = 1024 * 1024;              // fits any real patch
constexpr size_t kReadBufferBytes = 32 * 1024;        // a connection's read buffer
constexpr size_t kRequestBytes = kHeaderCap + 2 * kBodyCap;  // a whole request, chunk framing included
constexpr int kRequestSeconds = 30;                   // from the start of a request's reading to its end
constexpr int kWriteSeconds = 10;                     // for a client to take each piece of an answer
constexpr size_t kAnswerPieceBytes = 64 * 1024;       // an answer is written in pieces of at most this
constexpr size_t kConnectionCap = 64;                 // at once; at the cap an idle one makes room
constexpr int64_t kFrameCap = 20000000;               // frames per run
constexpr int64_t kSampleCap = 80000000;              // frames x recorded pins per run
constexpr int64_t kBlockCap = 1048576;                // frames per block
constexpr int64_t kViewColumns = 4096;               // columns of one view of a run
constexpr int64_t kViewBytes = 8 * 1024 * 1024;      // one view answer's JSON, its lanes' names apart
// The most one value of a view takes in its JSON ("-1.1754943508222875e-38,":
// a float's value printed as the double it is): a view of L lanes and C
// columns (four values each) or C exact frames (one each) stays within
// kViewBytes when 4 * L * C * kViewValueBytes does.
constexpr int64_t kViewValueBytes = 24;

// The header and body limits on a fresh parser.
void limitParser(RequestParser& parser);
// The status for a read error: 431 for headers too long, 413 for a body, else
// 400 (a chunk-size line or trailer past the read buffer among them).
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

// What keeps `name` from being a plain file name in a folder with the given
// extension (".json", any case): a separator, "..", a drive letter or stream
// (':'), a control character, invalid UTF-8, a trailing dot or space, or a
// name Windows reads as a device (plughost/paths.h); empty when it is one.
std::string nameProblem(std::string_view name, std::string_view extension);
inline bool isPlainName(std::string_view name, std::string_view extension) { return nameProblem(name, extension).empty(); }

// A query's whole number, digits only (a leading '-' for a negative), within
// [min, max]; nullopt otherwise, a number too large for 64 bits included.
std::optional<int64_t> wholeNumber(std::string_view text, int64_t min, int64_t max);

}  // namespace plughost::server
