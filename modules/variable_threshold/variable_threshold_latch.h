// Set/reset flip-flop with a per-sample threshold pin and one output; how the
// threshold pin is described to the host is fixed per deliverable.
#pragma once

#include "latch_module.h"

namespace latch {

// How a deliverable describes its Threshold pin; the module reads it alike in all.
struct ThresholdPin {
    int32_t direction;
    const char* defaultValue;
    const char* extraText;  // null: not written
};

// Deliverable also provides `static constexpr ThresholdPin thresholdPin`.
template <class Deliverable>
class VariableThresholdLatch final : public LatchModule<VariableThresholdLatch<Deliverable>, Deliverable> {
    friend class LatchModule<VariableThresholdLatch, Deliverable>;

public:
    using LatchModule<VariableThresholdLatch, Deliverable>::LatchModule;

    static constexpr LatchPriority kPriority = LatchPriority::ResetWins;

private:
    static constexpr ThresholdPin kThresholdRow = Deliverable::thresholdPin;

    float* setBuffer = nullptr;
    float* resetBuffer = nullptr;
    float* outBuffer = nullptr;
    float outLevel = 0.0f;
    float* thresholdBuffer = nullptr;
    float previousSet = 0.0f;
    float previousReset = 0.0f;

    // After the members it names: a static member's initializer sees only what is declared above it.
    static constexpr PinRow<VariableThresholdLatch> kPins[] = {
        // name       direction                datatype  default                     extra                    variable
        {"upSET",     kInput,                  kAudio,   "0",                        nullptr,                 &VariableThresholdLatch::setBuffer},
        {"upRESET",   kInput,                  kAudio,   "0",                        nullptr,                 &VariableThresholdLatch::resetBuffer},
        {"OUT",       kOutput,                 kAudio,   nullptr,                    nullptr,                 &VariableThresholdLatch::outBuffer},
        {"Threshold", kThresholdRow.direction, kAudio,   kThresholdRow.defaultValue, kThresholdRow.extraText, &VariableThresholdLatch::thresholdBuffer},
    };
};

}  // namespace latch
