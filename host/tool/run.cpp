/*
 * Runs one module library on its own and reports what it did. runModule checks the settings, then
 * renders every input whole from its source or the pin's default. It decides from each input's
 * samples what state to send, then drives one instance block by block, copying inputs in and
 * outputs out, and records each output change and the state reports the instance made. summaryText
 * and summaryJson present the RunResult, and writeOutputs turns its traces into CSV, SVG and WAV
 * files, mapping write failures to exit codes.
 */
#include "run.h"

#include <cstring>
#include <sstream>

#include "tool_error.h"

namespace plughost {
namespace {

const char* stateName(int32_t state) {
    switch (state) {
    case 0: return "Static";
    case 1: return "OneChange";
    case 2: return "Streaming";
    default: return "invalid";
    }
}

bool isOutput(const PinInfo& pin) { return pin.direction == static_cast<int32_t>(sem::PinDirection::Output); }

// Compares bit patterns rather than values, so a NaN matches the same NaN and -0 differs from +0.
bool sameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// How a host reports an input: unchanging, one step, or streaming.
struct InputPlan {
    wire::PinState initial;
    int64_t stepFrame;  // for one step: where the value changes; -1 otherwise
};

// Counts frames whose bits differ from the frame before. For [0, 0, 1, 1] that is one change, at
// frame 2, giving Static with step 2. For [0, 1, 0] there are two changes, giving Streaming. An
// empty or one-sample input gives Static, -1.
InputPlan planFor(const std::vector<float>& samples) {
    int64_t changes = 0, first = -1;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (!sameBits(samples[i], samples[i - 1])) {
            if (changes++ == 0) first = static_cast<int64_t>(i);
        }
    }
    if (changes == 0) return {wire::PinState::Static, -1};
    if (changes == 1) return {wire::PinState::Static, first};
    return {wire::PinState::Streaming, -1};
}

// Ignores everything from the last '#' on and accepts only all-lowercase or all-uppercase
// suffixes: "kick.wav#2" counts, "kick.Wav" does not. This only chooses which exit code a failing
// source gets.
bool looksLikeFile(const std::string& text) {
    const auto hash = text.rfind('#');
    const std::string path = hash == std::string::npos ? text : text.substr(0, hash);
    auto endsWith = [&](const char* suffix) {
        const size_t n = std::strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    return endsWith(".wav") || endsWith(".WAV") || endsWith(".csv") || endsWith(".CSV");
}

}  // namespace

// A pin name is tried first, so a pin named "2" wins over index 2. Otherwise the whole text must
// be a decimal index from 0 to the pin count minus 1; "3x" and "-1" fail with UnknownPin, which
// lists every pin name.
int32_t findPin(const ModuleInfo& module, const std::string& nameOrIndex) {
    for (const PinInfo& pin : module.pins)
        if (pin.name == nameOrIndex) return pin.index;
    char* end = nullptr;
    const long index = std::strtol(nameOrIndex.c_str(), &end, 10);
    if (!nameOrIndex.empty() && end && *end == '\0' && index >= 0 && index < static_cast<long>(module.pins.size()))
        return static_cast<int32_t>(index);
    std::string names;
    for (const PinInfo& pin : module.pins) names += (names.empty() ? "" : ", ") + pin.name;
    throw ToolError(ExitCode::UnknownPin, "unknown pin '" + nameOrIndex + "' (pins: " + names + ")");
}

std::unique_ptr<SignalSource> sourceFor(const std::string& text, double sampleRate) {
    try {
        return parseSource(text, sampleRate);
    } catch (const SourceError& error) {
        throw ToolError(looksLikeFile(text) ? ExitCode::BadAudioFile : ExitCode::BadSource, error.what());
    }
}

RunResult runModule(const Library& library, std::map<int32_t, std::unique_ptr<SignalSource>> sources,
                    const RunSettings& settings) {
    // Bad settings are rejected before the module is described or instantiated.
    if (settings.frames <= 0) throw ToolError(ExitCode::Usage, "--frames must be at least 1");
    if (settings.blockSize <= 0) throw ToolError(ExitCode::Usage, "--block must be at least 1");
    if (!(settings.sampleRate > 0)) throw ToolError(ExitCode::Usage, "--rate must be above 0");

    RunResult result;
    result.module = describeModule(library);
    const auto pinCount = static_cast<int32_t>(result.module.pins.size());
    const auto frames = static_cast<size_t>(settings.frames);

    // Render every input whole first: the host must know which inputs stay constant.
    for (const PinInfo& pin : result.module.pins) {
        // Traces are pushed in pin-list order, and later loops index them by pin number, so pin i
        // must sit at position i in the module's pins.
        Trace trace{pin.name, isOutput(pin), std::vector<float>(frames, 0.0f)};
        if (!trace.isOutput) {
            auto found = sources.find(pin.index);
            if (found != sources.end())
                found->second->render(0, trace.samples.data(), static_cast<int32_t>(frames));
            else
                std::fill(trace.samples.begin(), trace.samples.end(),
                          defaultTextToSample(pin.hasDefault ? pin.defaultText.c_str() : nullptr));
        }
        result.traces.push_back(std::move(trace));
    }

    auto instance = makeInstance(library);
    // Each pin gets one buffer a block long, bound once before open and reused for every block,
    // including the shorter last one.
    std::vector<std::vector<float>> buffers(pinCount, std::vector<float>(static_cast<size_t>(settings.blockSize)));
    for (int32_t pin = 0; pin < pinCount; ++pin) instance->bindBuffer(pin, buffers[pin].data());
    instance->setSampleRate(static_cast<float>(settings.sampleRate));
    instance->setBlockSize(settings.blockSize);
    // A module may read its inputs in open: give them their first samples.
    for (int32_t pin = 0; pin < pinCount; ++pin)
        if (!result.traces[pin].isOutput) std::fill(buffers[pin].begin(), buffers[pin].end(), result.traces[pin].samples[0]);
    instance->open();

    std::map<int32_t, InputPlan> plans;
    for (int32_t pin = 0; pin < pinCount; ++pin) {
        if (result.traces[pin].isOutput) continue;
        plans[pin] = planFor(result.traces[pin].samples);
        // An input with one step is sent Static here and OneChange later, at its step frame, but
        // is listed as OneChange.
        result.sentStates[pin] = plans[pin].stepFrame >= 0 ? "OneChange" : stateName(static_cast<int32_t>(plans[pin].initial));
        instance->sendPinState(pin, plans[pin].initial);
    }

    std::vector<float> lastOutput(pinCount, 0.0f);
    std::vector<bool> seen(pinCount, false);
    // The last block is shorter when frames is not a multiple of the block size: 100 frames in
    // blocks of 64 run as 64, then 36.
    for (size_t start = 0; start < frames; start += static_cast<size_t>(settings.blockSize)) {
        const auto n = static_cast<int32_t>(std::min(frames - start, static_cast<size_t>(settings.blockSize)));
        instance->sampleClock = static_cast<int32_t>(start);
        for (int32_t pin = 0; pin < pinCount; ++pin) {
            instance->blockStartClock[pin] = static_cast<int32_t>(start);
            if (!result.traces[pin].isOutput)
                std::copy_n(result.traces[pin].samples.begin() + static_cast<long>(start), n, buffers[pin].begin());
        }
        for (auto& [pin, plan] : plans) {
            // A step is announced in the block that contains it. A step at frame 70 with 64-frame
            // blocks is sent during the block starting at 64, with sampleClock briefly set to 70
            // and then restored to the block start before process.
            if (plan.stepFrame >= static_cast<int64_t>(start) && plan.stepFrame < static_cast<int64_t>(start) + n) {
                instance->sampleClock = static_cast<int32_t>(plan.stepFrame);
                instance->sendPinState(pin, wire::PinState::OneChange);
                instance->sampleClock = static_cast<int32_t>(start);
            }
        }
        instance->process(0, n);
        for (int32_t pin = 0; pin < pinCount; ++pin) {
            if (!result.traces[pin].isOutput) continue;
            for (int32_t i = 0; i < n; ++i) {
                const float value = buffers[pin][i];
                result.traces[pin].samples[start + i] = value;
                // A pin's first sample only sets its baseline. After that, each sample whose bits
                // differ from the last one is recorded with its frame and new value.
                if (!seen[pin] || !sameBits(value, lastOutput[pin])) {
                    if (seen[pin]) result.changes.push_back({pin, static_cast<int64_t>(start) + i, value});
                    seen[pin] = true;
                    lastOutput[pin] = value;
                }
            }
        }
    }
    for (const StateReport& report : instance->reports) {
        // A report naming a pin outside the module's range is listed with the name "?".
        const std::string name = report.pin >= 0 && report.pin < pinCount ? result.module.pins[report.pin].name : "?";
        result.reports.push_back({report.pin, name, static_cast<int32_t>(report.state), report.clock});
    }
    // Reports are copied out before the instance is closed.
    instance->close();
    return result;
}

// Each output lists at most maxChangesPerPin changes, then a count of the rest. With 5 changes and
// a limit of 3, three lines are followed by "... 2 more".
std::string summaryText(const RunResult& result, size_t maxChangesPerPin) {
    std::ostringstream out;
    out << result.module.id << " (" << result.module.library << ")\n";
    for (const auto& [pin, state] : result.sentStates)
        out << "  input  " << result.module.pins[pin].name << ": sent " << state << "\n";
    for (const TimedReport& report : result.reports)
        out << "  report " << report.pinName << ": " << stateName(report.state) << " at clock " << report.clock << "\n";
    for (const PinInfo& pin : result.module.pins) {
        if (!isOutput(pin)) continue;
        size_t count = 0;
        for (const OutputChange& change : result.changes) count += change.pin == pin.index;
        const std::vector<float>& samples = result.traces[pin.index].samples;
        // An empty trace starts at 0; traces from runModule have at least one frame.
        out << "  output " << pin.name << ": starts at " << (samples.empty() ? 0.0f : samples[0]) << ", " << count
            << " change" << (count == 1 ? "" : "s") << "\n";
        size_t shown = 0;
        for (const OutputChange& change : result.changes) {
            if (change.pin != pin.index) continue;
            if (shown++ == maxChangesPerPin) {
                out << "    ... " << count - maxChangesPerPin << " more\n";
                break;
            }
            out << "    sample " << change.frame << " -> " << change.value << "\n";
        }
    }
    return out.str();
}

nlohmann::ordered_json summaryJson(const RunResult& result) {
    nlohmann::ordered_json json;
    json["library"] = result.module.library;
    json["id"] = result.module.id;
    // Frames is the length of the first trace, and every trace is that long.
    json["frames"] = result.traces.empty() ? 0 : result.traces[0].samples.size();
    json["inputs"] = nlohmann::ordered_json::object();
    // Inputs are keyed by pin name, so two inputs sharing a name keep only the later one's state.
    for (const auto& [pin, state] : result.sentStates) json["inputs"][result.module.pins[pin].name] = state;
    json["reports"] = nlohmann::ordered_json::array();
    for (const TimedReport& report : result.reports)
        json["reports"].push_back({{"pin", report.pin}, {"name", report.pinName}, {"state", report.state},
                                   {"stateName", stateName(report.state)}, {"clock", report.clock}});
    json["changes"] = nlohmann::ordered_json::array();
    for (const OutputChange& change : result.changes)
        json["changes"].push_back({{"pin", change.pin}, {"name", result.module.pins[change.pin].name},
                                   {"sample", change.frame}, {"value", change.value}});
    return json;
}

// An empty path skips that format. Files are written CSV, SVG, then WAV, so a failed write stops
// the later ones. The WAV holds only output traces, and the sample rate is truncated to an
// integer.
void writeOutputs(const RunResult& result, const std::string& wav, const std::string& csv, const std::string& svg,
                  double sampleRate) {
    try {
        if (!csv.empty()) writeCsv(csv, result.traces);
        if (!svg.empty())
            writeSvg(svg, result.traces, result.changes, result.module.id + " (" + result.module.name + ")",
                     static_cast<int>(sampleRate));
        if (!wav.empty()) {
            std::vector<Trace> outputs;
            for (const Trace& trace : result.traces)
                if (trace.isOutput) outputs.push_back(trace);
            writeWav(wav, outputs, static_cast<int>(sampleRate));
        }
    } catch (const WriteError& error) {
        throw ToolError(ExitCode::OutputNotWritable, error.what());
    }
}

}  // namespace plughost
