/*
 * Checks timeout text: it must parse as a finite number above 0; on failure seconds stays
 * untouched and the message names the text.
 */
#include "child/timeout.h"

#include <cmath>

#include "sources/text_values.h"
#include "tool_error.h"

namespace plughost::child {

std::string timeoutProblem(std::string_view text, double& seconds) {
    double value = 0;
    if (!sources::parseDouble(text, value) || !std::isfinite(value) || !(value > 0))
        return "must be a finite number of seconds above 0 (got " + ticked(text) + ")";
    seconds = value;
    return {};
}

}  // namespace plughost::child
