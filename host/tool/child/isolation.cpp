/*
 * Runs module commands in a child process and turns what the child reports into one result and
 * exit code. In the child, ModuleCall and CallWatch send "call STAGE" and "back" around module
 * code, while noteFinished, sendResult and reportRunLength send the rest. In the parent,
 * runIsolated's callbacks fold those lines and data frames into shared locals (stage, inCall,
 * finished, outOfMemory, total). After runChild returns, those locals choose among cancelled,
 * tampered, finished, out of memory, hung and crashed. finishIsolated then prints errors and text,
 * and commits outputs only when all went well.
 */
#include "child/isolation.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "child/child_process.h"
#include "child/entry.h"
#include "tool_error.h"
#include "writers/output_file.h"

namespace plughost::child {
namespace {

// What a child may say on the tool's standard output: far more than any
// summary, page part or description, far less than memory.
constexpr size_t kLargestOutput = size_t{64} << 20;

}  // namespace

ModuleCall::ModuleCall(const char* stage) {
    if (hasReportChannel()) report(std::string("call ") + stage);
}

ModuleCall::~ModuleCall() {
    if (hasReportChannel()) report("back");
}

// A signal number of 2, for example, gives exit code 130.
void throwIfInterrupted() {
    if (const int signal = interruptSignal())
        throw ToolError(static_cast<ExitCode>(128 + signal), "interrupted by " + signalText(signal));
}

void noteFinished(int exitCode) {
    // "oom" precedes "finished", so runIsolated reports out of memory even though the child
    // finished.
    if (exitCode == static_cast<int>(ExitCode::OutOfMemory)) report("oom");
    report("finished");
}

void sendResult(const std::string& bytes) {
    if (hasReportChannel()) sendResultBytes(bytes.data(), bytes.size());
}

void reportRunLength(int64_t frames) {
    if (hasReportChannel()) report("total " + std::to_string(frames));
}

// Unlike ModuleCall, the watch is also started, so each module call can be named by its word.
CallWatch::CallWatch(const char* stage) {
    if (!hasReportChannel()) return;
    report(std::string("call ") + stage);
    startWatch();
}

CallWatch::~CallWatch() {
    if (!hasReportChannel()) return;
    // A failure leaving module code (out of memory) keeps its call in the
    // watch's words, where the parent reads it.
    uint32_t calls[kWatchWords];
    // The words are copied before stopWatch and put back only while an exception unwinds; on a
    // normal return they stay as stopWatch leaves them.
    std::copy(watchedCalls, watchedCalls + kWatchWords, calls);
    stopWatch();
    if (std::uncaught_exceptions() > 0) std::copy(calls, calls + kWatchWords, watchedCalls);
    report("back");
}

IsolatedResult runIsolated(const std::string& self, const std::vector<std::string>& commandArgs,
                           const IsolatedOptions& options) {
    IsolatedResult result;
    std::string library = oneLine(options.library);
    std::string stage = "load";
    bool inCall = false, finished = false, outOfMemory = false;
    int64_t total = 0;
    std::exception_ptr writeFailure;
    ChildOptions child;
    child.reportChannel = true;
    child.handedText = options.handedText;
    child.workingFolder = options.workingFolder;
    // Each line updates state shared with the decision after runChild; a "call " line's stage
    // names later messages, and other lines are ignored.
    child.onLine = [&](const std::string& line) {
        if (line.rfind("call ", 0) == 0) {
            stage = line.substr(5);
            inCall = true;
        } else if (line == "back") {
            inCall = false;
        } else if (line.rfind("beat ", 0) == 0) {
            // Done frames are paired with the last "total", which is 0 until one arrives.
            if (options.onProgress) options.onProgress(std::strtoll(line.c_str() + 5, nullptr, 10), total);
        } else if (line.rfind("total ", 0) == 0) {
            total = std::strtoll(line.c_str() + 6, nullptr, 10);
        } else if (line == "finished") {
            finished = true;
        } else if (line == "oom") {
            outOfMemory = true;
        }
    };
    // A failure is stored rather than thrown, so the next stopRequested poll ends the child and
    // runIsolated rethrows it afterwards.
    child.onData = [&](const std::string& kind, const std::string& bytes) {
        if (writeFailure) return;
        try {
            if (kind == "out" || kind == "result") {
                std::string& kept = kind == "out" ? result.output : result.data;
                // Text and result are capped separately: 60 MiB kept plus a 5 MiB frame goes over
                // and ends the run.
                if (kept.size() + bytes.size() > kLargestOutput)
                    throw ToolError(ExitCode::OutOfMemory, "the child's output is larger than 64 MiB");
                kept += bytes;
                return;
            }
            char* end = nullptr;
            const unsigned long index = std::strtoul(kind.c_str(), &end, 10);
            // Any other kind must be a whole decimal index into the outputs given; "2x" leaves end
            // at 'x' and is refused.
            if (!options.outputs || !end || *end != '\0' || index >= options.outputs->size())
                throw ToolError(ExitCode::ModuleCrashed, "the child wrote to an output it was not given");
            options.outputs->at(index).write(bytes);
        } catch (...) {
            writeFailure = std::current_exception();
        }
    };
    // The timeout runs only between "call" and "back"; outside module code no limit is given.
    child.silenceLimit = [&]() -> std::optional<double> {
        if (inCall) return options.timeoutSeconds;
        return std::nullopt;
    };
    child.stopRequested = [&] { return writeFailure || (options.stopRequested && options.stopRequested()); };
    // Our pending text is flushed so it comes out before anything printed during or after the
    // child's run.
    std::fflush(stdout);
    std::fflush(stderr);
    const ChildOutcome outcome = runChild(self, childArguments(commandArgs), child);
    // An interrupt, then a write failure, then a failed start outrank every outcome of the child.
    if (outcome.interruptedBy) throwIfInterrupted();
    if (writeFailure) std::rethrow_exception(writeFailure);
    if (!outcome.started) throw ToolError(ExitCode::Usage, "cannot start a child process: " + outcome.startError);
    result.errors = outcome.errorOutput;
    if (outcome.cancelled) {
        result.cancelled = true;
        return result;
    }
    if (outcome.tampered) {
        result.exitCode = static_cast<int>(ExitCode::ModuleCrashed);
        result.who = library;
        result.message = library + ": module code wrote into plughost's channel from its child; nothing was written";
        return result;
    }
    // Only a child that sent "finished", no "oom", and neither crashed nor timed out keeps its
    // exit code and standard error.
    if (finished && !outOfMemory && !outcome.crashed && !outcome.timedOut) {
        result.exitCode = outcome.exitCode;
        return result;
    }
    // What a dying module or its runtime wrote is not ours to show: one line says what happened.
    result.errors.clear();
    result.call = outcome.watchedCall;
    // nameCall may rename the module from the watch word; an empty stage keeps the last reported
    // one.
    if (const std::optional<CallName> named = options.nameCall ? options.nameCall(result.call) : std::nullopt) {
        library = oneLine(named->who);
        if (!named->stage.empty()) stage = named->stage;
    }
    result.who = library;
    // A timeout outranks "oom": a child that reported it and then hung is reported as hung.
    if (outOfMemory && !outcome.timedOut) {
        result.exitCode = static_cast<int>(ExitCode::OutOfMemory);
        result.message = library + ": out of memory " + (inCall ? "in " : "after ") + stage + " (module code may use " +
                         std::to_string(kModuleMemoryBytes >> 20) + " MiB)";
        return result;
    }
    const std::string where = inCall ? "in " + stage : "after " + stage;
    char seconds[32];
    // %g prints 5 as "5" and 2.5 as "2.5", without trailing zeros.
    std::snprintf(seconds, sizeof seconds, "%g", options.timeoutSeconds);
    if (outcome.timedOut) {
        result.exitCode = static_cast<int>(ExitCode::ModuleHung);
        result.message = library + ": the module hung in " + stage + " (no return within " + seconds + " s; see --timeout)";
        return result;
    }
    result.exitCode = static_cast<int>(ExitCode::ModuleCrashed);
    // A process that exits without its last report was ended by module code (an exit of its own).
    result.message = outcome.crashed ? library + ": the module crashed " + where + " (" + outcome.crashText + ")"
                                     : library + ": the module ended the process " + where + " (exit code " +
                                           std::to_string(outcome.exitCode) + ")";
    return result;
}

int finishIsolated(const IsolatedResult& result, writers::OutputSet* outputs) {
    // The child's errors come first, then our one line after flushing stdout, so it follows text
    // already printed.
    std::fputs(result.errors.c_str(), stderr);  // the child's own messages
    if (!result.message.empty()) {
        std::fflush(stdout);
        std::fprintf(stderr, "plughost: %s\n", result.message.c_str());
    }
    // Standard output may carry an output file; what the tool says then goes to stderr.
    std::FILE* said = outputs && outputs->anyToStandardOutput() ? stderr : stdout;
    const bool written =
        std::fwrite(result.output.data(), 1, result.output.size(), said) == result.output.size() && std::fflush(said) == 0;
    // errno is saved before return or the ToolError can change it.
    const int cause = errno;
    // A failed child's exit code wins over a failed write, and its outputs are never committed.
    if (result.exitCode != 0) return result.exitCode;
    if (!written)
        throw ToolError(ExitCode::OutputNotWritable, std::string("cannot write standard ") +
                                                         (said == stdout ? "output: " : "error: ") + std::strerror(cause));
    // Committing only after the flush succeeded leaves existing outputs untouched when the summary
    // cannot be written.
    if (outputs) outputs->commit();
    return 0;
}

int runIsolatedCommand(const std::string& self, const std::vector<std::string>& commandArgs, const IsolatedOptions& options) {
    return finishIsolated(runIsolated(self, commandArgs, options), options.outputs);
}

}  // namespace plughost::child
