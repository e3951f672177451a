// The libraries a command is given: .sem files, and folders standing for the
// .sem files in them.
#pragma once

#include <string>
#include <vector>

namespace plughost::commands {

// Files as given (checked when their turn comes), each folder's .sem files
// sorted by name; throws ToolError(LibraryNotFound) for a folder that cannot
// be read or holds none.
std::vector<std::string> librariesIn(const std::vector<std::string>& places);

}  // namespace plughost::commands
