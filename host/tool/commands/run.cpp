// plughost run: one instance driven over signal sources, reported and written out.
#include <iostream>

#include "commands/commands.h"
#include "tool_error.h"

namespace plughost::commands {

int run(const RunOptions& options) {
    const Library library = loadLibrary(options.library);
    const ModuleInfo module = describeModule(library);
    std::map<int32_t, std::unique_ptr<SignalSource>> sources;
    for (const std::string& input : options.inputs) {
        const auto equals = input.find('=');
        if (equals == std::string::npos) throw ToolError(ExitCode::Usage, "input '" + input + "' is not PIN=SOURCE");
        sources[findPin(module, input.substr(0, equals))] =
            sourceFor(input.substr(equals + 1), options.settings.sampleRate);
    }
    const RunResult result = runModule(library, std::move(sources), options.settings);
    writeOutputs(result, options.wav, options.csv, options.svg, options.settings.sampleRate);
    if (options.json)
        std::cout << summaryJson(result).dump(2) << "\n";
    else
        std::cout << summaryText(result);
    return 0;
}

}  // namespace plughost::commands
