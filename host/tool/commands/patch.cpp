// plughost patch: several instances wired together and run as a host runs
// them, with sleeping, a check that sleeping and block sizes change nothing,
// and the recorded pins written out block by block.
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>

#include "child/isolation.h"
#include "child/entry.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "patch/engine.h"
#include "patch/verify.h"
#include "sources/file_readers.h"
#include "writers/json.h"

namespace plughost::commands {

namespace {

struct PatchOptions {
    std::string patchFile;
    RunSettings settings;        // frames and block as given; the rate below
    std::optional<double> rate;  // absent: the patch's, else 48000
    std::optional<std::string> wav, csv, svg, graph;
    bool json = false, noSleep = false, verify = false;
};

int patch(const PatchOptions& options, const Invocation& invocation) {
    if (!invocation.isolated) {
        // What needs no module is checked here, before a child starts.
        const patch::PatchFile file = patch::readPatch(options.patchFile);
        std::set<std::string> checked;
        for (const auto& [name, library] : file.modules) {
            if (!checked.insert(library).second) continue;
            try {
                Library::checkFile(library);
            } catch (const LoadError& error) {
                throw ToolError(exitCodeOf(error), options.patchFile + ": modules." + name + ": " + error.what());
            }
        }
        return child::runIsolated(invocation.self, child::childArguments(invocation.args), options.patchFile,
                                  invocation.timeout);
    }

    patch::PatchFile file = patch::readPatch(options.patchFile);
    writers::OutputSet files(&child::noteTemporary);
    for (const std::string& read : patch::filesRead(file)) files.addInput(read);
    writers::OutputFile* wav = options.wav ? &files.add("-o", *options.wav) : nullptr;
    writers::OutputFile* csv = options.csv ? &files.add("--csv", *options.csv) : nullptr;
    writers::OutputFile* svg = options.svg ? &files.add("--plot", *options.svg) : nullptr;
    writers::OutputFile* graph = options.graph ? &files.add("--graph", *options.graph) : nullptr;

    const patch::Patch patch = patch::resolvePatch(std::move(file));
    RunSettings given = options.settings;
    given.sampleRate = options.rate ? *options.rate : patch.file.rate.value_or(48000.0);
    patch::RenderSettings settings = patch::settingsFor(patch, given);
    settings.sleep = !options.noSleep;

    // Standard output may carry an output file; what the tool says then goes to stderr.
    std::FILE* said = files.anyToStandardOutput() ? stderr : stdout;
    if (options.verify) {
        const patch::VerifyOutcome outcome = patch::verifyPatch(patch, settings);
        if (!outcome.identical) {
            std::fprintf(said, "verify: %s\n", outcome.difference.c_str());
            return static_cast<int>(ExitCode::ChecksFailed);
        }
        std::fprintf(said, "verify: %d renders, every wire identical\n", outcome.renders);
    }

    const std::vector<TraceInfo> traces = patch::recordedTraces(patch);
    const auto rate = static_cast<int32_t>(std::lround(settings.sampleRate));
    if (wav && settings.frames > WavWriter::maxFrames(traces.size()))
        throw ToolError(ExitCode::Usage, "-o: " + std::to_string(settings.frames) + " frames of " +
                                             std::to_string(traces.size()) + " recorded pins do not fit a WAV file (at most " +
                                             std::to_string(WavWriter::maxFrames(traces.size())) + ")");
    if ((wav || csv || svg) && traces.empty())
        throw ToolError(ExitCode::Usage, options.patchFile + ": record: names no pin to write");
    files.open();
    std::optional<CsvWriter> csvWriter;
    std::optional<WavWriter> wavWriter;
    std::optional<SvgPlot> plot;
    if (csv) csvWriter.emplace(*csv, traces);
    if (wav) wavWriter.emplace(*wav, traces.size(), rate, settings.frames);
    if (svg) plot.emplace(traces, settings.frames, options.patchFile, rate);
    const patch::PatchResult result =
        patch::renderPatch(patch, settings, {csvWriter ? &*csvWriter : nullptr, wavWriter ? &*wavWriter : nullptr,
                                             plot ? &*plot : nullptr});
    if (plot) svg->write(plot->text());
    if (graph) graph->write(patch::graphText(patch));
    // Built before the outputs are put in place: a failure here leaves none behind.
    const std::string text = options.json ? writers::jsonText(patch::summaryJson(patch, result)) : patch::summaryText(patch, result);
    files.commit();
    std::fwrite(text.data(), 1, text.size(), said);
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
    command->add_flag("--verify", options->verify,
                      "render with and without sleeping at several block sizes and compare every output bit for bit");
    addTimeoutOption(*command, invocation.timeout);
    return {command, [options, &invocation] { return patch(*options, invocation); }};
}

}  // namespace plughost::commands
