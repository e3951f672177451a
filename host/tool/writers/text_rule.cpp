/*
 * Turns text of no known encoding into well-formed UTF-8. utf8Length checks for a valid multi-byte
 * sequence at one position. characterAt falls back to the single byte, read as a Latin-1 code
 * point, when that check fails. utf8Text walks the whole text with characterAt and re-encodes each
 * code point through appendUtf8, so no byte is ever dropped.
 */
#include "writers/text_rule.h"

namespace plughost::writers {
namespace {

// Length of the well-formed UTF-8 sequence at text[i] (two bytes or more) of
// a character XML allows, or 0. Surrogates, overlong forms and U+FFFE/U+FFFF
// are no such sequence: their bytes are read one by one.
size_t utf8Length(std::string_view text, size_t i, uint32_t& codePoint) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t c = 0;
    // Leads C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2; F4
    // is the last lead whose sequences can stay at or below U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, c = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, c = lead & 0x0Fu;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, c = lead & 0x07u;
    else return 0;
    // A sequence cut off by the end of the text is not a sequence, so its lead byte falls back to
    // Latin-1.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i + k) & 0x3Fu);
    }
    // For example, E0 80 80 decodes to 0, below 0x800: an overlong three-byte form.
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    const bool invalid = (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF || c == 0xFFFE || c == 0xFFFF;
    if (overlong || invalid) return 0;
    codePoint = c;
    return length;
}

}  // namespace

Character characterAt(std::string_view text, size_t at) {
    uint32_t codePoint = 0;
    if (const size_t length = utf8Length(text, at, codePoint)) return {codePoint, length};
    // A lone 0xE9 not followed by continuation bytes becomes U+00E9, which appendUtf8 later writes
    // as the two bytes C3 A9.
    return {static_cast<unsigned char>(text[at]), 1};
}

void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8Text(std::string_view text) {
    std::string out;
    // This is only a lower bound, since each Latin-1 byte from 0x80 to 0xFF grows to two bytes.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Character c = characterAt(text, i);
        appendUtf8(out, c.codePoint);
        i += c.bytes;
    }
    return out;
}

}  // namespace plughost::writers
