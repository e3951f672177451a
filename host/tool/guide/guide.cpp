/*
 * Expands the paths given into .sem files, then loads each library and builds its guide in that
 * order, writes the page and prints a summary. A load failure throws out of runGuide before
 * anything is written.
 */
#include "guide.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "page.h"
#include "tool_error.h"
#include "writers.h"

namespace plughost::guide {

std::vector<std::string> libraryFiles(const std::vector<std::string>& paths) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    for (const std::string& path : paths) {
        std::error_code error;
        // A path that is not a folder, or whose status cannot be read, is passed on unchanged, so
        // a bad file is reported later by loadLibrary.
        if (!fs::is_directory(path, error)) {
            files.push_back(path);
            continue;
        }
        std::vector<std::string> found;
        // Only the folder's own entries are read, and only those with the exact extension .sem.
        // Sorting makes the order independent of the file system.
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".sem") found.push_back(it->path().string());
        if (error) throw ToolError(ExitCode::LibraryNotFound, "cannot read folder " + path + ": " + error.message());
        if (found.empty()) throw ToolError(ExitCode::LibraryNotFound, "no .sem files in " + path);
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }
    return files;
}

int runGuide(const std::vector<std::string>& paths, const std::string& out, const std::string& generator) {
    std::vector<ModuleGuide> modules;
    for (const std::string& file : libraryFiles(paths)) {
        const Library library = loadLibrary(file);
        modules.push_back(guideFor(library, std::filesystem::path(file).filename().string()));
    }
    try {
        writeText(out, guidePage(modules, generator));
    } catch (const WriteError& error) {
        throw ToolError(ExitCode::OutputNotWritable, error.what());
    }
    // The count is the total of all modules' scenario runs.
    size_t diagrams = 0;
    for (const ModuleGuide& module : modules) diagrams += module.runs.size();
    std::printf("wrote %s: %zu modules, %zu timing diagrams\n", out.c_str(), modules.size(), diagrams);
    return 0;
}

}  // namespace plughost::guide
