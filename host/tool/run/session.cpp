#include "run/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "child/isolation.h"
#include "plughost/float_bits.h"
#include "sources/text_values.h"
#include "tool_error.h"
#include "version.h"

namespace plughost {
namespace {

bool isOutput(const PinInfo& pin) { return pin.direction == wire::direction::kOutput; }

}  // namespace

const char* stateName(int32_t state) {
    switch (state) {
    case 0: return "Static";
    case 1: return "OneChange";
    case 2: return "Streaming";
    default: return "invalid";
    }
}

InputPlan planFor(SignalSource& source, int64_t frames) {
    if (source.constant()) return {wire::PinState::Static, -1};
    // Blocks that start short and double up to 4096: a source that moves at
    // once (noise) is known after a few samples, not 4096.
    constexpr int64_t kLongest = 4096;
    std::vector<float> block(kLongest);
    int changes = 0;
    int64_t first = -1;
    uint32_t last = 0;
    for (int64_t start = 0, size = 64; start < frames && changes < 2; start += size, size = std::min(2 * size, kLongest)) {
        const auto n = static_cast<int32_t>(std::min(frames - start, size));
        source.render(start, block.data(), n);
        for (int32_t i = 0; i < n && changes < 2; ++i) {
            const uint32_t bits = bitsOf(block[static_cast<size_t>(i)]);
            if ((start > 0 || i > 0) && bits != last && changes++ == 0) first = start + i;
            last = bits;
        }
    }
    if (changes == 0) return {wire::PinState::Static, -1};
    if (changes == 1) return {wire::PinState::Static, first};
    return {wire::PinState::Streaming, -1};
}

const char* InputPlan::sentName() const { return stepFrame >= 0 ? "OneChange" : stateName(static_cast<int32_t>(initial)); }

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

std::pair<std::string, std::string> pinAndSource(const std::string& input) {
    const auto equals = input.find('=');
    if (equals == std::string::npos) throw ToolError(ExitCode::Usage, "-i '" + input + "' is not PIN=SOURCE");
    return {input.substr(0, equals), input.substr(equals + 1)};
}

InputSources inputSources(const ModuleInfo& module, const std::vector<std::string>& inputs, double sampleRate) {
    InputSources sources;
    for (const std::string& input : inputs) {
        const auto [pinText, text] = pinAndSource(input);
        const int32_t pin = findPin(module, pinText);
        const PinInfo& info = module.pins[static_cast<size_t>(pin)];
        if (isOutput(info))
            throw ToolError(ExitCode::Usage, "-i " + pinText + ": " + info.name + " is an output pin; give sources to inputs");
        if (sources.count(pin)) throw ToolError(ExitCode::Usage, "-i " + pinText + ": pin " + info.name + " is given twice");
        sources[pin] = parseSource(text, sampleRate);
    }
    return sources;
}

void checkSettings(const RunSettings& settings, int64_t frames) {
    // A WAV header and the module take whole hertz: below 1 Hz a rate would round to 0.
    if (!(settings.sampleRate >= 1.0) || !(settings.sampleRate <= kMaxRate))
        throw ToolError(ExitCode::Usage, "--rate must be a number of Hz from 1 to " + sources::formatDouble(kMaxRate));
    if (frames < 1 || frames > kMaxFrames)
        throw ToolError(ExitCode::Usage, "--frames must be between 1 and " + std::to_string(kMaxFrames));
    if (!settings.blockSize) return;
    if (*settings.blockSize < 1 || *settings.blockSize > kMaxBlock)
        throw ToolError(ExitCode::Usage, "--block must be between 1 and " + std::to_string(kMaxBlock));
    if (*settings.blockSize > frames)
        throw ToolError(ExitCode::Usage, "--block " + std::to_string(*settings.blockSize) + " is longer than the run (" +
                                             std::to_string(frames) + " frames)");
}

int32_t blockSizeFor(const RunSettings& settings, int64_t frames) {
    return settings.blockSize ? *settings.blockSize : static_cast<int32_t>(std::min<int64_t>(kDefaultBlock, frames));
}

int64_t runLength(const InputSources& sources, const RunSettings& settings) {
    std::vector<const SignalSource*> all;
    for (const auto& [pin, source] : sources) all.push_back(source.get());
    return runLength(all, settings);
}

int64_t runLength(const std::vector<const SignalSource*>& sources, const RunSettings& settings) {
    int64_t longest = 0;
    bool anyFile = false;
    for (const SignalSource* source : sources) {
        if (const auto frames = source->frames()) {
            anyFile = true;
            longest = std::max(longest, *frames);
        }
    }
    const int64_t frames = settings.frames ? *settings.frames : anyFile ? std::max<int64_t>(longest, 1) : kDefaultFrames;
    for (const SignalSource* source : sources) {
        const auto held = source->frames();
        if (held && *held < frames)
            std::fprintf(stderr, "plughost: warning: %s is shorter than the run (%lld frames); 0 follows its end\n",
                         source->describe().c_str(), static_cast<long long>(frames));
        const auto rate = source->sampleRate();
        if (rate && *rate != settings.sampleRate)
            std::fprintf(stderr, "plughost: warning: %s was recorded at %g Hz; the run goes at %g Hz (--rate)\n",
                         source->describe().c_str(), *rate, settings.sampleRate);
    }
    return frames;
}

RunResult runModule(const Library& library, const ModuleInfo& module, InputSources& sources, int64_t frames,
                    const RunSettings& settings, const RunWriters& writers) {
    RunResult result;
    result.module = module;
    result.frames = frames;
    result.sampleRate = settings.sampleRate;
    const int32_t blockSize = blockSizeFor(settings, frames);
    result.blockSize = blockSize;
    const auto pinCount = static_cast<int32_t>(module.pins.size());
    const auto block = static_cast<size_t>(blockSize);

    // The host must know which inputs stay constant before the first block.
    std::map<int32_t, InputPlan> plans;
    std::vector<float> defaults(static_cast<size_t>(pinCount), 0.0f);
    for (const PinInfo& pin : module.pins) {
        if (isOutput(pin)) {
            result.outputs.push_back({pin.index, 0.0f, 0, {}});
            continue;
        }
        auto found = sources.find(pin.index);
        if (found != sources.end())
            plans[pin.index] = planFor(*found->second, frames);
        else
            plans[pin.index] = {wire::PinState::Static, -1};
        defaults[static_cast<size_t>(pin.index)] = defaultTextToSample(pin.hasDefault ? pin.defaultText.c_str() : nullptr);
    }
    auto renderInput = [&](int32_t pin, int64_t start, float* out, int32_t n) {
        auto found = sources.find(pin);
        if (found != sources.end())
            found->second->render(start, out, n);
        else
            std::fill(out, out + n, defaults[static_cast<size_t>(pin)]);
    };

    std::unique_ptr<Instance> instance;
    {
        child::ModuleCall call("makeModule");
        instance = makeInstance(library);
    }
    instance->keptLimit = kListedReports;
    std::vector<std::vector<float>> buffers(static_cast<size_t>(pinCount), std::vector<float>(block));
    std::vector<const float*> all(static_cast<size_t>(pinCount)), outputs;
    for (int32_t pin = 0; pin < pinCount; ++pin) {
        instance->bindBuffer(pin, buffers[static_cast<size_t>(pin)].data());
        all[static_cast<size_t>(pin)] = buffers[static_cast<size_t>(pin)].data();
        if (isOutput(module.pins[static_cast<size_t>(pin)])) outputs.push_back(buffers[static_cast<size_t>(pin)].data());
    }
    // A module may read its inputs in open: give them their first samples.
    for (const auto& [pin, plan] : plans) {
        std::vector<float>& buffer = buffers[static_cast<size_t>(pin)];
        renderInput(pin, 0, buffer.data(), 1);
        std::fill(buffer.begin() + 1, buffer.end(), buffer[0]);
    }
    {
        child::ModuleCall call("SetSampleRate");
        instance->setSampleRate(static_cast<float>(settings.sampleRate));
    }
    {
        child::ModuleCall call("SetBlockSize");
        instance->setBlockSize(blockSize);
    }
    {
        child::ModuleCall call("Open");
        instance->open();
    }
    for (const auto& [pin, plan] : plans) {
        result.sentStates[pin] = plan.sentName();
        child::ModuleCall call("PinStateChange");
        instance->sendPinState(pin, plan.initial);
    }

    std::vector<uint32_t> lastOutput(static_cast<size_t>(pinCount), 0);
    for (int64_t start = 0; start < frames; start += blockSize) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(frames - start, blockSize));
        instance->sampleClock = static_cast<int32_t>(start);
        for (int32_t pin = 0; pin < pinCount; ++pin) instance->blockStartClock[pin] = static_cast<int32_t>(start);
        for (const auto& [pin, plan] : plans) renderInput(pin, start, buffers[static_cast<size_t>(pin)].data(), n);
        for (const auto& [pin, plan] : plans) {
            if (plan.stepFrame >= start && plan.stepFrame < start + n) {
                instance->sampleClock = static_cast<int32_t>(plan.stepFrame);
                child::ModuleCall call("PinStateChange");
                instance->sendPinState(pin, wire::PinState::OneChange);
                instance->sampleClock = static_cast<int32_t>(start);
            }
        }
        {
            child::ModuleCall call("process");
            instance->process(0, n);
        }
        for (OutputTrack& track : result.outputs) {
            const float* samples = buffers[static_cast<size_t>(track.pin)].data();
            uint32_t& last = lastOutput[static_cast<size_t>(track.pin)];
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t bits = bitsOf(samples[i]);
                if (start + i == 0) {
                    track.start = samples[i];
                } else if (bits != last) {
                    const OutputChange change{track.pin, start + i, samples[i]};
                    if (track.listed.size() < kListedChanges) track.listed.push_back(change);
                    ++track.changeCount;
                    if (writers.plot) writers.plot->change(change);
                }
                last = bits;
            }
        }
        if (writers.csv) writers.csv->write(all.data(), n);
        if (writers.wav) writers.wav->write(outputs.data(), n);
        if (writers.plot) writers.plot->add(all.data(), start, n);
    }
    for (const StateReport& report : instance->reports) {
        const std::string name = report.pin >= 0 && report.pin < pinCount ? module.pins[static_cast<size_t>(report.pin)].name : "?";
        result.reports.push_back({report.pin, name, static_cast<int32_t>(report.state), report.clock});
    }
    result.reportCount = static_cast<int64_t>(instance->reportCount);
    child::ModuleCall call("Close");
    instance->close();
    return result;
}

