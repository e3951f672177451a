// The one way the tool starts itself again to run module code:
//
//   plughost __child COMMAND ARGS... [--report=ID]
//
// COMMAND is parsed by the same command line as the user's: info, run, demo
// and guide then run their module code in this process, reporting on the
// channel ID; validate's hidden `check` runs named checks and prints their
// results. A library name always travels after `--`, so that a name
// beginning with '-' stays a name.
#pragma once

#include <string>
#include <vector>

namespace plughost::child {

// The arguments that start a child running COMMAND ARGS...
std::vector<std::string> childArguments(std::vector<std::string> commandArgs);

// Called first: when args (program name first) are a child's, prepares this
// process as one (report channel, no core files or crash dialogs) and strips
// what only the entry needs, leaving the command line of the command.
// Returns whether this process is a child.
bool enterChild(std::vector<std::string>& args);

}  // namespace plughost::child
