// The modules the page may place: every .sem in FOLDER and beside the plughost
// program (a name in both: FOLDER's), each described by `plughost info --json`
// run as a program, so that module code never runs in the server and a
// library that fails is listed with its reason.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/patch_folder.h"

namespace plughost::server {

// Where modules are found: FOLDER and the program's own folder.
struct ModulePlaces {
    const PatchFolder* folder;
    std::optional<PatchFolder> programFolder;  // none when it is FOLDER
    // Each listed .sem name to its full path, FOLDER's first.
    std::map<std::string, std::string> listed() const;
};

// {"file":NAME,"info":{...}} or {"file":NAME,"error":...,"exitCode":N} for the library at `path`.
// Blocks while its child runs: call it off the server's thread.
nlohmann::ordered_json describeModule(const std::string& name, const std::string& path, const std::string& self,
                                      double timeoutSeconds);
// {"modules":[{"file":...,"info":{...}} | {"file":...,"error":...,"exitCode":N}]}, sorted by file.
// Blocks while the children run: call it off the server's thread.
nlohmann::ordered_json describeModules(const ModulePlaces& places, const std::string& self, double timeoutSeconds);

}  // namespace plughost::server
