/*
 * Implements the built-in generators as private SignalSource subclasses, each handed out by a
 * factory at the end of the file. Every render computes each sample from its absolute frame number
 * (first + i) and keeps no state between calls, so any split of a run into blocks gives the same
 * samples. Square and sine both find their place in the cycle through cycleFrames. Noise passes
 * its frames to the kernel chosen once at load. describe() writes a source's settings back as text
 * through formatFloat and formatDouble.
 */
#include "sources/generators.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "sources/noise.h"
#include "sources/text_values.h"

namespace plughost::sources {
namespace {

class ConstantSource final : public SignalSource {
public:
    explicit ConstantSource(float value) : value_(value) {}
    // std::max(n, 0) keeps a negative count from giving a backwards fill range, so zero or a
    // negative n writes nothing.
    void render(int64_t, float* out, int32_t n) override { std::fill(out, out + std::max(n, 0), value_); }
    std::string describe() const override { return "constant " + formatFloat(value_); }
    // Among the sources in this file, only this one overrides constant().
    bool constant() const override { return true; }

private:
    float value_;
};

class StepSource final : public SignalSource {
public:
    StepSource(int64_t at, float from, float to) : at_(at), from_(from), to_(to) {}
    void render(int64_t first, float* out, int32_t n) override {
        // Frames before at_ take from_, and frame at_ onward takes to_. For example, at=100,
        // first=98 and n=4 give from, from, to, to.
        for (int32_t i = 0; i < n; ++i) out[i] = first + i < at_ ? from_ : to_;
    }
    std::string describe() const override {
        return "step at=" + std::to_string(at_) + " from=" + formatFloat(from_) + " to=" + formatFloat(to_);
    }

private:
    int64_t at_;
    float from_, to_;
};

class PulseSource final : public SignalSource {
public:
    PulseSource(int64_t period, int64_t width, float high, float low, int64_t delay)
        : period_(period), width_(width), high_(high), low_(low), delay_(delay) {}
    // One 64-bit modulo a call, not one a sample: from the place in the
    // period the call starts at, runs of high and low are filled whole.
    void render(int64_t first, float* out, int32_t n) override {
        // before is the number of this call's frames that fall ahead of the delay, clamped to
        // 0..n. For example, delay 10, first 4 and n 8 give 6 low samples. A start past the delay
        // makes the difference negative, which clamps to 0.
        const auto before = static_cast<int32_t>(std::clamp<int64_t>(delay_ - first, 0, std::max(n, 0)));
        std::fill(out, out + before, low_);
        if (before >= n) return;
        // Here first + before >= delay_, so place is in [0, period_). The parser guarantees
        // period_ >= 1, so the modulo never divides by zero.
        int64_t place = (first + before - delay_) % period_;
        for (int32_t i = before; i < n;) {
            const bool high = place < width_;
            // A run goes to the end of the high part or of the period. For example, period 10,
            // width 3 and place 1 give a high run of 2, then a low run of 7 from place 3, and
            // place 10 wraps to 0. With width 0, every run is low.
            const auto run = static_cast<int32_t>(std::min<int64_t>(n - i, (high ? width_ : period_) - place));
            std::fill(out + i, out + i + run, high ? high_ : low_);
            i += run;
            place += run;
            // A run never crosses the period's end, so place reaches period_ exactly and cannot
            // overshoot.
            if (place == period_) place = 0;
        }
    }
    std::string describe() const override {
        std::string text = "pulse period=" + std::to_string(period_) + " width=" + std::to_string(width_) +
                           " high=" + formatFloat(high_) + " low=" + formatFloat(low_);
        if (delay_ != 0) text += " delay=" + std::to_string(delay_);
        return text;
    }

private:
    int64_t period_, width_;
    float high_, low_;
    int64_t delay_;
};

// Position inside the cycle in frames, 0 <= r < sampleRate. fmod is exact, so
// cycles that are a whole number of frames put their edges on exact frames.
double cycleFrames(int64_t frame, double freq, double sampleRate) {
    // r divided by sampleRate is the fraction of the cycle. For example, 1000 Hz at 48000 and
    // frame 50 give 50000 mod 48000 = 2000, which is 1/24 of a cycle.
    double r = std::fmod(static_cast<double>(frame) * freq, sampleRate);
    // fmod keeps the sign of the dividend, so negative frames are brought back into [0,
    // sampleRate).
    if (r < 0) r += sampleRate;
    return r;
}

class SquareSource final : public SignalSource {
public:
    SquareSource(double freq, double sampleRate, float high, float low, double duty)
        : freq_(freq), rate_(sampleRate), high_(high), low_(low), duty_(duty) {}
    void render(int64_t first, float* out, int32_t n) override {
        // This is in the same units as cycleFrames. Duty 0.25 at 48000 gives high while r < 12000.
        // Duty 0 is never high, and duty 1 is always high because r < rate.
        const double highFrames = duty_ * rate_;
        for (int32_t i = 0; i < n; ++i) out[i] = cycleFrames(first + i, freq_, rate_) < highFrames ? high_ : low_;
    }
    std::string describe() const override {
        return "square freq=" + formatDouble(freq_) + " high=" + formatFloat(high_) + " low=" + formatFloat(low_) +
               " duty=" + formatDouble(duty_);
    }

private:
    double freq_, rate_;
    float high_, low_;
    double duty_;
};

constexpr double kPi = 3.14159265358979323846;

class SineSource final : public SignalSource {
public:
    SineSource(double freq, double sampleRate, double amp, double offset, double phaseDegrees)
        : freq_(freq), rate_(sampleRate), amp_(amp), offset_(offset), phase_(phaseDegrees) {}
    void render(int64_t first, float* out, int32_t n) override {
        const double phase = phase_ * kPi / 180.0;
        for (int32_t i = 0; i < n; ++i) {
            // Taking the angle from the cycle fraction keeps the argument of sin within one turn
            // plus the phase, however large the frame number.
            const double angle = 2.0 * kPi * (cycleFrames(first + i, freq_, rate_) / rate_) + phase;
            out[i] = static_cast<float>(offset_ + amp_ * std::sin(angle));
        }
    }
    std::string describe() const override {
        return "sine freq=" + formatDouble(freq_) + " amp=" + formatDouble(amp_) + " offset=" + formatDouble(offset_) +
               " phase=" + formatDouble(phase_);
    }

private:
    double freq_, rate_, amp_, offset_, phase_;
};

class RampSource final : public SignalSource {
public:
    RampSource(float from, float to, int64_t frames) : from_(from), to_(to), frames_(frames) {}
    void render(int64_t first, float* out, int32_t n) override {
        // frames_ >= 1 is guaranteed by the parser. With one frame, last is 0 and every frame gets
        // to_.
        const int64_t last = frames_ - 1;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t frame = first + i;
            // Frames at or before 0, including negative ones, get from_. Interior frames
            // interpolate in double. For example, from 0 to 1 over 5 frames gives last 4, and
            // frame 2 gives 0.5.
            if (frame >= last)
                out[i] = to_;  // exact endpoint, and also the whole ramp when it is one frame long
            else if (frame <= 0)
                out[i] = from_;
            else
                out[i] = static_cast<float>(static_cast<double>(from_) + (static_cast<double>(to_) - from_) *
                                                                             (static_cast<double>(frame) / last));
        }
    }
    std::string describe() const override {
        return "ramp from=" + formatFloat(from_) + " to=" + formatFloat(to_) + " frames=" + std::to_string(frames_);
    }

private:
    float from_, to_;
    int64_t frames_;
};

// splitmix64 indexed by frame (sources/noise.h), by the widest kernel this
// processor runs, chosen once for every noise source. The range is worked
// out per call: a source stays as small as its settings.
const noise::RenderKernel renderNoise = noise::renderer(noise::fastest());

class NoiseSource final : public SignalSource {
public:
    NoiseSource(uint64_t seed, float min, float max) : seed_(seed), min_(min), max_(max) {}
    void render(int64_t first, float* out, int32_t n) override {
        // counterAt places the counter directly at frame `first`, so block boundaries do not
        // change the samples. The Range is rebuilt on each call instead of being stored.
        renderNoise(noise::counterAt(seed_, first), noise::rangeOf(min_, max_), out, n);
    }
    std::string describe() const override {
        return "noise seed=" + std::to_string(seed_) + " min=" + formatFloat(min_) + " max=" + formatFloat(max_);
    }

private:
    uint64_t seed_;
    float min_, max_;
};

}  // namespace

