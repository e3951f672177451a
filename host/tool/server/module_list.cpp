/*
 * Gathers every .sem module from FOLDER and from the program's folder. Each one is described by
 * running this program's info command as a child, and its JSON output, or its error line, becomes
 * one entry per module. describeModules runs these children one after another.
 */
#include "server/module_list.h"

#include "child/child_process.h"
#include "sources/text_values.h"

namespace plughost::server {

std::map<std::string, std::string> ModulePlaces::listed() const {
    std::map<std::string, std::string> found;
    // FOLDER is searched first and a name already found is skipped, so FOLDER's copy shadows the
    // program folder's; the map keeps the names sorted.
    for (const PatchFolder* place : {folder, programFolder ? &*programFolder : nullptr}) {
        if (!place) continue;
        for (const PatchFolder::Entry& entry : place->list(".sem"))
            if (!found.count(entry.name)) found[entry.name] = place->regularFile(entry.name, ".sem");
    }
    return found;
}

nlohmann::ordered_json describeModule(const std::string& name, const std::string& path, const std::string& self,
                                      double timeoutSeconds) {
    std::string printed;
    child::ChildOptions options;
    options.onLine = [&](const std::string& line) { printed += line + "\n"; };
    const child::ChildOutcome outcome =
        child::runChild(self, {"info", "--json", "--timeout", sources::formatDouble(timeoutSeconds), "--", path}, options);
    nlohmann::ordered_json entry = {{"file", name}};
    // An entry gets "info" only when the child started, did not crash, exited 0 and printed
    // parseable JSON; every other case falls through to an error entry.
    if (outcome.started && !outcome.crashed && outcome.exitCode == 0) {
        nlohmann::ordered_json info = nlohmann::ordered_json::parse(printed, nullptr, false);
        if (!info.is_discarded()) {
            entry["info"] = info;
            return entry;
        }
    }
    // The tool's own one line, without its "plughost: ".
    std::string reason = outcome.startError.empty() ? outcome.errorOutput : outcome.startError;
    if (reason.rfind("plughost: ", 0) == 0) reason.erase(0, 10);
    // Example: "plughost: X\nmore" becomes "X"; an empty reason becomes the fixed fallback text,
    // and a crash is reported as exit code 11.
    reason = reason.substr(0, reason.find('\n'));
    entry["error"] = reason.empty() ? "plughost info failed" : reason;
    entry["exitCode"] = outcome.crashed ? 11 : outcome.exitCode;
    return entry;
}

nlohmann::ordered_json describeModules(const ModulePlaces& places, const std::string& self, double timeoutSeconds) {
    nlohmann::ordered_json modules = nlohmann::ordered_json::array();
    for (const auto& [name, path] : places.listed()) modules.push_back(describeModule(name, path, self, timeoutSeconds));
    return {{"modules", modules}};
}

}  // namespace plughost::server
