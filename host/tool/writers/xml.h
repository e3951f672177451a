// What the tool puts in the text and attributes of the files it writes as
// XML (the plot) or as markup that must also parse as XML (the guide).
#pragma once

#include <string>
#include <string_view>

namespace plughost::writers {

// Escapes & < > " ' for text and attribute values. Text is read by the
// tool's rule (writers/text_rule.h: well-formed UTF-8 kept, other bytes as
// Latin-1); control characters other than tab and line feed, which XML
// forbids or discourages, become U+FFFD. After maxChars characters, an
// ellipsis ends it.
std::string xmlText(std::string_view text, size_t maxChars = std::string_view::npos);

// value with at most `decimals` decimals, without trailing zeros, never "-0",
// whatever the locale: a coordinate or a figure.
std::string xmlNumber(double value, int decimals);

// bytes in base64 (the standard alphabet, padded with '='): the payload of a
// data: URI in an attribute, which needs no escaping.
std::string base64(const unsigned char* bytes, size_t size);

}  // namespace plughost::writers
