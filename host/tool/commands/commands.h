// One entry per subcommand; main.cpp only turns the command line into these
// options. Each returns the exit code or throws ToolError.
#pragma once

#include <string>
#include <vector>

#include "run/session.h"
#include "validate/validate.h"

namespace plughost::commands {

struct InfoOptions {
    std::string library;
    bool json = false;
};
int info(const InfoOptions& options);

struct RunOptions {
    std::string library;
    std::vector<std::string> inputs;  // PIN=SOURCE
    RunSettings settings;
    std::string wav, csv, svg;
    bool json = false;
};
int run(const RunOptions& options);

struct DemoOptions {
    std::string dir;  // empty: this program's folder
    std::string out = "out";
};
int demo(const DemoOptions& options, const std::string& argv0);

int validate(const ValidateOptions& options, const std::string& argv0);

}  // namespace plughost::commands
