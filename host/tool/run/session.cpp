/*
 * Holds the rules every run shares, whether a single instance or a patch. planFor decides what an
 * input fed by a source is told by rendering the source ahead and counting changes. findPin,
 * pinAndSource and inputSources turn -i PIN=SOURCE texts into a map from pin index to source,
 * rejecting unknown, output and repeated pins. checkSettings and blockSizeFor settle the rate,
 * length and block, and runLength picks the length from the settings or the file sources, warning
 * on stderr about mismatches.
 */
#include "run/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plughost/float_bits.h"
#include "sources/text_values.h"
#include "tool_error.h"

namespace plughost {

// Maps 0, 1 and 2 to their names; any other value gives "invalid".
const char* stateName(int32_t state) {
    switch (state) {
    case 0: return "Static";
    case 1: return "OneChange";
    case 2: return "Streaming";
    default: return "invalid";
    }
}

InputPlan planFor(SignalSource& source, int64_t frames) {
    // A constant source is Static with no step and is not rendered at all.
    if (source.constant()) return {wire::PinState::Static, -1};
    // Blocks that start short and double up to 4096: a source that moves at
    // once (noise) is known after a few samples, not 4096.
    constexpr int64_t kLongest = 4096;
    std::vector<float> block(kLongest);
    int changes = 0;
    int64_t first = -1;
    uint32_t last = 0;
    // Block starts go 0, 64, 192, 448, 960, 1984, 4032, 8128 and then on in steps of 4096; the
    // loop ends at the run's end or at the second change.
    for (int64_t start = 0, size = 64; start < frames && changes < 2; start += size, size = std::min(2 * size, kLongest)) {
        const auto n = static_cast<int32_t>(std::min(frames - start, size));
        source.render(start, block.data(), n);
        for (int32_t i = 0; i < n && changes < 2; ++i) {
            const uint32_t bits = bitsOf(block[static_cast<size_t>(i)]);
            // The very first sample only sets last and never counts as a change; for values 0, 0,
            // 1, 1 the one change is at frame 2. Values are compared as bitsOf's uint32_t values,
            // not as floats.
            if ((start > 0 || i > 0) && bits != last && changes++ == 0) first = start + i;
            last = bits;
        }
    }
    if (changes == 0) return {wire::PinState::Static, -1};
    // One change gives a Static start with the step at that frame; two or more give Streaming.
    if (changes == 1) return {wire::PinState::Static, first};
    return {wire::PinState::Streaming, -1};
}

// A step always reads "OneChange", whatever the initial state is.
const char* InputPlan::sentName() const { return stepFrame >= 0 ? "OneChange" : stateName(static_cast<int32_t>(initial)); }

// Names are matched first, so a pin named "1" wins over index 1. Text is then read as an index
// only if strtol consumes all of it, so "2x" fails. Because strtol skips leading spaces and takes
// a sign, " 2" and "+2" are accepted.
int32_t findPin(const ModuleInfo& module, const std::string& nameOrIndex) {
    for (const PinInfo& pin : module.pins)
        if (pin.name == nameOrIndex) return pin.index;
    char* end = nullptr;
    const long index = std::strtol(nameOrIndex.c_str(), &end, 10);
    if (!nameOrIndex.empty() && end && *end == '\0' && index >= 0 && index < static_cast<long>(module.pins.size()))
        return static_cast<int32_t>(index);
    std::string names;
    for (const PinInfo& pin : module.pins) names += (names.empty() ? "" : ", ") + pin.name;
    // The error lists every pin name, separated by commas, to show what was allowed.
    throw ToolError(ExitCode::UnknownPin, "unknown pin '" + nameOrIndex + "' (pins: " + names + ")");
}

// Only the first '=' splits the text, so "in=a=b" gives pin "in" and source "a=b". "=x" gives an
// empty pin, which findPin then rejects.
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
        if (info.isOutput())
            throw ToolError(ExitCode::Usage, "-i " + pinText + ": " + info.name + " is an output pin; give sources to inputs");
        // Repeats are found by resolved index, so "0" and pin 0's name given together count as the
        // same pin twice.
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
    // A fixed block must fit the run: --block 512 with 100 frames is rejected.
    if (*settings.blockSize > frames)
        throw ToolError(ExitCode::Usage, "--block " + std::to_string(*settings.blockSize) + " is longer than the run (" +
                                             std::to_string(frames) + " frames)");
}

int32_t blockSizeFor(const RunSettings& settings, int64_t frames) {
    // With no --block, 48000 frames give 512 and 100 frames give 100.
    return settings.blockSize ? *settings.blockSize : static_cast<int32_t>(std::min<int64_t>(kDefaultBlock, frames));
}

int64_t runLength(const InputSources& sources, const RunSettings& settings) {
    std::vector<const SignalSource*> all;
    // The raw pointers only borrow; the map keeps ownership.
    for (const auto& [pin, source] : sources) all.push_back(source.get());
    return runLength(all, settings);
}

int64_t runLength(const std::vector<const SignalSource*>& sources, const RunSettings& settings) {
    int64_t longest = 0;
    bool anyFile = false;
    for (const SignalSource* source : sources) {
        // Only sources that report a length (file sources) take part; generated ones leave
        // frames() empty.
        if (const auto frames = source->frames()) {
            anyFile = true;
            longest = std::max(longest, *frames);
        }
    }
    // With files of 1000 and 3000 frames and no --frames, the run is 3000, and the 1000-frame file
    // is warned about. A zero-length file still gives 1. With no file at all, the run is 48000.
    const int64_t frames = settings.frames ? *settings.frames : anyFile ? std::max<int64_t>(longest, 1) : kDefaultFrames;
    for (const SignalSource* source : sources) {
        const auto held = source->frames();
        if (held && *held < frames)
            std::fprintf(stderr, "plughost: warning: %s is shorter than the run (%lld frames); 0 follows its end\n",
                         source->describe().c_str(), static_cast<long long>(frames));
        const auto rate = source->sampleRate();
        // The rates are compared exactly, and both this and the length check only warn; the run
        // goes on at settings.sampleRate.
        if (rate && *rate != settings.sampleRate)
            std::fprintf(stderr, "plughost: warning: %s was recorded at %g Hz; the run goes at %g Hz (--rate)\n",
                         source->describe().c_str(), *rate, settings.sampleRate);
    }
    return frames;
}

}  // namespace plughost
