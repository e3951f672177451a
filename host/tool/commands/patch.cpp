// plughost patch: several instances wired together and run as a host runs
// them, with sleeping, a check that sleeping and block sizes change nothing,
// and the recorded pins written out block by block. The patch job
// (patch/job.h) does the work; this is its command line, and in a child the
// hidden patch-job command that runs a job handed over.
#include <limits>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "child/isolation.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "commands/progress.h"
#include "patch/engine.h"
#include "patch/job.h"
#include "writers/output_file.h"

namespace plughost::commands {

namespace {

struct PatchOptions {
    std::string patchFile;
    patch::JobSettings settings;
    std::optional<int64_t> frameLimit;  // a run longer than this is refused, whatever sets its length
    std::optional<std::string> wav, csv, svg, graph;
    bool json = false, noSleep = false;
};

int patch(PatchOptions options, const Invocation& invocation) {
    options.settings.timeoutSeconds = invocation.timeout;
    options.settings.sleep = !options.noSleep;
    options.settings.jsonSummary = options.json;
    std::vector<std::pair<patch::JobOutput, std::string>> outputs;
    for (const auto& [kind, name] : {std::pair{patch::JobOutput::Wav, options.wav}, std::pair{patch::JobOutput::Csv, options.csv},
                                     std::pair{patch::JobOutput::Plot, options.svg}, std::pair{patch::JobOutput::Graph, options.graph}})
        if (name) outputs.emplace_back(kind, *name);
    // Relative paths in a patch start at its folder; the child runs in ours.
    const patch::PreparedJob job =
        patch::prepareJob(patch::readPatchText(options.patchFile), options.patchFile,
                          patch::BesidePatch(patch::folderOf(options.patchFile)), "", options.settings, outputs);
    writers::OutputSet files;
    for (const std::string& read : patch::filesRead(job.file)) files.addInput(read);
    for (size_t i = 0; i < job.outputs.size(); ++i) files.add(patch::outputOption(job.outputs[i]), job.outputNames[i]);
    files.open();

    TerminalProgress progress;
    patch::JobControl control;
    control.frameLimit = options.frameLimit;
    control.onProgress = [&progress](int64_t done, int64_t total) { progress.update(done, total); };
    const patch::JobResult result = patch::runJob(job, invocation.self, &files, control);
    progress.clear();

    // With --json, standard output carries one JSON document: Verify's verdict goes to standard error.
    child::IsolatedResult said;
    said.exitCode = result.exitCode;
    said.errors = result.errors;
    const std::string verdict = result.verify ? result.verify->message + "\n" : std::string();
    if (options.json) said.errors += verdict;
    else said.output = verdict;
    if (result.ok()) said.output += options.json ? result.summary : result.text;
    else if (!(result.verify && !result.verify->identical)) said.message = result.message;  // a verdict says it all
    return child::finishIsolated(said, &files);
}

}  // namespace

std::vector<Command> registerPatch(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<PatchOptions>();
    CLI::App* command = app.add_subcommand("patch", "run a patch of wired instances and write its recorded pins");
    command->add_option("patch", options->patchFile, "the patch file (JSON)")->required();
    command->add_option("--frames", options->settings.frames,
                        "frames to run (default: the patch's, else the longest input file, else 48000)")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    command->add_option("--frame-limit", options->frameLimit,
                        "refuse to run more frames than this, also when an input file sets the length")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    command->add_option("--rate", options->settings.rate, "sample rate in Hz (default: the patch's, else 48000)")
        ->transform(decimalNumber());
    command->add_option("--block", options->settings.block, "block size in frames (default: the patch's, else 512)")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    command->add_option("-o,--output", options->wav, "WAV file, one float channel per recorded pin (- for stdout)");
    command->add_option("--csv", options->csv, "CSV file, one column per recorded pin (- for stdout)");
    command->add_option("--plot", options->svg, "SVG plot of the recorded pins (- for stdout)");
    command->add_option("--graph", options->graph, "Graphviz file of the patch (- for stdout)");
    command->add_flag("--json", options->json, "JSON summary");
    command->add_flag("--no-sleep", options->noSleep, "call every instance on every stretch");
    command->add_option("--threads", options->settings.threads,
                        "threads to render on, 1 to " + std::to_string(patch::kMostThreads) +
                            " (default: the processors this process may use); the output is the same on any number")
        ->transform(wholeNumber(static_cast<uint64_t>(patch::kMostThreads)))
        ->check(CLI::Validator([](std::string& text) { return text == "0" ? std::string("must be at least 1 (got 0)") : std::string(); }, "N"));
    command->add_flag("--check", options->settings.checkOnly, "check the patch and its libraries, run nothing");
    command->add_flag("--verify", options->settings.verify,
                      "render with and without sleeping at several block sizes and compare every output bit for bit");
    addTimeoutOption(*command, invocation.timeout);
    std::vector<Command> commands{{command, [options, &invocation] { return patch(*options, invocation); }}};
    if (invocation.isolated) {
        // The child's side of a job: what it runs comes with it, handed over.
        CLI::App* job = app.add_subcommand("patch-job")->group("");
        commands.push_back({job, [] { return patch::runHandedJob(); }});
    }
    return commands;
}

}  // namespace plughost::commands
