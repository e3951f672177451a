/*
 * Builds, prints and reads back the JSON paths that patch faults carry, as dotted text for
 * messages or as a JSON array of keys and indexes.
 */
#include "patch/fault.h"

namespace plughost::patch {

// Returns a lengthened copy, so a parser can pass one path down to several children without them
// sharing steps.
JsonPath JsonPath::key(std::string name) const {
    JsonPath longer = *this;
    longer.steps.emplace_back(std::move(name));
    return longer;
}

JsonPath JsonPath::index(size_t at) const {
    JsonPath longer = *this;
    longer.steps.emplace_back(at);
    return longer;
}

std::string JsonPath::text() const {
    if (steps.empty()) return "(top)";
    std::string text;
    for (const auto& step : steps) {
        // A key gets a dot only when text precedes it, and an index never does: ["wires", 1, 2]
        // prints "wires[1][2]".
        if (const auto* name = std::get_if<std::string>(&step)) text += (text.empty() ? "" : ".") + *name;
        else text += "[" + std::to_string(std::get<size_t>(step)) + "]";
    }
    return text;
}

nlohmann::json JsonPath::json() const {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& step : steps) {
        if (const auto* name = std::get_if<std::string>(&step)) array.push_back(*name);
        else array.push_back(std::get<size_t>(step));
    }
    return array;
}

// Anything other than an array yields the empty path, and so does any step that is neither a
// string nor an unsigned number, such as -1.
JsonPath JsonPath::fromJson(const nlohmann::json& steps) {
    JsonPath path;
    if (!steps.is_array()) return path;
    for (const nlohmann::json& step : steps) {
        if (step.is_string()) path = path.key(step.get<std::string>());
        else if (step.is_number_unsigned()) path = path.index(step.get<size_t>());
        else return {};
    }
    return path;
}

}  // namespace plughost::patch
