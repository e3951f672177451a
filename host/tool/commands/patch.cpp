// plughost patch: several instances wired together and run as a host runs
// them, with sleeping, a check that sleeping and block sizes change nothing,
// and the recorded pins written out block by block.
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include <CLI/CLI.hpp>

#include "child/isolation.h"
#include "commands/commands.h"
#include "patch/engine.h"
#include "patch/verify.h"
#include "sources/file_readers.h"

namespace plughost::commands {

CLI::App* addPatchCommand(CLI::App& app, PatchOptions& options) {
    CLI::App* command = app.add_subcommand("patch", "run a patch of wired instances and write its recorded pins");
    command->add_option("patch", options.patchFile, "the patch file (JSON)")->required();
    command->add_option_function<int64_t>("--frames", [&options](const int64_t& frames) { options.settings.frames = frames; },
                                          "frames to run (default: the patch's, else the longest input file, else 48000)");
    command->add_option_function<double>("--rate", [&options](const double& rate) { options.rate = rate; },
                                         "sample rate in Hz (default: the patch's, else 48000)");
    command->add_option_function<int32_t>("--block", [&options](const int32_t& block) { options.settings.blockSize = block; },
                                          "block size in frames (default: the patch's, else 512)");
    command->add_option_function<std::string>("-o,--output", [&options](const std::string& path) { options.wav = path; },
                                              "WAV file, one float channel per recorded pin (- for stdout)");
    command->add_option_function<std::string>("--csv", [&options](const std::string& path) { options.csv = path; },
                                              "CSV file, one column per recorded pin (- for stdout)");
    command->add_option_function<std::string>("--plot", [&options](const std::string& path) { options.svg = path; },
                                              "SVG plot of the recorded pins (- for stdout)");
    command->add_option_function<std::string>("--graph", [&options](const std::string& path) { options.graph = path; },
                                              "Graphviz file of the patch (- for stdout)");
    command->add_flag("--json", options.json, "JSON summary");
    command->add_flag("--no-sleep", options.noSleep, "call every instance on every stretch");
    command->add_flag("--verify", options.verify,
                      "render with and without sleeping at several block sizes and compare every output bit for bit");
    return command;
}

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
        std::vector<std::string> args = {"__isolated"};
        args.insert(args.end(), invocation.args.begin(), invocation.args.end());
        return child::runIsolated(invocation.self, args, options.patchFile, invocation.timeout);
    }

    patch::PatchFile file = patch::readPatch(options.patchFile);
    writers::OutputSet files(&child::noteTemporary);
    files.addInput(options.patchFile);
    std::set<std::string> libraries;  // many instances may share one
    for (const auto& [name, path] : file.modules) libraries.insert(path);
    for (const std::string& library : libraries) files.addInput(library);
    for (const patch::SourceText& input : file.inputs)
        if (const auto reference = sources::fileReference(input.text)) files.addInput(reference->path);
    writers::OutputFile* wav = options.wav ? &files.add("-o", *options.wav) : nullptr;
    writers::OutputFile* csv = options.csv ? &files.add("--csv", *options.csv) : nullptr;
    writers::OutputFile* svg = options.svg ? &files.add("--plot", *options.svg) : nullptr;
    writers::OutputFile* graph = options.graph ? &files.add("--graph", *options.graph) : nullptr;

    const patch::Patch patch = patch::resolvePatch(std::move(file));
    RunSettings given = options.settings;
    given.sampleRate = options.rate ? *options.rate : patch.file.rate.value_or(48000.0);
    patch::RenderSettings settings = patch::settingsFor(patch, given);
    settings.sleep = !options.noSleep;

    if (options.verify) {
        const patch::VerifyOutcome outcome = patch::verifyPatch(patch, settings);
        if (!outcome.identical) {
            std::printf("verify: %s\n", outcome.difference.c_str());
            return static_cast<int>(ExitCode::ChecksFailed);
        }
        std::printf("verify: %d renders, every wire identical\n", outcome.renders);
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
    files.commit();

    std::FILE* summary = files.anyToStandardOutput() ? stderr : stdout;
    const std::string text = options.json ? patch::summaryJson(patch, result).dump(2) + "\n" : patch::summaryText(patch, result);
    std::fwrite(text.data(), 1, text.size(), summary);
    return 0;
}

}  // namespace plughost::commands
