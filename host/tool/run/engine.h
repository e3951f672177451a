// One instance over its input signals, as `run`, `demo` and the guide drive
// it: a patch of that one instance, rendered by the patch engine (whose
// events split a block where they fall), every pin recorded in pin order and
// the instance called on every block (no sleeping: what is judged is what the
// module does). runIntoFiles is the sequence run and demo share: the run's
// length settled and checked, the outputs opened, the instance driven block
// by block into the writers, and the files committed only when every one is
// complete.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "child/isolation.h"
#include "patch/engine.h"
#include "run/session.h"
#include "writers/output_file.h"

namespace plughost {

// What one instance did over a run.
struct InstanceRun {
    ModuleInfo module;
    int64_t frames = 0;
    double sampleRate = 0;
    int32_t blockSize = 0;
    std::map<int32_t, std::string> sentStates;  // input pin -> what the host told the module, e.g. "Static"
    std::vector<StateReport> reports;           // the first kListedReports, pin and clock as the module gave them
    int64_t reportCount = 0;
    std::vector<patch::RecordedPin> pins;       // every pin, in pin order
};

// Where each block goes; any of them may be absent. The CSV and the plot get
// every pin in pin order, the WAV the output pins.
struct RunWriters {
    CsvWriter* csv = nullptr;
    WavWriter* wav = nullptr;
    SvgPlot* plot = nullptr;
};

// Runs the module `frames` frames on the sources (input pin -> source; the
// other inputs at their default text's value). The library stays the
// caller's as long as the run goes. Throws ToolError; a source's file that
// fails while it is read is exit 9 in the source's own words.
InstanceRun runInstance(std::shared_ptr<const Library> library, const ModuleInfo& module, InputSources sources,
                        int64_t frames, const RunSettings& settings, const RunWriters& writers);

// The outputs of a run, each absent or added to the run's OutputSet.
struct RunOutputs {
    writers::OutputFile* wav = nullptr;
    writers::OutputFile* csv = nullptr;
    writers::OutputFile* svg = nullptr;
};

// Throws ToolError; on any failure none of the run's files is left behind.
// beforeCommit, when given, runs once the run is complete and before the
// files are put in place, so that a failure in it also leaves none.
InstanceRun runIntoFiles(std::shared_ptr<const Library> library, const ModuleInfo& module, InputSources sources,
                         const RunSettings& settings, writers::OutputSet& files, const RunOutputs& outputs,
                         const std::function<void(const InstanceRun&)>& beforeCommit = {});

// How the tool names a call of the instance's that crashed, hung or ended
// the process (the child's watch word): by its library and the stage.
std::optional<child::CallName> nameInstanceCall(const std::string& library, uint32_t call);

std::string summaryText(const InstanceRun& run, size_t maxListed = 20);
nlohmann::ordered_json summaryJson(const InstanceRun& run);

}  // namespace plughost
