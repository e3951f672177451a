// CSV output: a header row with the trace names, then one row per frame.
#pragma once

#include <string>

namespace plughost::writers {

// A sample as CSV and SVG texts show it: 9 significant digits (enough to read
// back the same float), nan, inf and -inf as those words.
void appendSample(std::string& out, float value);

}  // namespace plughost::writers
