// The lexical pieces every source text and file reader shares: trimming,
// locale-free numbers, sample values (with V for volts), whole counts, and the
// message a bad source gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tool_error.h"

namespace plughost::sources {

std::string_view trim(std::string_view s);
// Throws SourceError("bad source 'TEXT': PROBLEM").
[[noreturn]] void fail(const std::string& text, const std::string& problem);
bool endsWithNoCase(std::string_view s, std::string_view suffix);

// from_chars does not depend on the C locale, unlike strtod; it only lacks the
// leading '+' that people write.
bool parseDouble(std::string_view s, double& out);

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
