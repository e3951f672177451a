// What each API request carries in its JSON body, read field by field with
// its type and range: a field of another type, or a number that does not fit,
// is an ApiError 400 naming the field, never an exception of the JSON library.
// Nothing here touches the file system, so the fuzz target runs the same code
// on any body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plughost::server {

// The body's JSON object; 400 when it is not one.
nlohmann::json bodyObject(std::string_view text);

// A string field that must be there.
std::string stringField(const nlohmann::json& body, const char* key);
// A string field that may be null or absent (nullopt).
std::optional<std::string> optionalString(const nlohmann::json& body, const char* key);
// true or false; `fallback` when null or absent.
bool flagField(const nlohmann::json& body, const char* key, bool fallback);
// A whole number within [min, max]; nullopt when null or absent.
std::optional<int64_t> wholeField(const nlohmann::json& body, const char* key, int64_t min, int64_t max);
// A finite number above 0; nullopt when null or absent.
std::optional<double> positiveField(const nlohmann::json& body, const char* key);

// POST /api/save
struct SaveBody {
    std::string name, text;
    std::optional<std::string> version;  // null: the file did not exist when opened
    bool overwrite = false;
};
SaveBody readSaveBody(const nlohmann::json& body);

// POST /api/recovery: a patch's unsaved text to keep, or null to discard it.
struct KeepBody {
    std::string name;
    std::optional<std::string> text, version;
};
KeepBody readKeepBody(const nlohmann::json& body);

// POST /api/run and /api/check: the patch's name and text and the run's settings.
struct RunBody {
    std::string name, text;
    std::optional<int64_t> frames, block;
    std::optional<double> rate;
    bool sleep = true, verify = false;
};
RunBody readRunBody(const nlohmann::json& body);

}  // namespace plughost::server
