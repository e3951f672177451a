// The lexical pieces every source text and file reader shares: trimming,
// locale-free numbers, sample values (with V for volts), whole counts, and the
// one-line message a bad source gets; and the text of a timeout.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plughost::sources {

std::string_view trim(std::string_view s);
// Messages stay on one line whatever the text holds.
std::string oneLine(std::string_view s);
std::string ticked(std::string_view s);
// Throws SourceError("bad source 'TEXT': PROBLEM").
[[noreturn]] void fail(const std::string& text, const std::string& problem);
bool endsWithNoCase(std::string_view s, std::string_view suffix);

// from_chars does not depend on the C locale, unlike strtod; it only lacks the
// leading '+' that people write.
bool parseDouble(std::string_view s, double& out);

// A timeout's seconds (--timeout, PLUGHOST_CHECK_TIMEOUT): a finite number
// above 0, as NaN would never time out and infinity is no limit. Empty when
// text is one, with seconds set; otherwise what is wrong with it, naming text.
std::string timeoutProblem(std::string_view text, double& seconds);

// Halfway between FLT_MAX and the next power of two: from here on a float
// conversion would overflow, which C++ leaves undefined.
constexpr double kFloatLimit = 0x1.ffffffp127;
bool toFloat(double value, float& out);

// A sample value: a number, or volts with a trailing V (divided by 10 in
// double, then rounded once to float).
enum class SampleParse { Ok, NotNumber, OutOfRange };
SampleParse parseSampleText(std::string_view s, float& out);

enum class IntParse { Ok, NotWhole, Negative, TooLarge };
IntParse parseCount(std::string_view s, uint64_t limit, uint64_t& out);

std::string formatFloat(float value);
std::string formatDouble(double value);

}  // namespace plughost::sources
