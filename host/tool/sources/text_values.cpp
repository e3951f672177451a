/*
 * Implements the lexical helpers shared by source texts and file readers. trim strips ASCII
 * whitespace from both ends, and fail throws the text-origin SourceError with the text quoted
 * through ticked. parseSampleText builds on parseDouble and toFloat to turn a number or a volts
 * text into a float sample. parseCount reads whole counts digit by digit against a limit the
 * caller gives. Numbers are read and written with from_chars and to_chars, so neither direction
 * depends on the C locale.
 */
#include "sources/text_values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "sources/sources.h"

namespace plughost::sources {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

[[noreturn]] void fail(const std::string& text, const std::string& problem) {
    throw SourceError("bad source " + ticked(text) + ": " + problem);
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        char c = s[s.size() - suffix.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool parseDouble(std::string_view s, double& out) {
    // from_chars refuses a leading '+', so one is dropped here. It is kept when another sign
    // follows, so "+-1" and "++1" still fail as a whole rather than reading as -1 or +1.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return false;
    double value = 0;
    const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
    // A partial read fails: "1.5x" stops at 'x', so ptr falls short of the end. A value too large
    // for a double gives result_out_of_range and is refused too.
    if (result.ec != std::errc() || result.ptr != s.data() + s.size()) return false;
    out = value;
    return true;
}

bool toFloat(double value, float& out) {
    // Infinities and NaN pass through to float. A finite value at or beyond kFloatLimit is refused
    // instead of cast, so 1e39 fails while "inf" gives float infinity.
    if (std::isfinite(value) && std::fabs(value) >= kFloatLimit) return false;
    out = static_cast<float>(value);
    return true;
}

SampleParse parseSampleText(std::string_view s, float& out) {
    double value = 0;
    // A trailing V or v marks volts: "3.33V" parses 3.33 and divides it by 10 in double, giving
    // 0.333 before the one rounding to float.
    if (!s.empty() && (s.back() == 'V' || s.back() == 'v')) {
        if (!parseDouble(s.substr(0, s.size() - 1), value)) return SampleParse::NotNumber;
        value /= 10.0;
    } else if (!parseDouble(s, value)) {
        return SampleParse::NotNumber;
    }
    return toFloat(value, out) ? SampleParse::Ok : SampleParse::OutOfRange;
}

IntParse parseCount(std::string_view s, uint64_t limit, uint64_t& out) {
    // The '+' goes before the sign test, so "+5" reads as 5 and "+-5" reaches the '-' branch.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') {
        double ignored;
        // A leading '-' is Negative only when the whole text is a number ("-3", "-0.5"); otherwise
        // ("-x") it is NotWhole.
        return parseDouble(s, ignored) ? IntParse::Negative : IntParse::NotWhole;
    }
    if (s.empty()) return IntParse::NotWhole;
    uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return IntParse::NotWhole;
        const auto digit = static_cast<uint64_t>(c - '0');
        // This tests for overflow before multiplying. With limit 100, "100" passes because 10 is
        // not above 100/10, while "101" fails at its last digit because 10 is above 99/10, which
        // is 9.
        if (value > (limit - digit) / 10) return IntParse::TooLarge;
        value = value * 10 + digit;
    }
    out = value;
    return IntParse::Ok;
}

std::string formatFloat(float value) {
    char buffer[48];
    // The 48 bytes exceed the longest shortest-round-trip text to_chars writes for a float or
    // double, and result.ptr marks where the text ends.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string formatDouble(double value) {
    char buffer[48];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace plughost::sources