std::string summaryText(const RunResult& result, size_t maxListed) {
    std::ostringstream out;
    out << result.module.id << " (" << result.module.library << "), " << result.frames << " frames\n";
    for (const auto& [pin, state] : result.sentStates)
        out << "  input  " << result.module.pins[static_cast<size_t>(pin)].name << ": sent " << state << "\n";
    for (size_t shown = 0; shown < result.reports.size(); ++shown) {
        if (shown == maxListed) {
            out << "  ... " << result.reportCount - static_cast<int64_t>(maxListed) << " more reports\n";
            break;
        }
        const TimedReport& report = result.reports[shown];
        out << "  report " << report.pinName << ": " << stateName(report.state) << " at clock " << report.clock << "\n";
    }
    for (const OutputTrack& track : result.outputs) {
        out << "  output " << result.module.pins[static_cast<size_t>(track.pin)].name << ": starts at " << track.start
            << ", " << track.changeCount << " change" << (track.changeCount == 1 ? "" : "s") << "\n";
        for (size_t shown = 0; shown < track.listed.size(); ++shown) {
            if (shown == maxListed) {
                out << "    ... " << track.changeCount - static_cast<int64_t>(maxListed) << " more\n";
                break;
            }
            out << "    sample " << track.listed[shown].frame << " -> " << track.listed[shown].value << "\n";
        }
    }
    return out.str();
}

