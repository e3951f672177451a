/*
 * Defines the instance-name rule and the extension-to-content-type table that limits.h declares.
 */
#include "patch/limits.h"

#include <algorithm>
#include <utility>

namespace plughost {

bool isInstanceName(std::string_view name) {
    // Byte ranges, not the locale's idea of a letter, so the check matches kInstanceNamePattern
    // exactly: "_a1" passes, "1a" and "é" fail.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    return !name.empty() && letter(name[0]) &&
           std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

const char* contentTypeOf(std::string_view extension) {
    static constexpr std::pair<std::string_view, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"json", "application/json; charset=utf-8"},
        {"ndjson", "application/x-ndjson; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"dot", "text/vnd.graphviz; charset=utf-8"},
        {"wav", "audio/wav"},
    };
    // Compared exactly, case and all: "JSON" or ".json" finds nothing and falls through to the
    // octet stream.
    for (const auto& [known, type] : kTypes)
        if (extension == known) return type;
    return "application/octet-stream";
}

}  // namespace plughost
