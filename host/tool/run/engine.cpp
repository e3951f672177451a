#include "run/engine.h"

#include <cmath>
#include <optional>

namespace plughost {

RunResult runIntoFiles(const Library& library, const ModuleInfo& module, InputSources& sources,
                       const RunSettings& settings, writers::OutputSet& files, const RunOutputs& outputs,
                       const std::function<void(const RunResult&)>& beforeCommit) {
    const int64_t frames = runLength(sources, settings);
    checkSettings(settings, frames);

    std::vector<TraceInfo> traces;
    size_t outputCount = 0;
    for (const PinInfo& pin : module.pins) {
        const bool output = pin.direction == wire::direction::kOutput;
        traces.push_back({pin.name, output});
        outputCount += output;
    }
    const auto rate = static_cast<int32_t>(std::lround(settings.sampleRate));
    if (outputs.wav && frames > WavWriter::maxFrames(outputCount))
        throw ToolError(ExitCode::Usage, "-o: " + std::to_string(frames) + " frames of " + std::to_string(outputCount) +
                                             " outputs do not fit a WAV file (at most " +
                                             std::to_string(WavWriter::maxFrames(outputCount)) + ")");
    files.open();
    std::optional<CsvWriter> csvWriter;
    std::optional<WavWriter> wavWriter;
    std::optional<SvgPlot> plot;
    if (outputs.csv) csvWriter.emplace(*outputs.csv, traces);
    if (outputs.wav) wavWriter.emplace(*outputs.wav, outputCount, rate, frames);
    if (outputs.svg) plot.emplace(traces, frames, module.id + " (" + module.name + ")", rate);
    RunResult result = runModule(library, module, sources, frames, settings,
                                 {csvWriter ? &*csvWriter : nullptr, wavWriter ? &*wavWriter : nullptr,
                                  plot ? &*plot : nullptr});
    if (plot) outputs.svg->write(plot->text());
    if (beforeCommit) beforeCommit(result);
    files.commit();
    return result;
}

}  // namespace plughost
