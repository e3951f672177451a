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
// character (and DEL) and every byte that is not part of well-formed UTF-8
// becomes '?', so that a message stays one readable line whatever the text holds.
inline std::string oneLine(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += (lead < 0x20 || lead == 0x7f) ? '?' : static_cast<char>(lead);
            ++i;
            continue;
        }
        // A sequence's length and the range its second byte must fall in
        // (which refuses overlong forms, surrogates and code points past U+10FFFF).
        const size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
        const unsigned char low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
        bool whole = length > 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            whole = k == 1 ? next >= low && next <= high : (next & 0xc0) == 0x80;
        }
        if (whole) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += '?';
            ++i;
        }
    }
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
