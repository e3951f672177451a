// plughost run: one instance driven over signal sources, reported, and
// written out block by block.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>

#include "child/isolation.h"
#include "commands/commands.h"
#include "describe.h"
#include "sources/file_readers.h"
#include "writers/json.h"

namespace plughost::commands {

int run(const RunOptions& options, const Invocation& invocation) {
    if (!invocation.isolated) {
        // What needs no module is checked here, before a child starts.
        if (options.settings.frames) checkSettings(options.settings, *options.settings.frames);
        try {
            Library::checkFile(options.library);
        } catch (const LoadError& error) {
            throw ToolError(exitCodeOf(error), error.what());
        }
        std::vector<std::string> args = {"__isolated"};
        args.insert(args.end(), invocation.args.begin(), invocation.args.end());
        return child::runIsolated(invocation.self, args, options.library, invocation.timeout);
    }

    writers::OutputSet files(&child::noteTemporary);
    files.addInput(options.library);
    for (const std::string& input : options.inputs)
        if (const auto file = sources::fileReference(pinAndSource(input).second)) files.addInput(file->path);
    writers::OutputFile* wav = options.wavGiven ? &files.add("-o", options.wav) : nullptr;
    writers::OutputFile* csv = options.csvGiven ? &files.add("--csv", options.csv) : nullptr;
    writers::OutputFile* svg = options.svgGiven ? &files.add("--plot", options.svg) : nullptr;

    const Library library = loadLibrary(options.library);
    const ModuleInfo module = describeModule(library);
    InputSources sources = inputSources(module, options.inputs, options.settings.sampleRate);
    const int64_t frames = runLength(sources, options.settings);
    checkSettings(options.settings, frames);

    std::vector<TraceInfo> traces;
    size_t outputCount = 0;
    for (const PinInfo& pin : module.pins) {
        const bool output = pin.direction == wire::direction::kOutput;
        traces.push_back({pin.name, output});
        outputCount += output;
    }
    const auto rate = static_cast<int32_t>(std::lround(options.settings.sampleRate));
    if (wav && frames > WavWriter::maxFrames(outputCount))
        throw ToolError(ExitCode::Usage, "-o: " + std::to_string(frames) + " frames of " + std::to_string(outputCount) +
                                             " outputs do not fit a WAV file (at most " +
                                             std::to_string(WavWriter::maxFrames(outputCount)) + ")");
    files.open();
    std::optional<CsvWriter> csvWriter;
    std::optional<WavWriter> wavWriter;
    std::optional<SvgPlot> plot;
    if (csv) csvWriter.emplace(*csv, traces);
    if (wav) wavWriter.emplace(*wav, outputCount, rate, frames);
    if (svg) plot.emplace(traces, frames, module.id + " (" + module.name + ")", rate);
    const RunResult result = runModule(library, module, sources, frames, options.settings,
                                       {csvWriter ? &*csvWriter : nullptr, wavWriter ? &*wavWriter : nullptr,
                                        plot ? &*plot : nullptr});
    if (plot) svg->write(plot->text());
    // Built before the outputs are put in place: a failure here leaves none behind.
    const std::string text = options.json ? writers::jsonText(summaryJson(result)) : summaryText(result);
    files.commit();

    // Standard output may carry an output file; the summary then goes to stderr.
    std::FILE* summary = files.anyToStandardOutput() ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), summary);
    return 0;
}

}  // namespace plughost::commands
