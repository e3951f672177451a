// One entry per subcommand; main.cpp only turns the command line into these
// options. Each returns the exit code or throws ToolError.
//
// info, run, demo and guide keep module code out of this process: the tool starts
// itself again as `plughost __isolated COMMAND ...` and watches, so that a
// module that crashes or hangs costs one line and exit code 11 or 12.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run/session.h"
#include "tool_error.h"
#include "validate/validate.h"

namespace plughost::commands {

struct Invocation {
    std::string self;               // this program's file, resolved
    std::vector<std::string> args;  // the arguments after the program name
    bool isolated = false;          // this is the child that runs module code
    double timeout = kDefaultTimeoutSeconds;
};

struct InfoOptions {
    std::vector<std::string> libraries;
    bool json = false;
};
int info(const InfoOptions& options, const Invocation& invocation);

struct RunOptions {
    std::string library;
    std::vector<std::string> inputs;  // PIN=SOURCE
    RunSettings settings;
    std::string wav, csv, svg;
    bool wavGiven = false, csvGiven = false, svgGiven = false;
    bool json = false;
};
int run(const RunOptions& options, const Invocation& invocation);

struct DemoOptions {
    std::vector<std::string> places;  // folders or .sem files; empty: this program's folder
    std::string out = "out";
};
int demo(const DemoOptions& options, const Invocation& invocation);

struct GuideOptions {
    std::vector<std::string> places;  // folders of .sem files or .sem files
    std::string out;                  // the HTML page (- for stdout)
    size_t index = 0;                 // in the isolated child: the module's number on the page
};
int guide(const GuideOptions& options, const Invocation& invocation);

int validate(const ValidateOptions& options, const Invocation& invocation);

struct PatchOptions {
    std::string patchFile;
    RunSettings settings;        // frames and block as given; the rate below
    std::optional<double> rate;  // absent: the patch's, else 48000
    std::optional<std::string> wav, csv, svg, graph;
    bool json = false, noSleep = false, verify = false;
};
}  // namespace plughost::commands
namespace CLI {
class App;
}
namespace plughost::commands {
// Adds `patch` and its options to the command line.
CLI::App* addPatchCommand(CLI::App& app, PatchOptions& options);
int patch(const PatchOptions& options, const Invocation& invocation);

}  // namespace plughost::commands
