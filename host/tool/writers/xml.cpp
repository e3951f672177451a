/*
 * Builds the escaped pieces of XML output. xmlText reads characters by the text rule, escapes
 * markup characters and replaces control characters. xmlNumber formats fixed-point numbers without
 * regard to locale, and base64 encodes byte payloads.
 */
#include "writers/xml.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "writers/text_rule.h"

namespace plughost::writers {

std::string xmlText(std::string_view text, size_t maxChars) {
    std::string out;
    out.reserve(text.size());
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++chars) {
        // The check comes before reading, so the ellipsis is added only when characters remain: a
        // text of exactly maxChars characters ends without one. An entity counts as one character.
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
        // For example, a stray byte 0x85 read as Latin-1 is U+0085, a C1 control, and so becomes
        // U+FFFD.
        const bool control = c.codePoint < 0x20 || (c.codePoint >= 0x7F && c.codePoint < 0xA0);  // C0, DEL and C1
        appendUtf8(out, control ? 0xFFFD : c.codePoint);
    }
    return out;
}

std::string xmlNumber(double value, int decimals) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    std::string text(buffer, result.ptr);
    // Zeros are stripped only after a point, so "100" keeps its zeros; with 2 decimals, 1.50 gives
    // "1.5" and 2.00 gives "2".
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    // A small negative value such as -0.001 with 2 decimals gives "-0.00", which trims to "-0".
    return text == "-0" ? "0" : text;
}

std::string base64(const unsigned char* bytes, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t at = 0; at < size; at += 3) {
        const size_t taken = std::min<size_t>(3, size - at);
        uint32_t group = 0;
        // Missing bytes count as zero, so one final byte fills two characters followed by "==".
        for (size_t i = 0; i < 3; ++i) group = group << 8 | (i < taken ? bytes[at + i] : 0);
        // taken bytes fill taken + 1 characters; '=' pads the rest of the four.
        for (size_t i = 0; i < 4; ++i) out += i <= taken ? kAlphabet[group >> (18 - 6 * i) & 63] : '=';
    }
    return out;
}

}  // namespace plughost::writers
