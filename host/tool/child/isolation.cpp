#include "child/isolation.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "child/child_process.h"
#include "plughost/paths.h"
#include "tool_error.h"

namespace plughost::child {

ModuleCall::ModuleCall(const char* stage) {
    if (hasReportChannel()) report(std::string("call ") + stage);
}

ModuleCall::~ModuleCall() {
    if (hasReportChannel()) report("back");
}

void noteTemporary(const std::string& path) { report("temp " + path); }
void noteFinished() { report("finished"); }

CallWatch::CallWatch(const char* stage) {
    if (!hasReportChannel()) return;
    report(std::string("call ") + stage);
    startWatch();
}

CallWatch::~CallWatch() {
    if (!hasReportChannel()) return;
    stopWatch();
    report("back");
}

int runIsolated(const std::string& self, const std::vector<std::string>& args, const std::string& libraryName,
                double timeoutSeconds) {
    std::string library = libraryName;
    std::string stage = "load";
    bool inCall = false, finished = false;
    std::vector<std::string> temporaries;
    ChildOptions options;
    options.shareOutput = true;
    options.onLine = [&](const std::string& line) {
        if (line.rfind("call ", 0) == 0) {
            stage = line.substr(5);
            inCall = true;
        } else if (line == "back") {
            inCall = false;
        } else if (line.rfind("temp ", 0) == 0) {
            temporaries.push_back(line.substr(5));
        } else if (line.rfind("name ", 0) == 0) {
            // "name WHO\tSTAGE": the call of a watched run that crashed or has not returned
            const size_t tab = line.find('\t');
            library = line.substr(5, tab == std::string::npos ? std::string::npos : tab - 5);
            if (tab != std::string::npos) stage = line.substr(tab + 1);
        } else if (line == "finished") {
            finished = true;
        }
    };
    options.silenceLimit = [&]() -> std::optional<double> {
        if (inCall) return timeoutSeconds;
        return std::nullopt;
    };
    std::fflush(stdout);
    std::fflush(stderr);
    const ChildOutcome outcome = runChild(self, args, options);
    if (!outcome.started) throw ToolError(ExitCode::Usage, "cannot start a child process: " + outcome.startError);
    if (finished && !outcome.crashed && !outcome.timedOut) {
        std::fputs(outcome.errorOutput.c_str(), stderr);  // the child's own messages
        return outcome.exitCode;
    }
    // What a dying module or its runtime wrote is not ours to show: one line says what happened.

    for (const std::string& path : temporaries) {
        std::error_code ignored;
        std::filesystem::remove(pathFromUtf8(path), ignored);
    }
    const std::string where = inCall ? "in " + stage : "after " + stage;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
    std::fflush(stdout);
    if (outcome.timedOut) {
        std::fprintf(stderr, "plughost: %s: the module hung in %s (no return within %s s; see --timeout)\n",
                     library.c_str(), stage.c_str(), seconds);
        return static_cast<int>(ExitCode::ModuleHung);
    }
    const std::string how = outcome.crashed ? outcome.crashText : "exit code " + std::to_string(outcome.exitCode);
    std::fprintf(stderr, "plughost: %s: the module crashed %s (%s)\n", library.c_str(), where.c_str(), how.c_str());
    return static_cast<int>(ExitCode::ModuleCrashed);
}

}  // namespace plughost::child
