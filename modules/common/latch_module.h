// What every flip-flop module class shares: construction, its texts, the
// output-state report, the steps of open, the pin descriptions, and the
// processing routine's guard and carried state. A class gives only what
// differs: its fields (in its own order), its pin table, and from that where
// its threshold comes from and how many outputs it writes.
//
// Module (the class deriving from LatchModule<Module, Deliverable>) provides:
//   kPins        its PinRow table, one row per pin at the LatchPin positions;
//                a row at kThresholdPin means a per-sample threshold pin,
//                a row at kNegOutPin a complementary output
//   kPriority    which input wins same-sample crossings
//   kThreshold and a `threshold` field, when it has no threshold pin
//   previousSet, previousReset, outLevel (and negOutLevel when complementary)
// Deliverable provides `static constexpr ModuleTexts texts`.
#pragma once

#include <iterator>
#include <limits>

#include "latch_kernel.h"
#include "latch_rules.h"
#include "pin_rows.h"
#include "sem/module_base.h"

namespace latch {

template <class Module, class Deliverable>
class LatchModule : public sem::ModuleBase {
public:
    LatchModule(sem::HostCallback hostCallback, void* hostHandle) : ModuleBase(hostCallback, hostHandle) {}

    static void fillModuleProperties(sem::ModuleProperties* properties) { fillTexts(Deliverable::texts, properties); }

    void onPinStateChanged(sem::Pin*) override {
        sem::Pin* const set = builtPin(kSetPin);
        sem::Pin* const reset = builtPin(kResetPin);
        sem::PinState state;
        if constexpr (hasThresholdPin())
            state = outputPinState(stateOf(set), stateOf(reset), {set, reset, builtPin(kThresholdPin)});
        else
            state = outputPinState(stateOf(set), stateOf(reset), {set, reset});
        if constexpr (complementary())
            reportOutputState(*this, state, {kOutPin, kNegOutPin});
        else
            reportOutputState(*this, state, {kOutPin});
    }

    void open() override {
        ModuleBase::open();
        Module& self = module();
        self.previousSet = startThreshold() + 0.1f;  // the first step cannot be a set crossing
        self.previousReset = kNoEdgeBefore;          // nor a reset crossing of an input already high
        self.outLevel = kLow;
        if constexpr (complementary()) self.negOutLevel = kHigh;
        setProcessRoutine({&processSamples, 0, 0, 0});
    }

    bool getPinProperties(int32_t index, sem::PinProperties* properties) override {
        return describePin(Module::kPins, module(), index, properties);
    }

    static void SEM_CDECL processSamples(void* object, int32_t bufferOffset, int32_t sampleFrames) {
        if (!object || sampleFrames <= 0 || bufferOffset < 0) return;
        Module& self = static_cast<LatchModule*>(static_cast<sem::ModuleBase*>(object))->module();
        // A host that never bound a pin's buffer gets its block skipped rather than followed.
        for (const PinRow<Module>& row : Module::kPins)
            if (!(self.*row.variable)) return;
        const auto at = [&self, bufferOffset](LatchPin pin) { return self.*Module::kPins[pin].variable + bufferOffset; };

        LatchCarry carry{self.previousSet, self.previousReset, self.outLevel};
        if constexpr (complementary())
            runVariableThreshold<Module::kPriority, true>(at(kSetPin), at(kResetPin), at(kThresholdPin), at(kOutPin),
                                                          at(kNegOutPin), sampleFrames, carry);
        else if constexpr (hasThresholdPin())
            runVariableThreshold<Module::kPriority, false>(at(kSetPin), at(kResetPin), at(kThresholdPin), at(kOutPin),
                                                           nullptr, sampleFrames, carry);
        else
            runFixedThreshold<Module::kPriority>(at(kSetPin), at(kResetPin), self.threshold, at(kOutPin), sampleFrames,
                                                 carry);
        self.previousSet = carry.previousSet;
        self.previousReset = carry.previousReset;
        self.outLevel = carry.outLevel;
        if constexpr (complementary()) self.negOutLevel = kHigh - carry.outLevel;
    }

private:
    static constexpr float kNoEdgeBefore = std::numeric_limits<float>::infinity();

    static constexpr bool hasPin(LatchPin pin) { return std::size(Module::kPins) > static_cast<size_t>(pin); }
    static constexpr bool hasThresholdPin() { return hasPin(kThresholdPin); }
    static constexpr bool complementary() { return hasPin(kNegOutPin); }

    Module& module() { return static_cast<Module&>(*this); }

    // The threshold open measures the first set sample against: element 0 of
    // the threshold buffer whatever offset the first block has, or the fixed
    // one, which open also stores. Without a threshold buffer the first step
    // still cannot be a set crossing.
    float startThreshold() {
        Module& self = module();
        if constexpr (hasThresholdPin()) {
            const float* threshold = self.*Module::kPins[kThresholdPin].variable;
            return threshold ? threshold[0] : kNoEdgeBefore;
        } else {
            self.threshold = Module::kThreshold;
            return self.threshold;
        }
    }
};

}  // namespace latch
