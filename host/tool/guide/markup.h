// Text made safe for the guide's markup, which must parse as XML as well as HTML.
#pragma once

#include <string>
#include <string_view>

namespace plughost::guide {

// Escapes & < > " ' for text and attribute values. Bytes that are not UTF-8
// are taken as Latin-1 (module texts are 8-bit strings of no stated encoding);
// control characters other than tab and line feed, which XML forbids, become U+FFFD.
std::string escaped(std::string_view text);

// A coordinate with at most two decimals, without trailing zeros.
std::string coordinate(double value);

}  // namespace plughost::guide
