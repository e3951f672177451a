// plughost guide: one HTML page describing every module given, with timing
// diagrams of the standard scenarios run through each.
#pragma once

#include <string>
#include <vector>

namespace plughost::guide {

// The .sem files named, a folder standing for the .sem files in it (sorted by
// name); throws ToolError(LibraryNotFound) for a folder without any.
std::vector<std::string> libraryFiles(const std::vector<std::string>& paths);

// Loads each library, runs its scenarios and writes the page to out; prints
// what it wrote. Throws ToolError with the stage's exit code on failure.
int runGuide(const std::vector<std::string>& paths, const std::string& out, const std::string& generator);

}  // namespace plughost::guide