// The factories only construct the sources. The argument checks happen in the source-text parser
// before these are called.
std::unique_ptr<SignalSource> constantSource(float value) { return std::make_unique<ConstantSource>(value); }
std::unique_ptr<SignalSource> stepSource(int64_t at, float from, float to) {
    return std::make_unique<StepSource>(at, from, to);
}
std::unique_ptr<SignalSource> pulseSource(int64_t period, int64_t width, float high, float low, int64_t delay) {
    return std::make_unique<PulseSource>(period, width, high, low, delay);
}
std::unique_ptr<SignalSource> squareSource(double freq, double sampleRate, float high, float low, double duty) {
    return std::make_unique<SquareSource>(freq, sampleRate, high, low, duty);
}
std::unique_ptr<SignalSource> sineSource(double freq, double sampleRate, double amp, double offset, double phaseDegrees) {
    return std::make_unique<SineSource>(freq, sampleRate, amp, offset, phaseDegrees);
}
std::unique_ptr<SignalSource> rampSource(float from, float to, int64_t frames) {
    return std::make_unique<RampSource>(from, to, frames);
}
std::unique_ptr<SignalSource> noiseSource(uint64_t seed, float min, float max) {
    return std::make_unique<NoiseSource>(seed, min, max);
}

}  // namespace plughost::sources
