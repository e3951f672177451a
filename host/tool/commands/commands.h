// Each command declares its subcommand and options beside its body: its
// register function adds them to the tool's command line and hands back what
// main runs once the line is parsed. main only registers the commands and
// turns errors into exit codes.
//
// info, run, demo, guide and patch keep module code out of this process: the tool
// starts itself again as a child (see child/entry.h) and watches, so that a
// module that crashes or hangs costs one line and exit code 11 or 12.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "child/timeout.h"

namespace plughost::commands {

struct Invocation {
    std::string self;               // this program's file, resolved
    std::vector<std::string> args;  // the arguments after the program name
    bool isolated = false;          // this is the child that runs module code
    double timeout = child::kDefaultTimeoutSeconds;
};

struct Command {
    CLI::App* app;
    std::function<int()> run;  // the exit code; throws ToolError
};

// The invocation outlives the commands: they read it when they run.
Command registerInfo(CLI::App& app, Invocation& invocation);
Command registerRun(CLI::App& app, Invocation& invocation);
Command registerDemo(CLI::App& app, Invocation& invocation);
Command registerGuide(CLI::App& app, Invocation& invocation);
// validate, and in a child its hidden `check`.
std::vector<Command> registerValidate(CLI::App& app, Invocation& invocation);

// patch, and in a child its hidden patch-job.
std::vector<Command> registerPatch(CLI::App& app, Invocation& invocation);
// serve: the local page; runs go through patch's child process.
Command registerServe(CLI::App& app, Invocation& invocation);

}  // namespace plughost::commands
