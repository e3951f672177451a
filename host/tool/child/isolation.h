// Module code runs in a child process of the tool, so that a module that
// crashes or hangs costs one line and an exit code, never the tool. The child
// (see child/entry.h) marks each stretch of module code on its report
// channel, and sends its outputs' bytes and its standard output there too:
// it holds no descriptor of the user's, so module code reaches none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plughost::writers {
class OutputSet;
}

namespace plughost::child {

// Marks a stretch of module code; the parent's timeout runs only inside one.
class ModuleCall {
public:
    explicit ModuleCall(const char* stage);
    ~ModuleCall();
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;
};

// Marks a long run of module calls under one stage (a patch) without a
// report per call: child::watchCalling names each call as it starts, and the
// parent names the module that crashed, hung or ended the process instead of
// the library it was started for (IsolatedOptions::nameCall).
class CallWatch {
public:
    explicit CallWatch(const char* stage);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;
};

// The last report of a child that ends on its own, with its exit code.
void noteFinished(int exitCode);

// What the child has to say as data (a patch's result), for the parent's
// IsolatedResult::data: sent whole before the child finishes.
void sendResult(const std::string& bytes);
// The frames the run will render, for the parent's progress, once known.
void reportRunLength(int64_t frames);

// Throws the ToolError of an interrupt (exit code 128 + the signal) once one came.
void throwIfInterrupted();

// Who a watched call's word names and in what stage (empty: the stage the
// child last reported).
struct CallName {
    std::string who;
    std::string stage;
};

struct IsolatedOptions {
    std::string library;  // named in messages until the child names its module code
    double timeoutSeconds = 5;
    // The outputs the child writes, in the order the child adds them; the
    // caller adds and opens them, and commits them when the child has done well.
    writers::OutputSet* outputs = nullptr;
    // Given to the child before any module code runs (a patch's text).
    std::optional<std::string> handedText;
    std::string workingFolder;   // the child's current folder; empty: ours
    // A patch's frames done and the run's length (0 until the child knows it), about every 100 ms.
    std::function<void(int64_t done, int64_t total)> onProgress;
    std::function<bool()> stopRequested;  // polled about every 100 ms; true stops the child
    // Names the call the child's watch word holds when module code crashed,
    // hung or ended the process; none: the library above names it.
    std::function<std::optional<CallName>(uint32_t call)> nameCall;
};

struct IsolatedResult {
    int exitCode = 0;  // the child's, or ModuleCrashed/ModuleHung when module code crashed or hung
    bool cancelled = false;  // stopRequested stopped it; exitCode means nothing then
    std::string message;     // the one line when the child could not say why itself, without "plughost: "
    std::string who;         // the module code running when it crashed or hung
    uint32_t call = 0;       // the call the watch named then (kNoCall: none)
    std::string output;      // the child's standard-output text, for the caller to print or use
    std::string data;        // what the child sent with sendResult
    std::string errors;      // the child's standard error (its own "plughost: ..." when it failed)
};

// Runs COMMAND ARGS... (commandArgs) in an isolated child of this program
// (self) and takes what it sends: its outputs' bytes into options.outputs,
// its standard-output text into the result. Writes nothing to our standard
// output or error. An interrupt of ours stops the child and throws (see
// throwIfInterrupted); so does an output that cannot be written.
IsolatedResult runIsolated(const std::string& self, const std::vector<std::string>& commandArgs,
                           const IsolatedOptions& options);

// What a command does with a child's result: when it did well, its text on
// standard output (standard error when an output goes there), flushed, and
// only then its outputs committed, so that a summary that cannot be written
// leaves no output replaced; otherwise its one line. Either way the child's
// own standard error is passed on. Returns the exit code.
int finishIsolated(const IsolatedResult& result, writers::OutputSet* outputs);

// The two in one, for a command whose child needs nothing more.
int runIsolatedCommand(const std::string& self, const std::vector<std::string>& commandArgs, const IsolatedOptions& options);

}  // namespace plughost::child
