// The guide's standard scenarios: what each input of a module is for, judged
// from its pin descriptions; the level it switches at; a short run of samples
// for each behaviour worth seeing, driven through the real module by our host;
// and one line saying what the outputs did.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "describe/describe.h"
#include "run/session.h"

namespace plughost::guide {

// What each pin is for, from its name and direction: inputs named like
// "SET", "RESET" and "Threshold" (any case), other inputs, and outputs.
struct PinRoles {
    std::vector<int32_t> triggers;  // inputs other than the threshold, in pin order
    int32_t set = -1;               // the trigger that sets; else the first trigger
    int32_t reset = -1;             // the trigger that resets; else the second trigger
    int32_t threshold = -1;         // an input read as the switching level
    std::vector<int32_t> outputs;
};
PinRoles rolesOf(const ModuleInfo& module);

struct Threshold {
    enum class Source { Pin, Probed, NotFound };
    Source source;
    float value;  // the level the scenarios are built around
};

// From the threshold pin's default text, or, without such a pin, the lowest
// sample a rising step on a trigger input must reach to change an output,
// found by bisection between -10 V and 10 V on the module itself.
Threshold findThreshold(const Library& library, const ModuleInfo& module, const PinRoles& roles);

// Two samples where the set and reset inputs cross together, the first while
// the outputs rest, the second after the set input crossed alone.
struct PriorityProbe {
    int32_t together[2];
    int32_t setAlone;
    int32_t setPin, resetPin;
};

// A value written beside an input's trace where the level alone does not tell it.
struct Note {
    int32_t pin;
    int32_t sample;
    std::string text;
};

struct Scenario {
    std::string key;       // unique within a module, e.g. "rise-upSET"
    std::string title;     // e.g. "Rising crossing on upSET"
    std::string stimulus;  // what the inputs do
    int32_t frames;
    std::map<int32_t, std::vector<float>> inputs;  // every input pin's samples
    std::optional<PriorityProbe> priority;
    std::vector<Note> notes;
};

// Every scenario that applies: a rising crossing on each trigger input, a
// sample exactly at the threshold, holding between crossings, set and reset on
// the same sample, a moving threshold (with a threshold pin) and a NaN.
std::vector<Scenario> standardScenarios(const ModuleInfo& module, const PinRoles& roles, const Threshold& threshold);

struct ScenarioRun {
    Scenario scenario;
    std::vector<std::vector<float>> samples;  // every pin in pin order: inputs as sent, outputs as written
    std::vector<OutputChange> changes;
    std::string outcome;  // what the outputs did, and which input won where two crossed together
};
ScenarioRun runScenario(const Library& library, const ModuleInfo& module, const Scenario& scenario);

struct ModuleGuide {
    std::string file;  // as the user names it, e.g. "Ombrel Latch.sem"
    ModuleInfo module;
    PinRoles roles;
    Threshold threshold;
    std::vector<ScenarioRun> runs;
};
ModuleGuide guideFor(const Library& library, const std::string& file);

// A level in volts for captions, e.g. "3.33 V"; a sample exactly, e.g. "0.333".
std::string volts(float sample);
std::string exactSample(float sample);

}  // namespace plughost::guide
