/*
 * Streams traces as CSV through an OutputFile: the constructor writes the header row of
 * quoted-as-needed names, and each write call turns one block of channel-major samples into rows.
 * Per trace it caches the last sample's bits and text, so runs of equal values skip reformatting.
 * appendSample gives the shared sample spelling.
 */
#include "writers/csv.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "plughost/float_bits.h"
#include "writers/writers.h"

namespace plughost {
namespace writers {
namespace {

bool looksLikeNumber(const std::string& s) {
    std::string_view v = s;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '+')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    double ignored;
    const auto result = std::from_chars(v.data(), v.data() + v.size(), ignored);
    return !v.empty() && result.ec == std::errc() && result.ptr == v.data() + v.size();
}

// An empty name becomes a pair of quotes; a name that parses as a number, such as 1.5 or inf, is
// quoted too.
std::string csvField(const std::string& name) {
    const bool needsQuotes = name.empty() || name.find_first_of(",\"\r\n") != std::string::npos ||
                             name.front() == ' ' || name.back() == ' ' || looksLikeNumber(name);
    if (!needsQuotes) return name;
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

void appendSample(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "nan";
    } else if (std::isinf(value)) {
        out += value > 0 ? "inf" : "-inf";
    } else {
        char buffer[32];
        // Locale-independent, and the same text on every platform.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
        out.append(buffer, result.ptr);
    }
}


}  // namespace writers

using namespace writers;

// shown gets one cache slot per trace, so each write needs that many channel pointers.
CsvWriter::CsvWriter(OutputFile& output, const std::vector<TraceInfo>& traces)
    : file(output), shown(traces.size()) {
    for (size_t t = 0; t < traces.size(); ++t) text += (t ? "," : "") + csvField(traces[t].name);
    text += "\n";
    file.write(text);
}

void CsvWriter::write(const float* const* samples, int32_t frames) {
    text.clear();
    for (int32_t f = 0; f < frames; ++f) {
        for (size_t t = 0; t < shown.size(); ++t) {
            if (t) text += ',';
            const float value = samples[t][f];
            // Keyed on bitsOf rather than float ==, under which a NaN would never match its cached
            // text.
            const uint32_t bits = bitsOf(value);
            Shown& last = shown[t];
            // An empty text means the slot was never filled, since appendSample never leaves it
            // empty.
            if (last.text.empty() || bits != last.bits) {
                last.bits = bits;
                last.text.clear();
                appendSample(last.text, value);
            }
            text += last.text;
        }
        text += '\n';
    }
    file.write(text);
}

}  // namespace plughost