nlohmann::ordered_json summaryJson(const RunResult& result) {
    nlohmann::ordered_json json;
    json["version"] = toolVersion();
    json["library"] = result.module.library;
    json["id"] = result.module.id;
    json["frames"] = result.frames;
    json["sampleRate"] = result.sampleRate;
    json["blockSize"] = result.blockSize;
    json["inputs"] = nlohmann::ordered_json::object();
    for (const auto& [pin, state] : result.sentStates)
        json["inputs"][result.module.pins[static_cast<size_t>(pin)].name] = state;
    json["reports"] = nlohmann::ordered_json::array();
    for (const TimedReport& report : result.reports)
        json["reports"].push_back({{"pin", report.pin}, {"name", report.pinName}, {"state", report.state},
                                   {"stateName", stateName(report.state)}, {"clock", report.clock}});
    json["reportCount"] = result.reportCount;
    json["outputs"] = nlohmann::ordered_json::array();
    json["changes"] = nlohmann::ordered_json::array();
    for (const OutputTrack& track : result.outputs) {
        const std::string& name = result.module.pins[static_cast<size_t>(track.pin)].name;
        json["outputs"].push_back({{"pin", track.pin}, {"name", name}, {"start", track.start},
                                   {"changes", track.changeCount}, {"listed", track.listed.size()}});
        for (const OutputChange& change : track.listed)
            json["changes"].push_back({{"pin", change.pin}, {"name", name}, {"sample", change.frame}, {"value", change.value}});
    }
    return json;
}

}  // namespace plughost
