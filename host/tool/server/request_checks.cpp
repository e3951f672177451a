/*
 * Holds the checks applied to each HTTP request before it is served: parser size limits and the
 * status for each parse failure, a decoded path and query from the target, a constant-time token
 * compare, and checkRequest's host, token, method and origin rules. nameProblem and wholeNumber
 * validate the file names and numbers that requests carry. Verdicts are built as {ok, status,
 * explain flag, reason}, and every refusal states its status.
 */
#include "server/request_checks.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "plughost/paths.h"

namespace plughost::server {

// Must be applied before the parser reads, so oversized headers or bodies end in the errors mapped
// by statusOfParseError.
void limitParser(RequestParser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(kHeaderCap));
    parser.body_limit(static_cast<std::uint64_t>(kBodyCap));
}

// header_limit maps to 431 and body_limit to 413; buffer_overflow and every other parse error map
// to 400.
http::status statusOfParseError(const boost::system::error_code& error) {
    if (error == http::error::header_limit) return http::status::request_header_fields_too_large;
    if (error == http::error::body_limit || error == http::error::buffer_overflow)
        return error == http::error::body_limit ? http::status::payload_too_large : http::status::bad_request;
    return http::status::bad_request;
}

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Rejects a '%' not followed by two hex digits, e.g. a trailing "%4"; '+' stays '+', and any
// decoded byte, NUL and '/' included, is kept, so "a%2Fb" becomes "a/b".
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Checks each lead byte's length class (2, 3 or 4 bytes by its high bits), that every following
// byte is a continuation byte, and that a sequence does not run past the end.
bool validUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t code = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            code = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            code = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            code = byte & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms (%c0%ae for '.') and surrogates would let one name pass for another.
        static const std::array<uint32_t, 5> smallest = {0, 0, 0x80, 0x800, 0x10000};
        // For C0 AE, length 2 gives code (0 << 6) | 0x2E = 0x2E, below smallest[2] = 0x80, so it
        // is refused.
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

template <typename Name>
std::string headerOf(const Request& request, Name name) {
    const auto found = request.find(name);
    return found == request.end() ? std::string() : std::string(found->value());
}

Verdict refused(http::status status, bool explain, std::string reason) {
    return {false, status, explain, std::move(reason)};
}

}  // namespace

// Returns nullopt unless the target starts with '/' and every escape in path, keys and values
// decodes; a pair with no '=' gets an empty value, a repeated key keeps its last value, and an
// empty pair such as in "a&&b" stores the empty key.
std::optional<Target> parseTarget(std::string_view target) {
    if (target.empty() || target[0] != '/') return std::nullopt;
    const size_t mark = target.find('?');
    Target parsed;
    const std::optional<std::string> path = percentDecoded(target.substr(0, mark));
    if (!path) return std::nullopt;
    parsed.path = *path;
    if (mark == std::string_view::npos) return parsed;
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const size_t equals = pair.find('=');
        const std::optional<std::string> key = percentDecoded(pair.substr(0, equals));
        const std::optional<std::string> value =
            percentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
        if (!key || !value) return std::nullopt;
        parsed.query[*key] = *value;
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return parsed;
}

// The loop always runs over the whole secret and ORs in each difference, so its time depends only
// on the secret's length, not on where `given` differs; a shorter `given` is padded with zero
// bytes and a length mismatch alone sets the difference.
bool sameSecret(std::string_view given, std::string_view secret) {
    unsigned difference = given.size() == secret.size() ? 0u : 1u;
    for (size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(secret[i]) ^ static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    return difference == 0;
}

Verdict checkRequest(const Request& request, const ServerIdentity& server, bool api) {
    // Each header a rule reads comes once: with two, the rule would read one
    // and another layer the other.
    for (const std::string_view name : {"Host", "X-Plughost-Token", "Origin", "Sec-Fetch-Site"})
        if (request.count(boost::beast::string_view(name.data(), name.size())) > 1)
            return refused(http::status::bad_request, false, "");
    const std::string port = std::to_string(server.port);
    const std::string host = headerOf(request, http::field::host);
    // Only these exact loopback forms with this server's port pass; for port 8080 "localhost:8080"
    // passes, while "localhost" without the port or any other name gets 421.
    if (host != "127.0.0.1:" + port && host != "localhost:" + port && host != "[::1]:" + port)
        return refused(http::status::misdirected_request, false, "");
    const http::verb method = request.method();
    if (!api) {
        if (method != http::verb::get) return refused(http::status::method_not_allowed, false, "");
        return {true, http::status::ok, false, {}};
    }
    // The token is checked before the method, and its refusal carries no explanation, so a request
    // without the token learns nothing about the other rules.
    if (!sameSecret(headerOf(request, "X-Plughost-Token"), server.token))
        return refused(http::status::forbidden, false, "");
    if (method != http::verb::get && method != http::verb::post)
        return refused(http::status::method_not_allowed, true, "only GET and POST are served");
    const std::string site = headerOf(request, "Sec-Fetch-Site");
    // An absent Sec-Fetch-Site passes, since only browsers send it; a browser's cross-site or
    // same-site value is refused.
    if (!site.empty() && site != "same-origin")
        return refused(http::status::forbidden, true, "Sec-Fetch-Site is " + site + ", not same-origin");
    if (method == http::verb::post && headerOf(request, http::field::origin) != "http://" + host)
        return refused(http::status::forbidden, true, "a POST must come from the page's own origin");
    return {true, http::status::ok, false, {}};
}

// Returns the first rule the name breaks as a message, or empty when it is acceptable; the rules
// run in order, so the order decides the message.
std::string nameProblem(std::string_view name, std::string_view extension) {
    std::string quoted = "'" + std::string(name) + "'";
    for (char& c : quoted)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';  // the message stays one line
    // The extension compares without regard to case, so "A.JSON" passes ".json", and the name must
    // be longer than the extension, so ".json" alone fails.
    if (name.size() <= extension.size() || lowered(name.substr(name.size() - extension.size())) != lowered(extension))
        return quoted + " is not a " + std::string(extension) + " file name";
    // The limit is 255 bytes, not characters.
    if (name.size() > 255) return quoted + " is longer than a file name may be";
    if (name.find("..") != std::string_view::npos || name.front() == '.')
        return quoted + " is not a plain file name: it may not start with '.' or hold '..'";
    if (name.back() == ' ') return quoted + " ends with a space, which Windows drops";
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return quoted + " holds a control character";
        if (c == '/' || c == '\\' || c == ':') return quoted + " is not a plain file name: it may not hold '/', '\\' or ':'";
    }
    // The message omits the name, since invalid UTF-8 could not be shown in it.
    if (!validUtf8(name)) return "a file name must be UTF-8 text";
    if (isWindowsDeviceName(name))
        return quoted + " is a device on Windows (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9), not a file";
    return {};
}

// Accepts only the whole text as a decimal number in [min, max], inclusive: "12x" fails because
// end stops short, "" and "+5" fail the first check, a value beyond int64 fails with from_chars'
// range error, and "300" with max 255 fails the bound.
std::optional<int64_t> wholeNumber(std::string_view text, int64_t min, int64_t max) {
    int64_t value = 0;
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
    return value;
}

}  // namespace plughost::server
