/*
 * Expands the places a command is given into library paths: a place that is not a folder passes
 * through as given, and a folder stands for its .sem files, sorted so their order does not follow
 * the directory listing.
 */
#include "commands/places.h"

#include <algorithm>
#include <filesystem>

#include "plughost/paths.h"
#include "tool_error.h"

namespace plughost::commands {

namespace fs = std::filesystem;

std::vector<std::string> librariesIn(const std::vector<std::string>& places) {
    std::vector<std::string> libraries;
    for (const std::string& place : places) {
        std::error_code error;
        const fs::path path = pathFromUtf8(place);
        // A missing or unreadable path is not a folder here, since the error_code overload answers
        // false instead of throwing, so it goes on as a file.
        if (!fs::is_directory(path, error)) {
            libraries.push_back(place);  // a file; checked when its turn comes
            continue;
        }
        std::vector<fs::path> found;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".sem") found.push_back(it->path());
        if (error) throw ToolError(ExitCode::LibraryNotFound, "cannot read folder " + place + ": " + error.message());
        if (found.empty()) throw ToolError(ExitCode::LibraryNotFound, "no .sem files in " + place);
        std::sort(found.begin(), found.end());
        for (const fs::path& library : found) libraries.push_back(utf8FromPath(library));
    }
    return libraries;
}

}  // namespace plughost::commands
