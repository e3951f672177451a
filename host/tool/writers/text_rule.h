// How the tool reads text of no stated encoding (module texts, pin names, file
// names) when it writes it into a format that must be UTF-8, XML or JSON:
// well-formed UTF-8 is kept, and any other byte is taken as Latin-1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plughost::writers {

struct Character {
    uint32_t codePoint;
    size_t bytes;  // read from the text: a UTF-8 sequence, or the one Latin-1 byte
};

// The character that starts at text[at] (at < text.size()).
Character characterAt(std::string_view text, size_t at);

void appendUtf8(std::string& out, uint32_t codePoint);

// The whole text by that rule: always well-formed UTF-8, nothing dropped.
std::string utf8Text(std::string_view text);

}  // namespace plughost::writers
