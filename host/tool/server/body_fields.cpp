/*
 * Turns a request body into typed values. bodyObject parses the text once; then each reader looks
 * its key up through field, which turns an absent key into a shared null. A reader either returns
 * the value or throws a 400 ApiError that names the key and what it must be. The read*Body
 * functions call the readers in a fixed order, so the first bad field in that order is the one
 * reported.
 */
#include "server/body_fields.h"

#include <cmath>

#include "server/api_error.h"
#include "server/request_checks.h"

namespace plughost::server {

using http::status;

namespace {

// Example: refuse("frames", "a string") throws a 400 whose message is "frames" must be a string,
// with the key in quotes.
[[noreturn]] void refuse(const char* key, const std::string& what) {
    throw ApiError(status::bad_request, std::string("\"") + key + "\" must be " + what);
}

// The field, or null when absent.
const nlohmann::json& field(const nlohmann::json& body, const char* key) {
    // A static null lets an absent key be returned by reference just like a present one.
    static const nlohmann::json none;
    const auto found = body.find(key);
    return found == body.end() ? none : *found;
}

}  // namespace

nlohmann::json bodyObject(std::string_view text) {
    // With exceptions off, malformed or empty text parses to a discarded value, which is not an
    // object and so gets the same 400 as a top-level array or number.
    nlohmann::json body = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!body.is_object()) throw ApiError(status::bad_request, "the body is not a JSON object");
    return body;
}

std::string stringField(const nlohmann::json& body, const char* key) {
    const nlohmann::json& value = field(body, key);
    if (!value.is_string()) refuse(key, "a string");
    return value.get<std::string>();
}

std::optional<std::string> optionalString(const nlohmann::json& body, const char* key) {
    const nlohmann::json& value = field(body, key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) refuse(key, "a string or null");
    return value.get<std::string>();
}

bool flagField(const nlohmann::json& body, const char* key, bool fallback) {
    const nlohmann::json& value = field(body, key);
    if (value.is_null()) return fallback;
    if (!value.is_boolean()) refuse(key, "true or false");
    return value.get<bool>();
}

std::optional<int64_t> wholeField(const nlohmann::json& body, const char* key, int64_t min, int64_t max) {
    const nlohmann::json& value = field(body, key);
    if (value.is_null()) return std::nullopt;
    // Unsigned past 2^63 and negative numbers are kept apart: neither may wrap into range.
    const bool fits = value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(max) &&
                                                       static_cast<int64_t>(value.get<uint64_t>()) >= min
                                                 : value.is_number_integer() && value.get<int64_t>() >= min &&
                                                       value.get<int64_t>() <= max;
    // Example with min 1 and max 100: 5 returns 5; 0 and -3 fail the signed branch;
    // 18446744073709551615 fails the unsigned bound before any cast; 2.0 fails because a float is
    // not is_number_integer.
    if (!fits) refuse(key, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return value.is_number_unsigned() ? static_cast<int64_t>(value.get<uint64_t>()) : value.get<int64_t>();
}

std::optional<double> positiveField(const nlohmann::json& body, const char* key) {
    const nlohmann::json& value = field(body, key);
    if (value.is_null()) return std::nullopt;
    // Integers pass and are read as doubles, so 48000 gives 48000.0, while 0 and -1 are refused.
    if (!value.is_number() || !std::isfinite(value.get<double>()) || !(value.get<double>() > 0))
        refuse(key, "a number above 0");
    return value.get<double>();
}

SaveBody readSaveBody(const nlohmann::json& body) {
    return {stringField(body, "name"), stringField(body, "text"), optionalString(body, "version"),
            flagField(body, "overwrite", false)};
}

KeepBody readKeepBody(const nlohmann::json& body) {
    // A null text discards; an absent one is a mistake, not a discard.
    if (!body.contains("text")) refuse("text", "a string or null");
    return {stringField(body, "name"), optionalString(body, "text"), optionalString(body, "version")};
}

RunBody readRunBody(const nlohmann::json& body) {
    RunBody run;
    run.name = stringField(body, "name");
    run.text = stringField(body, "text");
    // Fields left unset keep frames, block and rate as nullopt; sleep falls back to true and
    // verify to false.
    run.frames = wholeField(body, "frames", 1, kServedFrameCap);
    run.block = wholeField(body, "block", 1, kMaxBlock);
    run.rate = positiveField(body, "rate");
    run.sleep = flagField(body, "sleep", true);
    run.verify = flagField(body, "verify", false);
    return run;
}

}  // namespace plughost::server
