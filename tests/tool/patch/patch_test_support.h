// What the patch tests share: the built plughost run as a program, a folder
// of the test's own, and files written and read whole.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patch/graph.h"
#include "tool_run.h"

namespace patch_test {

// Runs the built plughost with these arguments.
Outcome runTool(const std::vector<std::string>& args);

// A folder of the test's own, removed at the end.
struct Scratch {
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    std::string at(const std::string& name) const;
    std::string path;
};

void writeText(const std::string& path, const std::string& text);
std::string readText(const std::string& path);  // empty when missing
bool exists(const std::string& path);

// A deliverable in the build's dist folder, e.g. "KestrineN".
std::string deliverable(const std::string& name);
// A fixture module by its name, e.g. "lies_static".
std::string fixture(const std::string& name);

// A patch given as JSON, parsed and resolved (paths in it are taken as given).
plughost::patch::Patch patchOf(const nlohmann::json& json);

// The five deliverables' file names without the extension.
const std::vector<std::string>& deliverables();

}  // namespace patch_test
