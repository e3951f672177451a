// The built plughost run as a program, as the command-line tests drive it:
// its exit code, its standard output line by line and its standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <doctest/doctest.h>

#include "child/child_process.h"

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

// A run that stays silent for silenceSeconds fails the test, as does one that crashes.
inline Outcome runTool(const std::string& program, const std::vector<std::string>& args, double silenceSeconds = 120.0) {
    Outcome outcome;
    plughost::child::ChildOptions options;
    options.onLine = [&](const std::string& line) { outcome.out += line + "\n"; };
    options.silenceLimit = [silenceSeconds] { return std::optional<double>(silenceSeconds); };
    const plughost::child::ChildOutcome child = plughost::child::runChild(program, args, options);
    REQUIRE_MESSAGE(child.started, child.startError);
    REQUIRE_MESSAGE(!child.timedOut, "plughost did not finish");
    REQUIRE_MESSAGE(!child.crashed, child.crashText);
    outcome.exitCode = child.exitCode;
    outcome.err = child.errorOutput;
    return outcome;
}
