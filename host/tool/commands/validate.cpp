// plughost validate: the battery of checks over each library (see validate/),
// and in a child the hidden `check` that runs some of them.
#include <limits>
#include <memory>

#include "commands/commands.h"
#include "commands/options.h"
#include "tool_error.h"
#include "validate/validate.h"

namespace plughost::commands {

// Registers validate, plus the hidden check subcommand when this process is the isolated child;
// each Command pairs a subcommand with the action that runs it.
std::vector<Command> registerValidate(CLI::App& app, Invocation& invocation) {
    struct Options {
        ValidateOptions validate;
        // The seed is parsed apart from validate.seed so it is copied over only when --seed
        // appears, even as 0; otherwise validate.seed keeps its own default.
        uint64_t seed = 0;
    };
    auto options = std::make_shared<Options>();
    CLI::App* command = app.add_subcommand("validate", "run the battery of checks on each library");
    command->add_option("library", options->validate.libraries, "the .sem files");
    CLI::Option* seed = command->add_option("--seed", options->seed, "reproduce a run")
                            ->transform(wholeNumber(std::numeric_limits<uint64_t>::max()));
    command->add_option("--only", options->validate.only, "run only the checks whose names match this regex");
    // Checked by the timeout rule but stored in ValidateOptions, not in invocation.timeout as
    // addTimeoutOption would do.
    command->add_option("--timeout", options->validate.timeout,
                        "seconds a check may take before it counts as hung (default 5, or PLUGHOST_CHECK_TIMEOUT)")
        ->check(timeoutSeconds());
    command->add_flag("--list", options->validate.list, "print every check's name and what it proves");
    command->add_flag("--json", options->validate.json, "JSON report");
    std::vector<Command> commands{{command, [options, seed, &invocation] {
                                       if (*seed) options->validate.seed = options->seed;
                                       // --list needs no library; any other run without one is a
                                       // usage error before any check starts.
                                       if (!options->validate.list && options->validate.libraries.empty())
                                           throw ToolError(ExitCode::Usage,
                                                           "validate needs a library (see plughost validate --help)");
                                       return runValidate(options->validate, invocation.self);
                                   }}};
    // The parent gets only validate; check exists only where the child runs it.
    if (!invocation.isolated) return commands;

    struct CheckOptions {
        std::string library, checks;
        uint64_t seed = 0;
    };
    auto checkOptions = std::make_shared<CheckOptions>();
    // An empty group keeps check out of the help listing.
    CLI::App* check = app.add_subcommand("check")->group("");
    check->add_option("library", checkOptions->library)->required();
    check->add_option("checks", checkOptions->checks)->required();
    // All three positionals are required, so a child started with too few arguments fails in
    // parsing before any check runs.
    check->add_option("seed", checkOptions->seed)->required()->transform(wholeNumber(std::numeric_limits<uint64_t>::max()));
    commands.push_back({check, [checkOptions] {
                            return runValidateChild(checkOptions->library, checkOptions->checks, checkOptions->seed);
                        }});
    return commands;
}

}  // namespace plughost::commands
