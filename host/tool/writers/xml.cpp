#include "writers/xml.h"

#include <charconv>

#include "writers/text_rule.h"

namespace plughost::writers {

std::string xmlText(std::string_view text, size_t maxChars) {
    std::string out;
    out.reserve(text.size());
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++chars) {
        if (chars == maxChars) {
            out += "\xE2\x80\xA6";
            break;
        }
        const Character c = characterAt(text, i);
        i += c.bytes;
        switch (c.codePoint) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&#39;"; continue;
        case '\t':
        case '\n': out += static_cast<char>(c.codePoint); continue;
        default: break;
        }
        const bool control = c.codePoint < 0x20 || (c.codePoint >= 0x7F && c.codePoint < 0xA0);  // C0, DEL and C1
        appendUtf8(out, control ? 0xFFFD : c.codePoint);
    }
    return out;
}

std::string xmlNumber(double value, int decimals) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text == "-0" ? "0" : text;
}

}  // namespace plughost::writers
