// A run's settings and its sources, and the host's rules that every run
// follows (run's one instance and a patch's many alike): the run's length and
// block size, what an input fed by a source is told, pins found by name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "describe/describe.h"
#include "patch/limits.h"
#include "sources/sources.h"
#include "writers/writers.h"

namespace plughost {

struct RunSettings {
    std::optional<int64_t> frames;  // absent: as long as the longest file source, else 48000
    double sampleRate = 48000.0;
    std::optional<int32_t> blockSize;  // absent: 512, or the whole run when it is shorter
};

inline constexpr int64_t kDefaultFrames = 48000;
inline constexpr int32_t kDefaultBlock = 512;
inline constexpr size_t kListedChanges = 1000;     // per output pin, in reports
inline constexpr size_t kListedReports = 1000;     // state reports kept (all are counted)

// The sources of a run, one per input pin that has one; others run at their
// default text's value. Built from PIN=SOURCE texts; throws ToolError: an
// unknown pin (7), an output pin or the same pin twice (2), a bad source (8)
// or file (9).
using InputSources = std::map<int32_t, std::unique_ptr<SignalSource>>;
InputSources inputSources(const ModuleInfo& module, const std::vector<std::string>& inputs, double sampleRate);
// An -i value split at its first '=' into PIN and SOURCE; a usage error without one.
std::pair<std::string, std::string> pinAndSource(const std::string& input);

const char* stateName(int32_t state);  // "Static", "OneChange", "Streaming" or "invalid"

// How a host tells an input fed by a source: unchanging (Static), one step
// (Static, then OneChange at the step's frame), or Streaming. Found by
// rendering the run ahead, block by block, up to its second change.
struct InputPlan {
    wire::PinState initial;
    int64_t stepFrame;  // for one step: where the value changes; -1 otherwise
    const char* sentName() const;  // what the input is told in all: "Static", "OneChange" or "Streaming"
};
InputPlan planFor(SignalSource& source, int64_t frames);

// Finds a pin by name or by index text; throws ToolError(UnknownPin).
int32_t findPin(const ModuleInfo& module, const std::string& nameOrIndex);

// The run's length: the settings' frames, or the longest file's. Warns on
// stderr about files shorter than the run and sample rates that differ.
int64_t runLength(const InputSources& sources, const RunSettings& settings);
int64_t runLength(const std::vector<const SignalSource*>& sources, const RunSettings& settings);

// Checks frames, rate and block size against each other; throws ToolError(Usage).
void checkSettings(const RunSettings& settings, int64_t frames);
// The block size of a run of that many frames.
int32_t blockSizeFor(const RunSettings& settings, int64_t frames);

}  // namespace plughost
