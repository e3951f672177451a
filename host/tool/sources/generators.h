// The built-in signal generators. Each computes any frame directly, so any
// split of a run into blocks gives the same samples. Arguments are checked by
// the source-text parser before they get here.
#pragma once

#include <cstdint>
#include <memory>

#include "sources/sources.h"

namespace plughost::sources {

std::unique_ptr<SignalSource> constantSource(float value);
// from before frame `at`, to from there on.
std::unique_ptr<SignalSource> stepSource(int64_t at, float from, float to);
// high for the first `width` frames of every `period`, low before `delay` and otherwise.
std::unique_ptr<SignalSource> pulseSource(int64_t period, int64_t width, float high, float low, int64_t delay);
// freq in Hz at sampleRate; high for the first duty part of each cycle.
std::unique_ptr<SignalSource> squareSource(double freq, double sampleRate, float high, float low, double duty);
// offset + amp * sin(2 pi freq t + phase), phase in degrees.
std::unique_ptr<SignalSource> sineSource(double freq, double sampleRate, double amp, double offset, double phaseDegrees);
// from at frame 0 to `to` at frame frames-1 in a straight line, then `to`.
std::unique_ptr<SignalSource> rampSource(float from, float to, int64_t frames);
// Uniform in min..max, the same for a seed on every platform.
std::unique_ptr<SignalSource> noiseSource(uint64_t seed, float min, float max);

}  // namespace plughost::sources
