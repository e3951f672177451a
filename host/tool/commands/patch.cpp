// plughost patch: several instances wired together and run as a host runs
// them, with sleeping, a check that sleeping and block sizes change nothing,
// and the recorded pins written out block by block.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>

#include "child/isolation.h"
#include "child/child_process.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "patch/engine.h"
#include "patch/verify.h"
#include "sources/file_readers.h"
#include "threads/threads.h"
#include "writers/json.h"

namespace plughost::commands {

namespace {

struct PatchOptions {
    std::string patchFile;
    RunSettings settings;        // frames and block as given; the rate below
    std::optional<double> rate;  // absent: the patch's, else 48000
    std::optional<int64_t> frameLimit;  // a run longer than this is refused, whatever sets its length
    std::optional<int32_t> threads;     // absent: the processors this process may use, at most kMostThreads
    std::optional<std::string> wav, csv, svg, graph;
    bool json = false, noSleep = false, verify = false, check = false;
};

struct PatchOutputs {
    writers::OutputFile *wav = nullptr, *csv = nullptr, *svg = nullptr, *graph = nullptr;
};

// The patch's files, in one order in the parent that writes them and in the
// child that makes their bytes.
PatchOutputs addOutputs(const PatchOptions& options, const patch::PatchFile& file, writers::OutputSet& files) {
    for (const std::string& read : patch::filesRead(file)) files.addInput(read);
    PatchOutputs outputs;
    if (options.wav) outputs.wav = &files.add("-o", *options.wav);
    if (options.csv) outputs.csv = &files.add("--csv", *options.csv);
    if (options.svg) outputs.svg = &files.add("--plot", *options.svg);
    if (options.graph) outputs.graph = &files.add("--graph", *options.graph);
    return outputs;
}

// In the parent: the patch read once (it may be a pipe) and what needs no
// module checked before a child starts, which then gets the same text.
int startPatch(const PatchOptions& options, const Invocation& invocation) {
    const std::string text = patch::readPatchText(options.patchFile);
    const patch::PatchFile file = patch::parsePatch(text, options.patchFile);
    std::set<std::string> checked;
    for (const auto& [name, library] : file.modules) {
        if (!checked.insert(library).second) continue;
        try {
            Library::checkFile(library);
        } catch (const LoadError& error) {
            throw ToolError(exitCodeOf(error), options.patchFile + ": modules." + name + ": " + error.what());
        }
    }
    writers::OutputSet files;
    addOutputs(options, file, files);
    files.open();
    child::IsolatedOptions isolated;
    isolated.library = options.patchFile;
    isolated.timeoutSeconds = invocation.timeout;
    isolated.outputs = &files;
    isolated.handedText = text;
    return child::runIsolatedCommand(invocation.self, invocation.args, isolated);
}

int patch(const PatchOptions& options, const Invocation& invocation) {
    if (!invocation.isolated) return startPatch(options, invocation);

    patch::PatchFile file = [&] {
        std::optional<std::string> handed = child::takeHandedText();  // let go once parsed
        const std::string text = handed ? std::move(*handed) : patch::readPatchText(options.patchFile);
        return patch::parsePatch(text, options.patchFile);
    }();
    writers::OutputSet files(writers::OutputSet::Placement::InParent);
    const PatchOutputs outputs = addOutputs(options, file, files);

    const patch::Patch patch = patch::resolvePatch(std::move(file));
    RunSettings given = options.settings;
    given.sampleRate = options.rate ? *options.rate : patch.file.rate.value_or(48000.0);
    patch::RenderSettings settings = patch::settingsFor(patch, given);
    settings.sleep = !options.noSleep;
    settings.threads = options.threads ? *options.threads : std::min(threads::usableProcessors(), patch::kMostThreads);
    if (options.frameLimit && settings.frames > *options.frameLimit)
        throw ToolError(ExitCode::Usage, options.patchFile + ": " + std::to_string(settings.frames) +
                                             " frames, more than the limit of " + std::to_string(*options.frameLimit) + " (--frame-limit)");
    if (options.check) {
        child::say(options.patchFile + ": " + std::to_string(patch.nodes.size()) + " instance" +
                   (patch.nodes.size() == 1 ? "" : "s") + ", " + std::to_string(patch.wires.size()) + " wire" +
                   (patch.wires.size() == 1 ? "" : "s") + ", " + std::to_string(settings.frames) + " frames: ready to run\n");
        return 0;
    }

    // With --json, standard output carries one JSON document: the verdict goes to standard error.
    std::string verdict;
    if (options.verify) {
        const patch::VerifyOutcome outcome = patch::verifyPatch(patch, settings);
        verdict = outcome.identical ? "verify: " + std::to_string(outcome.renders) + " renders, every wire identical\n"
                                    : "verify: " + outcome.difference + "\n";
        if (options.json) std::fputs(verdict.c_str(), stderr);
        if (!outcome.identical) {
            if (!options.json) child::say(verdict);
            return static_cast<int>(ExitCode::ChecksFailed);
        }
    }

    const std::vector<TraceInfo> traces = patch::recordedTraces(patch);
    const auto rate = static_cast<int32_t>(std::lround(settings.sampleRate));
    if (outputs.wav && settings.frames > WavWriter::maxFrames(traces.size()))
        throw ToolError(ExitCode::Usage, "-o: " + std::to_string(settings.frames) + " frames of " +
                                             std::to_string(traces.size()) + " recorded pins do not fit a WAV file (at most " +
                                             std::to_string(WavWriter::maxFrames(traces.size())) + ")");
    if ((outputs.wav || outputs.csv || outputs.svg) && traces.empty())
        throw ToolError(ExitCode::Usage, options.patchFile + ": record: names no pin to write");
    std::optional<CsvWriter> csvWriter;
    std::optional<WavWriter> wavWriter;
    std::optional<SvgPlot> plot;
    if (outputs.csv) csvWriter.emplace(*outputs.csv, traces);
    if (outputs.wav) wavWriter.emplace(*outputs.wav, traces.size(), rate, settings.frames);
    if (outputs.svg) plot.emplace(traces, settings.frames, options.patchFile, rate);
    const patch::PatchResult result =
        patch::renderPatch(patch, settings, {csvWriter ? &*csvWriter : nullptr, wavWriter ? &*wavWriter : nullptr,
                                             plot ? &*plot : nullptr});
    if (plot) outputs.svg->write(plot->text());
    if (outputs.graph) outputs.graph->write(patch::graphText(patch));
    // Built before the outputs are sent in full: a failure here leaves none behind.
    const std::string summary = options.json ? writers::jsonText(patch::summaryJson(patch, result)) : patch::summaryText(patch, result);
    files.commit();
    child::say((options.json ? std::string() : verdict) + summary);
    return 0;
}

}  // namespace

Command registerPatch(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<PatchOptions>();
    CLI::App* command = app.add_subcommand("patch", "run a patch of wired instances and write its recorded pins");
    command->add_option("patch", options->patchFile, "the patch file (JSON)")->required();
    command->add_option("--frames", options->settings.frames,
                        "frames to run (default: the patch's, else the longest input file, else 48000)")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    command->add_option("--frame-limit", options->frameLimit,
                        "refuse to run more frames than this, also when an input file sets the length")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    command->add_option("--rate", options->rate, "sample rate in Hz (default: the patch's, else 48000)")
        ->transform(decimalNumber());
    command->add_option("--block", options->settings.blockSize, "block size in frames (default: the patch's, else 512)")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    command->add_option("-o,--output", options->wav, "WAV file, one float channel per recorded pin (- for stdout)");
    command->add_option("--csv", options->csv, "CSV file, one column per recorded pin (- for stdout)");
    command->add_option("--plot", options->svg, "SVG plot of the recorded pins (- for stdout)");
    command->add_option("--graph", options->graph, "Graphviz file of the patch (- for stdout)");
    command->add_flag("--json", options->json, "JSON summary");
    command->add_flag("--no-sleep", options->noSleep, "call every instance on every stretch");
    command->add_option("--threads", options->threads,
                        "threads to render on, 1 to " + std::to_string(patch::kMostThreads) +
                            " (default: the processors this process may use); the output is the same on any number")
        ->transform(wholeNumber(static_cast<uint64_t>(patch::kMostThreads)))
        ->check(CLI::Validator([](std::string& text) { return text == "0" ? std::string("must be at least 1 (got 0)") : std::string(); }, "N"));
    command->add_flag("--check", options->check, "check the patch and its libraries, run nothing");
    command->add_flag("--verify", options->verify,
                      "render with and without sleeping at several block sizes and compare every output bit for bit");
    addTimeoutOption(*command, invocation.timeout);
    return {command, [options, &invocation] { return patch(*options, invocation); }};
}

}  // namespace plughost::commands
