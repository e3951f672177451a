/*
 * Works out which input of a module sets, resets or gives a threshold, finds the level it switches
 * at, builds short sample scenarios around that level, runs each through the module and captions
 * what its outputs did. guideFor chains rolesOf, findThreshold, standardScenarios and runScenario
 * in that order, as each needs the one before; findThreshold may itself run the module dozens of
 * times. ScenarioBuilder collects scenarios whose inputs all start resting low, and runSamples
 * turns one scenario into a sample vector per pin, in pin order. outcomeOf then reads those
 * vectors and the output changes into one line.
 */
#include "scenarios.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "plughost/float_bits.h"
#include "run/engine.h"

namespace plughost::guide {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The level scenarios use when a module names no threshold and none is found.
constexpr float kFallbackThreshold = 0.25f;

std::string upper(std::string text) {
    // The cast to unsigned char keeps std::toupper defined for bytes above 127.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Comparing bits rather than values makes a NaN equal to the same NaN, and makes +0 and -0 differ,
// so an output going between them counts as a change.
bool sameBits(float a, float b) { return bitsOf(a) == bitsOf(b); }

// A scenario's samples for one input, handed to the run as a signal source.
class SampleSource final : public SignalSource {
public:
    explicit SampleSource(std::vector<float> samples) : samples(std::move(samples)) {}
    void render(int64_t firstFrame, float* out, int32_t n) override {
        for (int32_t i = 0; i < n; ++i) {
            const auto at = static_cast<size_t>(firstFrame + i);
            // Frames past the last sample repeat it: a 3-sample source asked for frame 5 gives
            // samples[2].
            out[i] = at < samples.size() ? samples[at] : samples.back();
        }
    }
    std::string describe() const override { return std::to_string(samples.size()) + " samples"; }

private:
    std::vector<float> samples;
};

// What a run shows: every pin's samples and the output changes.
struct Observed {
    std::vector<std::vector<float>> samples;
    std::vector<OutputChange> changes;
};

// Runs the module for `frames` frames with the given input samples and rebuilds every pin's
// samples. Inputs not given hold their default sample. Outputs start at the recorded start value,
// and each listed change overwrites from its frame onward.
Observed runSamples(const Library& library, const ModuleInfo& module,
                    const std::map<int32_t, std::vector<float>>& inputs, int32_t frames) {
    InputSources sources;
    for (const auto& [pin, samples] : inputs) sources[pin] = std::make_unique<SampleSource>(samples);
    RunSettings settings;
    settings.frames = frames;
    // A block of 8 makes a 16-frame scenario take two blocks, so behaviour across a block boundary
    // shows.
    settings.blockSize = 8;  // scenarios span blocks, as a host's runs do
    // The caller's library, borrowed for the run: it outlives it.
    const std::shared_ptr<const Library> borrowed(&library, [](const Library*) {});
    const InstanceRun run = runInstance(borrowed, module, std::move(sources), frames, settings, {});

    Observed observed;
    const auto length = static_cast<size_t>(frames);
    for (const PinInfo& pin : module.pins) {
        const auto given = inputs.find(pin.index);
        observed.samples.push_back(given != inputs.end() ? given->second
                                   : std::vector<float>(length, defaultTextToSample(pin.hasDefault ? pin.defaultText.c_str() : nullptr)));
    }
    for (const patch::RecordedPin& track : run.pins) {
        if (!track.output) continue;
        // observed.samples was filled in module.pins order above, so a pin index picks its own
        // vector here.
        std::vector<float>& samples = observed.samples[static_cast<size_t>(track.pin.pin)];
        samples.assign(length, track.start);
        for (const OutputChange& change : track.listed) {
            // Later changes overwrite earlier ones. With a start of 0, a change at 4 to 1.0 and
            // one at 10 to 0.0 leave frames 0 to 3 at 0, 4 to 9 at 1.0 and 10 on at 0.
            std::fill(samples.begin() + change.frame, samples.end(), change.value);
            observed.changes.push_back(change);
        }
    }
    return observed;
}

// Floats in order as integers, so that bisection can halve the floats between two levels.
int64_t orderKey(float value) {
    const uint32_t bits = bitsOf(value);
    // Positive floats keep their bits, and negatives become the negated magnitude, so integer
    // order matches float order: -1.0f maps to -0x3F800000 and 1.0f to 0x3F800000. Both zeros map
    // to 0.
    return (bits & 0x80000000u) ? -static_cast<int64_t>(bits & 0x7FFFFFFFu) : static_cast<int64_t>(bits);
}

float fromOrderKey(int64_t key) {
    // Inverse of orderKey; key 0 comes back as +0.
    return key < 0 ? floatOf(static_cast<uint32_t>(-key) | 0x80000000u) : floatOf(static_cast<uint32_t>(key));
}

struct Span {
    int32_t from, to;  // samples [from, to)
    float level;
};

// Spans are written in order, so a later span overrides an earlier one where they overlap. Spans
// reaching past `frames` are clipped.
std::vector<float> samplesOf(int32_t frames, float rest, std::initializer_list<Span> spans) {
    std::vector<float> samples(static_cast<size_t>(frames), rest);
    for (const Span& span : spans)
        for (int32_t i = span.from; i < span.to && i < frames; ++i) samples[static_cast<size_t>(i)] = span.level;
    return samples;
}

std::string keyPart(const std::string& name) {
    std::string key;
    // Any character other than a letter, digit, '_' or '-' becomes '-', so "up SET" gives
    // "up-SET".
    for (char c : name) key += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '-';
    return key.empty() ? "pin" : key;
}

class ScenarioBuilder {
public:
    // low sits at least 0.25 below the threshold and never above 0, and high sits at least 0.1
    // above it and never below 0.5. A threshold of 0.25 gives low 0 and high 0.5; a threshold of
    // 0.8 gives low 0 and high 0.9.
    ScenarioBuilder(const ModuleInfo& module, const PinRoles& roles, float threshold)
        : module(module), roles(roles), threshold(threshold), low(std::min(0.0f, threshold - 0.25f)),
          high(std::max(0.5f, threshold + 0.1f)) {}

    std::vector<Scenario> build() {
        // Without a trigger input no scenario applies, and the module's guide shows no runs.
        if (roles.triggers.empty()) return std::move(scenarios);
        const int32_t a = roles.set, b = roles.reset;
        for (int32_t pin : roles.triggers) risingCrossing(pin, a);
        atThreshold(a);
        holding(a, b);
        if (b >= 0) sameSample(a, b);
        if (roles.threshold >= 0) movingThreshold(a, b);
        notANumber(a, b);
        return std::move(scenarios);
    }

private:
    const std::string& name(int32_t pin) const { return module.pins[static_cast<size_t>(pin)].name; }
    static std::string at(int32_t sample) { return "sample " + std::to_string(sample); }

    // A new scenario with every trigger input resting low and the threshold pin at the threshold.
    Scenario& add(std::string key, std::string title, int32_t frames, std::string stimulus) {
        // A repeated key gets the scenario count appended: two triggers both named "IN" give
        // "rise-IN" and then "rise-IN-1". The check repeats until the key is free.
        auto taken = [&](const std::string& k) {
            return std::any_of(scenarios.begin(), scenarios.end(), [&](const Scenario& other) { return other.key == k; });
        };
        while (taken(key)) key += "-" + std::to_string(scenarios.size());
        Scenario scenario{std::move(key), std::move(title), std::move(stimulus), frames, {}, std::nullopt, {}};
        // Every input, including one no scenario touches, gets a full-length vector, so runSamples
        // sees the scenario's value for each input and never the pin default.
        for (const PinInfo& pin : module.pins)
            if (!pin.isOutput())
                scenario.inputs[pin.index] =
                    std::vector<float>(static_cast<size_t>(frames), pin.index == roles.threshold ? threshold : low);
        scenarios.push_back(std::move(scenario));
        // The reference points into `scenarios`, so each caller fills it in before its next call
        // to add, which may reallocate.
        return scenarios.back();
    }

    void risingCrossing(int32_t pin, int32_t set) {
        const std::string rise = " (" + volts(low) + " to " + volts(high) + ")";
        if (pin == set) {
            Scenario& s = add("rise-" + keyPart(name(pin)), "Rising crossing on " + name(pin), 16,
                              name(pin) + " rises across the threshold" + rise + " at " + at(4) +
                                  " and falls back at " + at(10));
            s.inputs[pin] = samplesOf(16, low, {{4, 10, high}});
            return;
        }
        Scenario& s = add("rise-" + keyPart(name(pin)), "Rising crossing on " + name(pin), 16,
                          name(set) + " rises across the threshold at " + at(2) + ", then " + name(pin) + " at " +
                              at(8) + rise);
        // A trigger other than set is driven after set has crossed, so its effect on a set state
        // shows.
        s.inputs[set] = samplesOf(16, low, {{2, 4, high}});
        s.inputs[pin] = samplesOf(16, low, {{8, 12, high}});
    }

    void atThreshold(int32_t set) {
        // `below` is the largest float under the threshold. At 0.25 both it and the threshold
        // caption as "2.5 V" in volts, so the notes give each exactly.
        const float below = std::nextafter(threshold, -std::numeric_limits<float>::infinity());
        Scenario& s = add("at-threshold", "A sample exactly at the threshold", 16,
                          name(set) + " steps to " + exactSample(below) + ", just below the threshold, at " + at(3) +
                              ", and to exactly " + exactSample(threshold) + " at " + at(9));
        s.inputs[set] = samplesOf(16, low, {{3, 6, below}, {9, 12, threshold}});
        s.notes = {{set, 3, exactSample(below)}, {set, 9, exactSample(threshold)}};
    }

    void holding(int32_t set, int32_t reset) {
        // With threshold 0.25 and high 0.5 this is max(0.3125, 0.4) = 0.4, which stays above the
        // threshold.
        const float dip = std::max(threshold + (high - threshold) / 4, high - 0.1f);
        std::string stimulus = name(set) + " crosses at " + at(2) + ", dips to " + volts(dip) +
                               " without going below the threshold, and crosses again at " + at(7);
        if (reset >= 0) stimulus += "; " + name(reset) + " crosses at " + at(12);
        Scenario& s = add("hold", "Holding between crossings", 16, stimulus);
        // The overlapping spans leave sample 2 high, 3 at the dip, 4 high, 5 and 6 low, and 7 and
        // 8 high.
        s.inputs[set] = samplesOf(16, low, {{2, 5, high}, {3, 4, dip}, {7, 9, high}});
        if (reset >= 0) s.inputs[reset] = samplesOf(16, low, {{12, 14, high}});
    }

    void sameSample(int32_t set, int32_t reset) {
        Scenario& s = add("same-sample", "Set and reset on the same sample", 16,
                          name(set) + " and " + name(reset) + " cross together at samples 4 and 12, " + name(set) +
                              " alone at 8");
        s.inputs[set] = samplesOf(16, low, {{4, 6, high}, {8, 10, high}, {12, 14, high}});
        s.inputs[reset] = samplesOf(16, low, {{4, 6, high}, {12, 14, high}});
        // The probe compares the output at samples 4 and 12, where both inputs cross, with its
        // value at 8, where set crosses alone.
        s.priority = PriorityProbe{{4, 12}, 8, set, reset};
    }

    void movingThreshold(int32_t set, int32_t reset) {
        constexpr int32_t frames = 24;
        const float from = threshold - 0.2f, to = threshold + 0.2f, resetHigh = threshold + 0.3f;
        std::string stimulus = name(roles.threshold) + " ramps from " + volts(from) + " to " + volts(to) + "; " +
                               name(set) + " pulses to " + volts(threshold) + " at samples 2, 8, 14 and 20";
        if (reset >= 0) stimulus += ", " + name(reset) + " to " + volts(resetHigh) + " at 5, 11 and 17";
        Scenario& s = add("moving-threshold", "Moving threshold", frames, stimulus);
        std::vector<float>& ramp = s.inputs[roles.threshold];
        for (int32_t i = 0; i < frames; ++i)
            ramp[static_cast<size_t>(i)] = from + (to - from) * static_cast<float>(i) / (frames - 1);
        s.inputs[set] = samplesOf(frames, low, {{2, 4, threshold}, {8, 10, threshold}, {14, 16, threshold}, {20, 22, threshold}});
        if (reset >= 0) s.inputs[reset] = samplesOf(frames, low, {{5, 7, resetHigh}, {11, 13, resetHigh}, {17, 19, resetHigh}});
    }

    void notANumber(int32_t set, int32_t reset) {
        std::string stimulus = name(set) + " is NaN at " + at(4) + " and " + volts(high) + " from sample 5";
        // The stimulus is passed empty and set at the end, as the branches below still extend it.
        Scenario& s = add("nan", "NaN on an input", 16, "");
        s.inputs[set] = samplesOf(16, low, {{4, 5, kNaN}, {5, 8, high}});
        if (roles.threshold >= 0) {
            // Only sample 11 of the threshold input turns NaN; the rest stays at the threshold
            // that add wrote.
            s.inputs[roles.threshold][11] = kNaN;
            if (reset >= 0) {
                s.inputs[reset] = samplesOf(16, low, {{11, 14, high}});
                stimulus += "; " + name(roles.threshold) + " is NaN at " + at(11) + ", where " + name(reset) + " rises";
            } else {
                stimulus += "; " + name(roles.threshold) + " is NaN at " + at(11);
            }
        } else if (reset >= 0) {
            s.inputs[reset] = samplesOf(16, low, {{10, 11, kNaN}, {11, 14, high}});
            stimulus += "; " + name(reset) + " is NaN at " + at(10) + " and " + volts(high) + " from sample 11";
        }
        s.stimulus = stimulus;
    }

    const ModuleInfo& module;
    const PinRoles& roles;
    const float threshold, low, high;
    std::vector<Scenario> scenarios;
};

// Builds one clause per output: its first sample, then each change as an arrow with its value and
// frame. An output with no change reads "stays at".
std::string outcomeOf(const ModuleInfo& module, const Scenario& scenario, const Observed& observed) {
    std::string outcome;
    const PinInfo* firstOutput = nullptr;
    for (const PinInfo& pin : module.pins) {
        if (!pin.isOutput()) continue;
        if (!firstOutput) firstOutput = &pin;
        const std::vector<float>& samples = observed.samples[static_cast<size_t>(pin.index)];
        std::string line = pin.name + " " + volts(samples.front());
        bool changed = false;
        for (const OutputChange& change : observed.changes) {
            if (change.pin != pin.index) continue;
            line += " \xE2\x86\x92 " + volts(change.value) + " at " + std::to_string(change.frame);
            changed = true;
        }
        if (!changed) line = pin.name + " stays at " + volts(samples.front());
        outcome += (outcome.empty() ? "" : "; ") + line;
    }
    if (!firstOutput) return "the module describes no output";
    if (scenario.priority) {
        const PriorityProbe& p = *scenario.priority;
        const std::vector<float>& out = observed.samples[static_cast<size_t>(firstOutput->index)];
        // `rest` is the first output's sample just before the first joint crossing, at 3 in the
        // same-sample scenario. If set alone leaves the output there, no priority can be read.
        // Otherwise the inputs that match `set` at both joint crossings win, and matching `rest`
        // at both means reset wins.
        const float rest = out[static_cast<size_t>(p.together[0] - 1)];
        const float set = out[static_cast<size_t>(p.setAlone)];
        const float first = out[static_cast<size_t>(p.together[0])], second = out[static_cast<size_t>(p.together[1])];
        const std::string& setName = module.pins[static_cast<size_t>(p.setPin)].name;
        const std::string& resetName = module.pins[static_cast<size_t>(p.resetPin)].name;
        if (sameBits(set, rest))
            outcome += " (" + setName + " alone changes nothing, so no priority shows)";
        else if (sameBits(first, set) && sameBits(second, set))
            outcome += " \xE2\x80\x94 " + setName + " wins";
        else if (sameBits(first, rest) && sameBits(second, rest))
            outcome += " \xE2\x80\x94 " + resetName + " wins";
        else
            outcome += " \xE2\x80\x94 neither input wins both times";
    }
    return outcome;
}

}  // namespace

PinRoles rolesOf(const ModuleInfo& module) {
    PinRoles roles;
    for (const PinInfo& pin : module.pins) {
        if (pin.isOutput()) {
            roles.outputs.push_back(pin.index);
            continue;
        }
        const std::string name = upper(pin.name);
        // Only the first input whose name contains THRESH becomes the threshold; any later one is
        // a trigger.
        if (roles.threshold < 0 && name.find("THRESH") != std::string::npos) {
            roles.threshold = pin.index;
            continue;
        }
        roles.triggers.push_back(pin.index);
        // RESET is checked first because any name containing "RESET" also contains "SET".
        if (name.find("RESET") != std::string::npos) {
            if (roles.reset < 0) roles.reset = pin.index;
        } else if (name.find("SET") != std::string::npos && roles.set < 0) {
            roles.set = pin.index;
        }
    }
    // Without such names the first two triggers stand for set and reset.
    for (int32_t pin : roles.triggers) {
        // With inputs named A, B and C and none of those words, A becomes set and B reset.
        if (roles.set < 0 && pin != roles.reset) roles.set = pin;
        else if (roles.reset < 0 && pin != roles.set) roles.reset = pin;
    }
    return roles;
}

Threshold findThreshold(const Library& library, const ModuleInfo& module, const PinRoles& roles) {
    if (roles.threshold >= 0) {
        const PinInfo& pin = module.pins[static_cast<size_t>(roles.threshold)];
        bool ok = false;
        const float value = defaultTextToSample(pin.hasDefault ? pin.defaultText.c_str() : nullptr, &ok);
        // A missing, unreadable or non-finite default falls back to kFallbackThreshold, still
        // marked as coming from the pin.
        return {Threshold::Source::Pin, ok && std::isfinite(value) ? value : kFallbackThreshold};
    }
    for (int32_t pin : roles.triggers) {
        // A rise from -10 V to level at the third sample: does any output change there?
        auto switches = [&](float level) {
            // -1.0 captions as -10 V in volts. Comparing the second and third samples of each
            // output shows whether the step alone made a change.
            const Observed observed = runSamples(library, module, {{pin, {-1.0f, -1.0f, level}}}, 3);
            for (int32_t out : roles.outputs) {
                const std::vector<float>& samples = observed.samples[static_cast<size_t>(out)];
                if (!sameBits(samples[1], samples[2])) return true;
            }
            return false;
        };
        // A trigger that 10 V cannot switch is skipped, and the next trigger is tried.
        if (!switches(1.0f)) continue;
        int64_t below = orderKey(-1.0f), reaches = orderKey(1.0f);
        // `below` never switches and `reaches` always does. The search halves the float keys
        // between them, about 2.1 billion of them, in 31 runs, and ends with `reaches` as the
        // lowest float found to switch.
        while (reaches - below > 1) {
            const int64_t middle = below + (reaches - below) / 2;
            (switches(fromOrderKey(middle)) ? reaches : below) = middle;
        }
        return {Threshold::Source::Probed, fromOrderKey(reaches)};
    }
    // Reached when no trigger switches an output at 10 V, or when there are no triggers.
    return {Threshold::Source::NotFound, kFallbackThreshold};
}

std::vector<Scenario> standardScenarios(const ModuleInfo& module, const PinRoles& roles, const Threshold& threshold) {
    return ScenarioBuilder(module, roles, threshold.value).build();
}

ScenarioRun runScenario(const Library& library, const ModuleInfo& module, const Scenario& scenario) {
    Observed observed = runSamples(library, module, scenario.inputs, scenario.frames);
    std::string outcome = outcomeOf(module, scenario, observed);
    return {scenario, std::move(observed.samples), std::move(observed.changes), std::move(outcome)};
}

ModuleGuide guideFor(const Library& library, const std::string& file) {
    // The roles, threshold and runs are filled in below, each after the one it depends on.
    ModuleGuide guide{file, describeModule(library), {}, {}, {}};
    guide.roles = rolesOf(guide.module);
    guide.threshold = findThreshold(library, guide.module, guide.roles);
    for (const Scenario& scenario : standardScenarios(guide.module, guide.roles, guide.threshold))
        guide.runs.push_back(runScenario(library, guide.module, scenario));
    return guide;
}

std::string volts(float sample) {
    if (std::isnan(sample)) return "NaN";
    if (std::isinf(sample)) return sample > 0 ? "+inf" : "-inf";
    char text[32];
    // A sample is shown at ten times its value with four significant digits, so 0.25 gives "2.5 V"
    // and 1/3 gives "3.333 V".
    std::snprintf(text, sizeof text, "%.4g V", static_cast<double>(sample) * 10.0);
    return text;
}

std::string exactSample(float sample) {
    char text[32];
    // std::to_chars writes the shortest text that reads back to the same float, so the notes can
    // tell apart neighbours that volts shows alike.
    const auto result = std::to_chars(text, text + sizeof text, sample);
    return std::string(text, result.ptr);
}

}  // namespace plughost::guide
