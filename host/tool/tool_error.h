// The tool's failures: one line on stderr and an exit code per stage.
#pragma once

#include <stdexcept>
#include <string>

namespace plughost {

enum class ExitCode : int {
    Ok = 0,
    ChecksFailed = 1,       // validate: some check did not pass
    Usage = 2,
    LibraryNotFound = 3,
    LibraryNotLoadable = 4,
    ExportMissing = 5,
    MakeModuleNull = 6,
    UnknownPin = 7,
    BadSource = 8,
    BadAudioFile = 9,
    OutputNotWritable = 10,
    ModuleCrashed = 11,     // info, run, demo: module code died (a signal or an exception)
    ModuleHung = 12,        // info, run, demo: module code did not return within --timeout
};

// Seconds a module call or a validate check may take before it counts as hung.
inline constexpr double kDefaultTimeoutSeconds = 5.0;

class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code(code) {}
    ExitCode code;
};

}  // namespace plughost
