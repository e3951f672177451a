/*
 * Builds and recognizes the child's command line: childArguments puts the entry word first, and
 * enterChild removes it and any trailing report argument before preparing the process.
 */
#include "child/entry.h"

#include "child/child_process.h"

namespace plughost::child {
namespace {

const char* const kEntryWord = "__child";
const std::string kReportPrefix = "--report=";

}  // namespace

std::vector<std::string> childArguments(std::vector<std::string> commandArgs) {
    commandArgs.insert(commandArgs.begin(), kEntryWord);
    return commandArgs;
}

bool enterChild(std::vector<std::string>& args) {
    if (args.size() < 2 || args[1] != kEntryWord) return false;
    args.erase(args.begin() + 1);
    // runChild puts the channel last, after any `--`.
    if (args.size() > 1 && args.back().rfind(kReportPrefix, 0) == 0) {
        openReportChannel(args.back().substr(kReportPrefix.size()));
        args.pop_back();
    }
    prepareChildProcess();
    return true;
}

}  // namespace plughost::child
