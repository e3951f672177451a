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

#include "patch/limits.h"

namespace plughost::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;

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
