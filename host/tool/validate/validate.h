// plughost validate: a battery of named checks, each in a child process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plughost {

struct ValidateOptions {
    std::vector<std::string> libraries;
    std::optional<uint64_t> seed;  // random when absent; always printed
    std::string only;              // ECMAScript regex over check names; empty: all
    std::optional<double> timeout;  // seconds per check; else PLUGHOST_CHECK_TIMEOUT, else 5
    bool list = false;             // print the checks and what each proves
    bool json = false;
};

// Runs the battery; self is this program's path, used to start the children.
// A check without a result within the timeout is killed and reported as hung;
// after a hang, or a gate that does not pass, the library's remaining checks
// are skipped with that reason.
// Returns the exit code: 0 when every check passed, 1 when any failed, crashed or hung.
int runValidate(const ValidateOptions& options, const std::string& self);

// The child side: runs the named checks (comma-separated) on the library
// with the run's seed, one marked result line each on stdout. Returns its exit code.
int runValidateChild(const std::string& library, const std::string& checks, uint64_t runSeed);

}  // namespace plughost
