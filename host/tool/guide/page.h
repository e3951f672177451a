// The guide page: one self-contained HTML file (inline CSS and SVG, no script,
// nothing fetched) that also parses as XML.
#pragma once

#include <string>
#include <vector>

#include "patch_example.h"
#include "scenarios.h"

namespace plughost::guide {

// One module's part of the page: its entry in the contents and its section.
// index numbers the module on the page; its anchors derive from it.
struct ModulePart {
    std::string contents;
    std::string section;
};
ModulePart modulePart(const ModuleGuide& guide, size_t index);
// An example patch's part, after the modules; index numbers it among the patches.
ModulePart patchPart(const PatchExample& example, size_t index);

// generator names the program that made the page, e.g. "plughost 1.0.0".
std::string guidePage(const std::vector<ModulePart>& modules, const std::vector<ModulePart>& patches,
                      const std::string& generator);

}  // namespace plughost::guide
