// Set/reset flip-flop with a per-sample threshold input, the output OUT and its
// complement negOUT; the priority of same-sample crossings is fixed per deliverable.
#pragma once

#include "latch_module.h"

namespace latch {

// Deliverable also provides `static constexpr LatchPriority priority`.
template <class Deliverable>
class ComplementaryLatch final : public LatchModule<ComplementaryLatch<Deliverable>, Deliverable> {
    friend class LatchModule<ComplementaryLatch, Deliverable>;

public:
    using LatchModule<ComplementaryLatch, Deliverable>::LatchModule;

    static constexpr LatchPriority kPriority = Deliverable::priority;

private:
    float* setBuffer = nullptr;
    float* resetBuffer = nullptr;
    float* outBuffer = nullptr;
    float outLevel = 0.0f;
    float negOutLevel = 0.0f;
    float* thresholdBuffer = nullptr;
    float previousSet = 0.0f;
    float previousReset = 0.0f;
    float* negOutBuffer = nullptr;

    // After the members it names: a static member's initializer sees only what is declared above it.
    static constexpr PinRow<ComplementaryLatch> kPins[] = {
        // name       direction  datatype  default  extra            variable
        {"upSET",     kInput,    kAudio,   "0",     nullptr,         &ComplementaryLatch::setBuffer},
        {"upRESET",   kInput,    kAudio,   "0",     nullptr,         &ComplementaryLatch::resetBuffer},
        {"OUT",       kOutput,   kAudio,   nullptr, nullptr,         &ComplementaryLatch::outBuffer},
        {"Threshold", kInput,    kAudio,   "3.33",  "12,-12,12,-12", &ComplementaryLatch::thresholdBuffer},
        {"negOUT",    kOutput,   kAudio,   nullptr, nullptr,         &ComplementaryLatch::negOutBuffer},
    };
};

}  // namespace latch
