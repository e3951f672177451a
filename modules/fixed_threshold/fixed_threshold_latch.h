// Set/reset flip-flop with a threshold fixed at 0.333 (3.33 V) and one output.
#pragma once

#include "latch_module.h"

namespace latch {

template <class Deliverable>
class FixedThresholdLatch final : public LatchModule<FixedThresholdLatch<Deliverable>, Deliverable> {
    friend class LatchModule<FixedThresholdLatch, Deliverable>;

public:
    using LatchModule<FixedThresholdLatch, Deliverable>::LatchModule;

    static constexpr float kThreshold = 0.333f;
    static constexpr LatchPriority kPriority = LatchPriority::ResetWins;

private:
    float* setBuffer = nullptr;
    float* resetBuffer = nullptr;
    float* outBuffer = nullptr;
    float previousSet = 0.0f;
    float previousReset = 0.0f;
    float threshold = 0.0f;
    float outLevel = 0.0f;

    // After the members it names: a static member's initializer sees only what is declared above it.
    static constexpr PinRow<FixedThresholdLatch> kPins[] = {
        // name       direction  datatype  default  extra    variable
        {"upSET",     kInput,    kAudio,   "0",     nullptr, &FixedThresholdLatch::setBuffer},
        {"upRESET",   kInput,    kAudio,   "0",     nullptr, &FixedThresholdLatch::resetBuffer},
        {"OUT",       kOutput,   kAudio,   nullptr, nullptr, &FixedThresholdLatch::outBuffer},
    };
};

}  // namespace latch
