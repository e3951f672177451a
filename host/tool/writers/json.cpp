/*
 * Serialises ordered_json after passing every string and key through utf8Text: jsonText
 * pretty-prints with two-space indent, jsonLine stays on one line. JsonTextStream builds one
 * top-level object piece by piece, members through member, array members through beginArray,
 * element and endArray; finish closes it and resets to "{" for the next.
 */
#include "writers/json.h"

#include "writers/text_rule.h"

namespace plughost::writers {
namespace {

// Copies recursively; numbers, booleans and null pass unchanged. If two keys come out equal, the
// later value replaces the earlier.
nlohmann::ordered_json withUtf8Text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return utf8Text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& element : value) array.push_back(withUtf8Text(element));
        return array;
    }
    if (value.is_object()) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (const auto& [key, element] : value.items()) object[utf8Text(key)] = withUtf8Text(element);
        return object;
    }
    return value;
}

// The value as jsonText writes it `depth` levels in.
std::string indented(const nlohmann::ordered_json& value, size_t depth) {
    // After each line feed 2*depth spaces are added, so at depth 1 {"a":1} becomes "{", then four
    // spaces before "a": 1, then two before "}".
    const std::string flat = withUtf8Text(value).dump(2);
    std::string text;
    text.reserve(flat.size());
    for (const char c : flat) {
        text += c;
        if (c == '\n') text.append(2 * depth, ' ');  // a string's own line feeds are escaped
    }
    return text;
}

}  // namespace

std::string jsonText(const nlohmann::ordered_json& document) { return withUtf8Text(document).dump(2) + "\n"; }

std::string jsonLine(const nlohmann::ordered_json& document) { return withUtf8Text(document).dump(); }

void JsonTextStream::key(const std::string& key) {
    text += firstMember ? "\n  " : ",\n  ";
    firstMember = false;
    text += nlohmann::ordered_json(utf8Text(key)).dump() + ": ";
}

void JsonTextStream::member(const std::string& key, const nlohmann::ordered_json& value) {
    this->key(key);
    text += indented(value, 1);
}

void JsonTextStream::beginArray(const std::string& key) {
    this->key(key);
    text += '[';
    firstElement = true;
}

void JsonTextStream::element(const nlohmann::ordered_json& value) {
    text += firstElement ? "\n    " : ",\n    ";
    firstElement = false;
    text += indented(value, 2);
}

// An array with no elements stays "[]".
void JsonTextStream::endArray() { text += firstElement ? "]" : "\n  ]"; }

std::string JsonTextStream::finish() {
    text += firstMember ? "}\n" : "\n}\n";
    std::string done = std::move(text);
    text = "{";
    firstMember = true;
    return done;
}

}  // namespace plughost::writers
