// A scenario's timing diagram as inline SVG: one lane per pin on a shared
// sample axis, the threshold drawn over each trigger input, every output
// change marked.
#pragma once

#include <string>

#include "scenarios.h"

namespace plughost::guide {

std::string timingDiagram(const ModuleGuide& guide, const ScenarioRun& run);

// The key to the diagrams' marks, drawn once per page.
std::string diagramLegend();

}  // namespace plughost::guide
