#include "child/isolation.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include "child/child_process.h"
#include "plughost/paths.h"
#include "tool_error.h"

namespace plughost::child {
namespace {

// Reports are lines: a file name may hold line breaks (and a trailing CR is
// dropped from a report), so a name travels with \, LF and CR escaped.
std::string escapedLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

std::string unescapedLine(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\' || i + 1 == line.size()) {
            out += line[i];
            continue;
        }
        const char next = line[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

}  // namespace

namespace {
int callDepth = 0;  // module calls may nest: the outermost one quiets and restores
}

ModuleCall::ModuleCall(const char* stage) {
    if (!hasReportChannel()) return;
    report(std::string("call ") + stage);
    if (callDepth++ == 0) quietOutput(true);
}

ModuleCall::~ModuleCall() {
    if (!hasReportChannel()) return;
    if (--callDepth == 0) quietOutput(false);
    report("back");
}

void throwIfInterrupted() {
    if (const int signal = interruptSignal())
        throw ToolError(static_cast<ExitCode>(128 + signal), "interrupted by " + signalText(signal));
}

void noteTemporary(const std::string& path) { report("temp " + escapedLine(path)); }
void noteFinished() { report("finished"); }

CallWatch::CallWatch(const char* stage) {
    if (!hasReportChannel()) return;
    report(std::string("call ") + stage);
    if (callDepth++ == 0) quietOutput(true);
    startWatch();
}

CallWatch::~CallWatch() {
    if (!hasReportChannel()) return;
    stopWatch();
    if (--callDepth == 0) quietOutput(false);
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
            temporaries.push_back(unescapedLine(line.substr(5)));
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
    const auto removeTemporaries = [&] {
        for (const std::string& path : temporaries) {
            std::error_code ignored;
            std::filesystem::remove(pathFromUtf8(path), ignored);
        }
    };
    if (outcome.interruptedBy) {
        removeTemporaries();
        throwIfInterrupted();
    }
    if (!outcome.started) throw ToolError(ExitCode::Usage, "cannot start a child process: " + outcome.startError);
    if (finished && !outcome.crashed && !outcome.timedOut) {
        std::fputs(outcome.errorOutput.c_str(), stderr);  // the child's own messages
        return outcome.exitCode;
    }
    // What a dying module or its runtime wrote is not ours to show: one line says what happened.
    removeTemporaries();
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
