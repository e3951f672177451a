// The guide page: one self-contained HTML file (inline CSS and SVG, no script,
// nothing fetched) that also parses as XML.
#pragma once

#include <string>
#include <vector>

#include "scenarios.h"

namespace plughost::guide {

// generator names the program that made the page, e.g. "plughost 1.0.0".
std::string guidePage(const std::vector<ModuleGuide>& modules, const std::string& generator);

}  // namespace plughost::guide
