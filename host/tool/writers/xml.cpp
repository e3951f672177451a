#include "writers/xml.h"

#include <charconv>
#include <cstdint>

namespace plughost::writers {
namespace {

void appendCodePoint(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence of a character XML allows at
// text[i] (two bytes or more), or 0.
size_t utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, c = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, c = lead & 0x0Fu;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, c = lead & 0x07u;
    else return 0;
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3Fu);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    const bool invalid = (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c == 0xFFFE || c == 0xFFFF;
    return overlong || invalid ? 0 : length;
}

}  // namespace

std::string xmlText(std::string_view text, size_t maxChars) {
    std::string out;
    out.reserve(text.size());
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i, ++chars) {
        if (chars == maxChars) {
            out += "\xE2\x80\xA6";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '&': out += "&amp;"; continue;
        case '<': out += "&lt;"; continue;
        case '>': out += "&gt;"; continue;
        case '"': out += "&quot;"; continue;
        case '\'': out += "&#39;"; continue;
        default: break;
        }
        if (c == '\t' || c == '\n') {
            out += static_cast<char>(c);
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {  // C0 and C1 controls; 0x80-0x9F never lead UTF-8
            appendCodePoint(out, 0xFFFD);
        } else if (c >= 0x80) {
            if (const size_t length = utf8Length(text, i)) {
                out.append(text.substr(i, length));
                i += length - 1;
            } else {
                appendCodePoint(out, c);
            }
        } else {
            out += static_cast<char>(c);
        }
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
