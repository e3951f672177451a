// plughost serve's request parsing and checks on any bytes: Boost.Beast's
// parser with the server's limits, then, for a request it accepts, the same
// checks, target parsing and name rules the server applies. Nothing may
// crash, read out of bounds or pass a request without the right Host and
// token; a name that passes holds no separator and no "..".
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/buffer.hpp>

#include "server/request_checks.h"

using namespace plughost::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RequestParser parser;
    limitParser(parser);
    boost::system::error_code error;
    size_t used = 0;
    // The input as a socket would deliver it: all of it, then the end.
    while (!parser.is_done()) {
        const size_t taken = used < size ? parser.put(boost::asio::buffer(data + used, size - used), error) : 0;
        used += taken;
        if (error == http::error::need_more) error = {};
        if (error) break;
        if (taken == 0) {  // nothing more the parser can take: the peer closed here
            parser.put_eof(error);
            break;
        }
    }
    if (error) {
        const http::status status = statusOfParseError(error);
        if (static_cast<int>(status) < 400 || static_cast<int>(status) >= 500) std::abort();
        return 0;
    }
    if (!parser.is_done()) return 0;
    const Request& request = parser.get();
    const ServerIdentity server{8080, "0123456789abcdefghijklmnopqrstuv"};
    const std::string target(request.target());
    const std::optional<Target> parsed = parseTarget(target);
    const Verdict verdict = checkRequest(request, server, parsed && parsed->path.rfind("/api/", 0) == 0);
    if (verdict.passed && parsed && parsed->path.rfind("/api/", 0) == 0) {
        const auto token = request.find("X-Plughost-Token");
        if (token == request.end() || std::string(token->value()) != server.token) std::abort();
    }
    if (parsed)
        for (const auto& [key, value] : parsed->query)
            if (isPlainName(value, ".json") &&
                (value.find('/') != std::string::npos || value.find('\\') != std::string::npos ||
                 value.find("..") != std::string::npos || value.find('\0') != std::string::npos))
                std::abort();
    return 0;
}
