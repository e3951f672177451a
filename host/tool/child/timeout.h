// How long module code may stay in one call (info, run, demo, guide) or a
// validate check may take before it counts as hung, and the one rule for the
// text that sets it (--timeout, PLUGHOST_CHECK_TIMEOUT).
#pragma once

#include <string>
#include <string_view>

namespace plughost::child {

inline constexpr double kDefaultTimeoutSeconds = 5.0;

// A finite number of seconds above 0, as NaN would never time out and
// infinity is no limit. Empty when text is one, with seconds set; otherwise
// what is wrong with it, naming text.
std::string timeoutProblem(std::string_view text, double& seconds);

}  // namespace plughost::child
