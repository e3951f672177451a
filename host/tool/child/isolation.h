// Module code runs in a child process of the tool, so that a module that
// crashes or hangs costs one line and an exit code, never the tool. The child
// (plughost __isolated COMMAND ...) marks each stretch of module code and
// each temporary file it creates on its report channel; the parent watches.
#pragma once

#include <string>
#include <vector>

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
// parent names the module that crashed or hung instead of the library it
// was started for.
class CallWatch {
public:
    explicit CallWatch(const char* stage);
    ~CallWatch();
    CallWatch(const CallWatch&) = delete;
    CallWatch& operator=(const CallWatch&) = delete;
};

// A temporary file the parent removes should this process die.
void noteTemporary(const std::string& path);
// The last report of a child that ends on its own.
void noteFinished();

// Runs this program as `__isolated ARGS...`, sharing our standard output;
// its standard error is passed on once it ends on its own. Returns the
// child's exit code; when the module crashes or hangs,
// removes the child's temporary files, prints one line naming the library,
// the stage and the signal or timeout, and returns ModuleCrashed or ModuleHung.
int runIsolated(const std::string& self, const std::vector<std::string>& args, const std::string& library,
                double timeoutSeconds);

}  // namespace plughost::child
