/*
 * Builds CLI11 validators that check option text with the tool's own parsers and, for numbers,
 * rewrite it to the parsed value's canonical form, so the option's later conversion reads exactly
 * what was checked; addTimeoutOption puts the timeout rule on a command's --timeout.
 */
#include "commands/options.h"

#include "sources/text_values.h"

namespace plughost::commands {

CLI::Validator wholeNumber(uint64_t max) {
    return CLI::Validator(
        [max](std::string& text) -> std::string {
            uint64_t value = 0;
            if (sources::parseCount(text, max, value) != sources::IntParse::Ok)
                return "must be a whole decimal number from 0 to " + std::to_string(max) + " (got " + ticked(text) +
                       ")";
            text = std::to_string(value);  // what the option's own conversion then reads
            return {};
        },
        "N");
}

CLI::Validator decimalNumber() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            double value = 0;
            if (!sources::parseDouble(text, value)) return "must be a decimal number (got " + ticked(text) + ")";
            text = sources::formatDouble(value);  // exact, and read back the same by the option's own conversion
            return {};
        },
        "X");
}

CLI::Validator timeoutSeconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Only the verdict matters here; the option's own conversion stores the value once the
            // text passes.
            double ignored = 0;
            return child::timeoutProblem(text, ignored);
        },
        "SECONDS");
}

// capture_default_str shows the current seconds, the default, in the help text.
void addTimeoutOption(CLI::App& command, double& seconds) {
    command.add_option("--timeout", seconds, "seconds a module call may take before it counts as hung")
        ->capture_default_str()
        ->check(timeoutSeconds());
}

}  // namespace plughost::commands
