// A fault in a patch as data: where in the patch file it lies (a JSON path of
// keys and indexes, as the parser met them) and the instance it concerns,
// beside the exit code and the one line. Whoever finds a fault records them;
// nobody reads them back out of the line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tool_error.h"

namespace plughost::patch {

// A place in a patch file's JSON: keys and array indexes from the top.
class JsonPath {
public:
    JsonPath() = default;
    JsonPath key(std::string name) const;
    JsonPath index(size_t at) const;
    bool empty() const { return steps.empty(); }
    // As messages write it: "wires[1][2]", "inputs.shot.upSET", "(top)".
    std::string text() const;
    // ["wires", 1, 2]
    nlohmann::json json() const;
    static JsonPath fromJson(const nlohmann::json& steps);  // a malformed one is empty
    bool operator==(const JsonPath& other) const { return steps == other.steps; }

private:
    std::vector<std::variant<std::string, size_t>> steps;
};

class PatchFault : public ToolError {
public:
    // `message` is the whole line; `problem` the fault in its own words, the
    // line without the file and the place (empty: the line says it all).
    PatchFault(ExitCode code, const std::string& message, std::optional<JsonPath> path = std::nullopt,
               std::string problem = {}, std::optional<std::string> instance = std::nullopt,
               std::vector<std::string> loop = {})
        : ToolError(code, message),
          path(std::move(path)),
          problem(std::move(problem)),
          instance(std::move(instance)),
          loop(std::move(loop)) {}
    std::optional<JsonPath> path;         // none: the fault is not in the file
    std::string problem;                  // what an editor shows on the element the path points to
    std::optional<std::string> instance;  // the instance whose module is at fault
    std::vector<std::string> loop;        // a loop without a delay: its pins in order
};

}  // namespace plughost::patch
