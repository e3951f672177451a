/*
 * Runs one module instance as a one-node patch and turns what it did into files and summaries.
 * runInstance builds that patch, records every pin, wires each given source to its input pin, and
 * decides what each input is told. It then renders the patch through the patch engine into the
 * writers and collects the reports and recorded pins into an InstanceRun. runIntoFiles puts that
 * step between opening and committing the output files. summaryText and summaryJson render a
 * finished InstanceRun, and nameInstanceCall turns a call number into the library and stage a
 * crash message uses.
 */
#include "run/engine.h"

#include <cmath>
#include <optional>
#include <sstream>

#include "patch/call_site.h"
#include "version.h"

namespace plughost {
namespace {

// The one instance of the patch a run is.
constexpr char kInstance[] = "run";


}  // namespace

InstanceRun runInstance(std::shared_ptr<const Library> library, const ModuleInfo& module, InputSources sources,
                        int64_t frames, const RunSettings& settings, const RunWriters& writers) {
    InstanceRun run;
    run.module = module;
    run.frames = frames;
    run.sampleRate = settings.sampleRate;
    // blockSizeFor gives the settings' block or min(512, frames); a 100-frame run with no --block
    // gets 100.
    run.blockSize = blockSizeFor(settings, frames);

    patch::Patch patch;
    patch.file.path = module.library;
    patch.file.modules[kInstance] = module.library;
    patch.libraries.push_back(std::move(library));
    patch.modules.push_back(module);
    // Node index 0 is the only node; every record and source entry below addresses it as node 0.
    patch.nodes.push_back({kInstance, module.library, 0});
    for (const PinInfo& pin : module.pins) {
        // Each pin is recorded before the output test, so result.recorded holds inputs and outputs
        // alike, in the order of module.pins.
        patch.record.push_back({0, pin.index});
        if (pin.isOutput()) continue;
        const auto given = sources.find(pin.index);
        if (given == sources.end()) {
            // An input without a source gets no patch source entry; only its sent state is noted,
            // under the Static name.
            run.sentStates[pin.index] = stateName(static_cast<int32_t>(wire::PinState::Static));
            continue;
        }
        // Moving out of the map empties that entry, which is harmless because sources is this
        // call's own copy.
        const std::shared_ptr<SignalSource> source = std::move(given->second);
        // What the host tells the input, as the engine will find it.
        run.sentStates[pin.index] = planFor(*source, frames).sentName();
        patch.file.inputs.push_back({{kInstance, pin.name, {}}, source->describe()});
        // The source entry shares the source with the patch and addresses node 0 at the pin's
        // index.
        patch.sources.push_back({{0, pin.index}, source->describe(), source});
    }
    // The patch is ordered once, after every node, record and source is in place and before it
    // renders.
    patch::orderPatch(patch);

    patch::RenderSettings rendered;
    rendered.frames = frames;
    rendered.sampleRate = settings.sampleRate;
    rendered.blockSize = run.blockSize;
    rendered.sleep = false;
    // Both the reports listed for the summary and those kept per call are capped at
    // kListedReports, 1000; reportCount still counts all of them.
    rendered.listedReports = kListedReports;
    rendered.keptPerCall = kListedReports;
    patch::PatchResult result;
    try {
        result = patch::renderPatch(patch, rendered, {writers.csv, writers.wav, writers.plot, true});
    } catch (const patch::PatchFault& fault) {
        // A source's file that fails while it is read, said as the source says it: a run has no patch file.
        if (fault.problem.empty()) throw;
        throw ToolError(fault.code, fault.problem);
    }
    // Stats index 0 is the single node's; at() throws std::out_of_range rather than reading past
    // an empty list.
    run.reports = std::move(result.stats.at(0).listed);
    run.reportCount = result.stats.at(0).reports;
    run.pins = std::move(result.recorded);
    return run;
}

InstanceRun runIntoFiles(std::shared_ptr<const Library> library, const ModuleInfo& module, InputSources sources,
                         const RunSettings& settings, writers::OutputSet& files, const RunOutputs& outputs,
                         const std::function<void(const InstanceRun&)>& beforeCommit) {
    // The length is settled and checked before any file is opened, so a bad --frames or --rate
    // leaves nothing behind.
    const int64_t frames = runLength(sources, settings);
    checkSettings(settings, frames);

    std::vector<TraceInfo> traces;
    size_t outputCount = 0;
    for (const PinInfo& pin : module.pins) {
        traces.push_back({pin.name, pin.isOutput()});
        // The bool adds 0 or 1, so a module with three inputs and two outputs gives outputCount 2.
        outputCount += pin.isOutput();
    }
    // checkSettings has already held the rate to at least 1 Hz, so the rounded whole-hertz rate is
    // at least 1; 44100.4 becomes 44100.
    const auto rate = static_cast<int32_t>(std::lround(settings.sampleRate));
    // The WAV size limit is tested before files.open, so a run too long for a WAV fails without
    // opening any output.
    if (outputs.wav && frames > WavWriter::maxFrames(outputCount))
        throw ToolError(ExitCode::Usage, "-o: " + std::to_string(frames) + " frames of " + std::to_string(outputCount) +
                                             " outputs do not fit a WAV file (at most " +
                                             std::to_string(WavWriter::maxFrames(outputCount)) + ")");
    files.open();
    std::optional<CsvWriter> csvWriter;
    std::optional<WavWriter> wavWriter;
    std::optional<SvgPlot> plot;
    // Each writer exists only for an output that was asked for; the others stay empty and reach
    // runInstance as null pointers.
    if (outputs.csv) csvWriter.emplace(*outputs.csv, traces);
    if (outputs.wav) wavWriter.emplace(*outputs.wav, outputCount, rate, frames);
    if (outputs.svg) plot.emplace(traces, frames, module.id + " (" + module.name + ")", rate);
    // The writer pointers point into these optionals, which outlive the render because they live
    // until this function returns.
    InstanceRun run = runInstance(std::move(library), module, std::move(sources), frames, settings,
                                  {csvWriter ? &*csvWriter : nullptr, wavWriter ? &*wavWriter : nullptr, plot ? &*plot : nullptr});
    // The plot's text is written only after the whole run has been rendered into it.
    if (plot) outputs.svg->write(plot->text());
    if (beforeCommit) beforeCommit(run);
    // Files are committed last, after beforeCommit, so a throw from the run, the plot write or
    // beforeCommit leaves nothing committed.
    files.commit();
    return run;
}

std::optional<child::CallName> nameInstanceCall(const std::string& library, uint32_t call) {
    const std::optional<patch::CallSite> site = patch::callSiteOf(call, 1);
    // A call number that patch::callSiteOf cannot place gives no name; otherwise the stage comes
    // from the site's kind.
    if (!site) return std::nullopt;
    return child::CallName{library, patch::callStage(site->kind)};
}

namespace {

// A pin outside the module's list prints as "?"; with three pins, both -1 and 5 give "?".
std::string pinName(const ModuleInfo& module, int32_t pin) {
    return pin >= 0 && static_cast<size_t>(pin) < module.pins.size() ? module.pins[static_cast<size_t>(pin)].name : "?";
}

}  // namespace

std::string summaryText(const InstanceRun& run, size_t maxListed) {
    std::ostringstream out;
    out << run.module.id << " (" << run.module.library << "), " << run.frames << " frames\n";
    // sentStates is a std::map, so inputs are listed in ascending pin index.
    for (const auto& [pin, state] : run.sentStates) out << "  input  " << pinName(run.module, pin) << ": sent " << state << "\n";
    for (size_t shown = 0; shown < run.reports.size(); ++shown) {
        if (shown == maxListed) {
            // The remainder is taken from reportCount, which counts every report; with 1500
            // reports and maxListed 20 this prints "... 1480 more reports".
            out << "  ... " << run.reportCount - static_cast<int64_t>(maxListed) << " more reports\n";
            break;
        }
        const StateReport& report = run.reports[shown];
        out << "  report " << pinName(run.module, report.pin) << ": " << stateName(static_cast<int32_t>(report.state))
            << " at clock " << report.clock << "\n";
    }
    for (const patch::RecordedPin& track : run.pins) {
        // Only output tracks are listed; recorded inputs are skipped.
        if (!track.output) continue;
        out << "  output " << pinName(run.module, track.pin.pin) << ": starts at " << track.start << ", " << track.changeCount
            << " change" << (track.changeCount == 1 ? "" : "s") << "\n";
        for (size_t shown = 0; shown < track.listed.size(); ++shown) {
            if (shown == maxListed) {
                // With 25 changes and maxListed 20, this prints "... 5 more".
                out << "    ... " << track.changeCount - static_cast<int64_t>(maxListed) << " more\n";
                break;
            }
            out << "    sample " << track.listed[shown].frame << " -> " << track.listed[shown].value << "\n";
        }
    }
    return out.str();
}

// Unlike summaryText, this lists every kept report and every listed change, with no maxListed cap.
nlohmann::ordered_json summaryJson(const InstanceRun& run) {
    nlohmann::ordered_json json;
    json["version"] = toolVersion();
    json["library"] = run.module.library;
    json["id"] = run.module.id;
    json["frames"] = run.frames;
    json["sampleRate"] = run.sampleRate;
    json["blockSize"] = run.blockSize;
    // The inputs object and the arrays are set before filling, so their keys appear even when they
    // stay empty.
    json["inputs"] = nlohmann::ordered_json::object();
    for (const auto& [pin, state] : run.sentStates) json["inputs"][pinName(run.module, pin)] = state;
    json["reports"] = nlohmann::ordered_json::array();
    for (const StateReport& report : run.reports) {
        const auto state = static_cast<int32_t>(report.state);
        json["reports"].push_back({{"pin", report.pin}, {"name", pinName(run.module, report.pin)}, {"state", state},
                                   {"stateName", stateName(state)}, {"clock", report.clock}});
    }
    json["reportCount"] = run.reportCount;
    json["outputs"] = nlohmann::ordered_json::array();
    json["changes"] = nlohmann::ordered_json::array();
    for (const patch::RecordedPin& track : run.pins) {
        if (!track.output) continue;
        const std::string name = pinName(run.module, track.pin.pin);
        json["outputs"].push_back({{"pin", track.pin.pin}, {"name", name}, {"start", track.start},
                                   {"changes", track.changeCount}, {"listed", track.listed.size()}});
        for (const OutputChange& change : track.listed)
            json["changes"].push_back({{"pin", change.pin}, {"name", name}, {"sample", change.frame}, {"value", change.value}});
    }
    return json;
}

}  // namespace plughost
