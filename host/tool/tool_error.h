// The tool's failures: one line on stderr and an exit code per stage.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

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
    OutOfMemory = 13,       // the tool (or module code in its child) ran out of memory
};

// Text from a user, a file or a module as a message shows it: every control
// character (and DEL) becomes '?', so that a message stays one line whatever
// the text holds.
inline std::string oneLine(std::string_view text) {
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}
// The same in single quotes, as messages name files and values.
inline std::string ticked(std::string_view text) { return "'" + oneLine(text) + "'"; }

class ToolError : public std::runtime_error {
public:
    ToolError(ExitCode code, const std::string& message) : std::runtime_error(message), code(code) {}
    ExitCode code;
};

// What a failure that reached main says and exits with: a ToolError its own
// code, running out of memory OutOfMemory, anything else a usage error
// with its text.
inline ToolError toolErrorOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ToolError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return ToolError(ExitCode::OutOfMemory, "out of memory");
    } catch (const std::exception& error) {
        return ToolError(ExitCode::Usage, error.what());
    }
}

}  // namespace plughost
