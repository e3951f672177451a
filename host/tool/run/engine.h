// One run of a module into its output files, the sequence run and demo
// share: the run's length settled and checked, the outputs opened, the
// module driven block by block into the writers, and the files committed
// only when every one is complete.
#pragma once

#include <functional>

#include "run/session.h"
#include "writers/output_file.h"

namespace plughost {

// The outputs of a run, each absent or added to the run's OutputSet.
struct RunOutputs {
    writers::OutputFile* wav = nullptr;
    writers::OutputFile* csv = nullptr;
    writers::OutputFile* svg = nullptr;
};

// Throws ToolError; on any failure none of the run's files is left behind.
// beforeCommit, when given, runs once the run is complete and before the
// files are put in place, so that a failure in it also leaves none.
RunResult runIntoFiles(const Library& library, const ModuleInfo& module, InputSources& sources,
                       const RunSettings& settings, writers::OutputSet& files, const RunOutputs& outputs,
                       const std::function<void(const RunResult&)>& beforeCommit = {});

}  // namespace plughost
