#include "writers/json.h"

#include "writers/text_rule.h"

namespace plughost::writers {
namespace {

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

}  // namespace

std::string jsonText(const nlohmann::ordered_json& document) { return withUtf8Text(document).dump(2) + "\n"; }

std::string jsonLine(const nlohmann::ordered_json& document) { return withUtf8Text(document).dump(); }

}  // namespace plughost::writers
