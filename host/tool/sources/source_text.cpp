// Source texts: numbers, generator texts with their parameters, and file
// names, each turned into a SignalSource.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>
#include <vector>

#include "sources/file_readers.h"
#include "sources/generators.h"
#include "sources/sources.h"
#include "sources/text_values.h"

namespace plughost {

SignalSource::~SignalSource() = default;

namespace {

// Forwards every call to a shared source, so several owners of separate unique_ptrs can read one
// source. The source lives until the last wrapper is destroyed. All wrappers share whatever the
// source itself holds.
class ReadThrough final : public SignalSource {
public:
    explicit ReadThrough(std::shared_ptr<SignalSource> source) : source(std::move(source)) {}
    void render(int64_t firstFrame, float* out, int32_t n) override { source->render(firstFrame, out, n); }
    std::string describe() const override { return source->describe(); }
    std::optional<int64_t> frames() const override { return source->frames(); }
    std::optional<double> sampleRate() const override { return source->sampleRate(); }
    bool constant() const override { return source->constant(); }

private:
    std::shared_ptr<SignalSource> source;
};

}  // namespace

std::unique_ptr<SignalSource> readThrough(std::shared_ptr<SignalSource> source) {
    return std::make_unique<ReadThrough>(std::move(source));
}

namespace sources {
namespace {

// Splits a generator body of the form "key=value, key=value" into checked pairs. Its accessors
// then parse one key each, with range checks. Errors go through fail with the whole source text.
// The accessors rely on fail not returning, since code after a fail would otherwise fall through a
// switch or off the end of a function.
class Params {
public:
    Params(const std::string& text, std::string generator, std::string_view body,
           std::vector<std::string> allowed)
        : text_(text), generator_(std::move(generator)), allowed_(std::move(allowed)) {
        // A blank body means no parameters. Without this return, the loop would find one empty
        // item and report a stray comma.
        if (trim(body).empty()) return;
        size_t start = 0;
        // Using <= lets the item after the last comma be read. A trailing comma, as in "a=1,",
        // leaves start at size, which gives an empty item and fails.
        while (start <= body.size()) {
            size_t comma = body.find(',', start);
            // When no comma is left, the item runs to the end of the body, and start becomes size
            // + 1, which ends the loop.
            if (comma == std::string_view::npos) comma = body.size();
            const std::string_view item = trim(body.substr(start, comma - start));
            if (item.empty()) fail(text_, "empty parameter (stray comma?)");
            // The item is split at the first '=', so a value may itself contain '='.
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos)
                fail(text_, "parameter " + ticked(item) + " has no value (write " + std::string(item) + "=VALUE)");
            const std::string key(trim(item.substr(0, eq)));
            const std::string value(trim(item.substr(eq + 1)));
            if (std::find(allowed_.begin(), allowed_.end(), key) == allowed_.end())
                fail(text_, "unknown parameter " + ticked(key) + " for " + generator_ + " (takes " + allowedList() + ")");
            for (const auto& [seen, ignored] : values_)
                if (seen == key) fail(text_, "parameter '" + key + "' given twice");
            if (value.empty()) fail(text_, "parameter '" + key + "' has an empty value");
            values_.emplace_back(key, value);
            start = comma + 1;
        }
    }

    // A whole number of frames, at least `minimum`.
    int64_t frames(const char* key, int64_t minimum, const int64_t* fallback = nullptr) const {
        // A key with a fallback is optional. Without one, find fails on a missing key, so
        // dereferencing the fallback happens only when a fallback exists.
        const std::string* value = find(key, fallback != nullptr);
        if (!value) return *fallback;
        uint64_t parsed = 0;
        // The parse is bounded by INT64_MAX, so the cast to int64_t below cannot overflow.
        switch (parseCount(*value, static_cast<uint64_t>(INT64_MAX), parsed)) {
        case IntParse::Ok: break;
        case IntParse::Negative: fail(text_, std::string(key) + " must not be negative (got " + *value + ")");
        case IntParse::TooLarge: fail(text_, std::string(key) + " is too large (" + *value + ")");
        case IntParse::NotWhole:
            fail(text_, std::string(key) + " must be a whole number of frames (got " + ticked(*value) + ")");
        }
        const auto result = static_cast<int64_t>(parsed);
        if (result < minimum)
            fail(text_, std::string(key) + " must be at least " + std::to_string(minimum) + " (got " + *value + ")");
        return result;
    }

    uint64_t seed(const char* key) const {
        // Dereferencing is safe here because find with optional false fails instead of returning
        // null. A seed has no default.
        const std::string& value = *find(key, false);
        uint64_t parsed = 0;
        // The whole unsigned 64-bit range is accepted, unlike frames, which stops at INT64_MAX.
        switch (parseCount(value, UINT64_MAX, parsed)) {
        case IntParse::Ok: return parsed;
        case IntParse::Negative: fail(text_, std::string(key) + " must not be negative (got " + value + ")");
        case IntParse::TooLarge: fail(text_, std::string(key) + " does not fit in 64 bits (" + value + ")");
        case IntParse::NotWhole: break;
        }
        fail(text_, std::string(key) + " must be a whole number (got " + ticked(value) + ")");
    }

    float sample(const char* key, const float* fallback = nullptr) const {
        const std::string* value = find(key, fallback != nullptr);
        if (!value) return *fallback;
        float parsed = 0;
        // Values use the same parser as plain-number sources, so a parameter accepts whatever a
        // constant source accepts.
        switch (parseSampleText(*value, parsed)) {
        case SampleParse::Ok: return parsed;
        case SampleParse::OutOfRange: fail(text_, std::string(key) + " is out of float range (" + *value + ")");
        case SampleParse::NotNumber: break;
        }
        fail(text_, std::string(key) + " is not a number (got " + ticked(*value) + ")");
    }

    // A plain double; with `volts`, a trailing V divides by 10 as for samples.
    double real(const char* key, double fallback, bool required, bool volts = false) const {
        const std::string* value = find(key, !required);
        if (!value) return fallback;
        std::string_view digits = *value;
        double scale = 1.0;
        // With volts, "5V" parses as 5 and is divided by 10 to give 0.5. Only sine's amp and
        // offset ask for this.
        if (volts && !digits.empty() && (digits.back() == 'V' || digits.back() == 'v')) {
            digits.remove_suffix(1);
            scale = 10.0;
        }
        double parsed = 0;
        if (!parseDouble(digits, parsed)) fail(text_, std::string(key) + " is not a number (got " + ticked(*value) + ")");
        return parsed / scale;
    }

    const std::string& text() const { return text_; }

private:
    // A plain linear search. The constructor rejects duplicate keys, so the first match is the
    // only one.
    const std::string* find(const char* key, bool optional) const {
        for (const auto& [name, value] : values_)
            if (name == key) return &value;
        if (!optional) fail(text_, generator_ + " needs " + key + "= (takes " + allowedList() + ")");
        return nullptr;
    }

    std::string allowedList() const {
        std::string list;
        for (const std::string& name : allowed_) list += (list.empty() ? "" : ", ") + name;
        return list;
    }

    // This holds a reference to the caller's text, so a Params must not outlive the string it was
    // built from.
    const std::string& text_;
    std::string generator_;
    std::vector<std::string> allowed_;
    std::vector<std::pair<std::string, std::string>> values_;
};

void requireRate(const std::string& text, double sampleRate) {
    // !(sampleRate > 0) also rejects NaN, which fails every comparison.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate))
        fail(text, "needs a sample rate above 0 (got " + formatDouble(sampleRate) + ")");
}

double positiveFreq(const Params& params) {
    const double freq = params.real("freq", 0, true);
    // freq is read as required, so a missing freq fails inside real() before this check. The
    // negated test also catches NaN.
    if (!(freq > 0) || !std::isfinite(freq)) fail(params.text(), "freq must be above 0 Hz (got " + formatDouble(freq) + ")");
    return freq;
}

// Used in error messages. It must match the branches of parseGenerator and the list of names in
// parseSource.
const char* const kGenerators = "step, pulse, square, sine, ramp, noise";

// Each branch fixes its allowed keys and defaults. Parameters are read in argument order, and for
// pulse and square the order is fixed by the named locals, which decides which error is reported
// first.
std::unique_ptr<SignalSource> parseGenerator(const std::string& text, const std::string& name, std::string_view body,
                                             double sampleRate) {
    if (name == "step") {
        Params p(text, name, body, {"at", "from", "to"});
        return stepSource(p.frames("at", 0), p.sample("from"), p.sample("to"));
    }
    if (name == "pulse") {
        Params p(text, name, body, {"period", "width", "high", "low", "delay"});
        const float high = 0.5f, low = 0.0f;
        const int64_t noDelay = 0;
        const int64_t period = p.frames("period", 1);
        const int64_t width = p.frames("width", 0);
        // A width equal to the period (always high) or of 0 (always low) is allowed. Only a longer
        // width fails.
        if (width > period)
            fail(text, "width " + std::to_string(width) + " is longer than period " + std::to_string(period));
        return pulseSource(period, width, p.sample("high", &high), p.sample("low", &low),
                                             p.frames("delay", 0, &noDelay));
    }
    if (name == "square") {
        Params p(text, name, body, {"freq", "high", "low", "duty"});
        const float high = 0.5f, low = 0.0f;
        const double freq = positiveFreq(p);
        const double duty = p.real("duty", 0.5, false);
        // The negated range test also rejects a NaN duty.
        if (!(duty >= 0 && duty <= 1)) fail(text, "duty must be between 0 and 1 (got " + formatDouble(duty) + ")");
        // The sample rate is checked after the parameters, so parameter errors are reported first.
        requireRate(text, sampleRate);
        return squareSource(freq, sampleRate, p.sample("high", &high), p.sample("low", &low), duty);
    }
    if (name == "sine") {
        Params p(text, name, body, {"freq", "amp", "offset", "phase"});
        const double freq = positiveFreq(p);
        const double phase = p.real("phase", 0, false);
        if (!std::isfinite(phase)) fail(text, "phase must be a finite number of degrees");
        const double amp = p.real("amp", 0.5, false, true), offset = p.real("offset", 0, false, true);
        // The rendered value's magnitude is at most |offset| + |amp|. Keeping that below
        // kFloatLimit is what the float cast at render needs.
        if (std::fabs(amp) + std::fabs(offset) >= kFloatLimit && std::isfinite(amp) && std::isfinite(offset))
            fail(text, "amp and offset together are out of float range");
        requireRate(text, sampleRate);
        return sineSource(freq, sampleRate, amp, offset, phase);
    }
    if (name == "ramp") {
        Params p(text, name, body, {"from", "to", "frames"});
        // frames must be at least 1, which keeps the ramp's last index at 0 or above.
        return rampSource(p.sample("from"), p.sample("to"), p.frames("frames", 1));
    }
    if (name == "noise") {
        Params p(text, name, body, {"seed", "min", "max"});
        const float defaultMin = -1.0f, defaultMax = 1.0f;
        const uint64_t seed = p.seed("seed");
        const float min = p.sample("min", &defaultMin), max = p.sample("max", &defaultMax);
        if (!std::isfinite(min) || !std::isfinite(max)) fail(text, "min and max must be finite");
        // min equal to max is allowed. It gives a span of 0, so every sample equals min.
        if (min > max) fail(text, "min " + formatFloat(min) + " is above max " + formatFloat(max));
        return noiseSource(seed, min, max);
    }
    // Reached for a name given with a colon that is not a generator, such as "saw:freq=1".
    fail(text, "unknown generator " + ticked(name) + " (known: " + kGenerators + ")");
}
}  // namespace
}  // namespace sources

using namespace sources;

std::unique_ptr<SignalSource> parseSource(const std::string& text, double sampleRate) {
    // File references are tried first, so a text the file check accepts is never read as a number
    // or a generator.
    if (const auto file = sources::fileReference(text)) return sources::openFileSource(text, *file);

    const std::string_view body = trim(text);
    if (body.empty()) fail(text, "empty source (give a number, a generator or a .wav/.csv file)");

    float value = 0;
    switch (parseSampleText(body, value)) {
    case SampleParse::Ok: return sources::constantSource(value);
    case SampleParse::OutOfRange: fail(text, "value is out of float range");
    case SampleParse::NotNumber: break;
    }

    // The name is the text before the first colon, or the whole body if there is none.
    const size_t colon = body.find(':');
    const std::string name(trim(body.substr(0, colon)));
    const std::string_view params = colon == std::string_view::npos ? std::string_view() : body.substr(colon + 1);
    bool known = false;
    // A known name without a colon, such as "sine", still reaches parseGenerator with no
    // parameters. Every generator has a required key, so this gives a "needs key=" message that
    // lists its parameters.
    for (const char* generator : {"step", "pulse", "square", "sine", "ramp", "noise"}) known |= name == generator;
    if (colon == std::string_view::npos && !known)
        fail(text, "not a number, a generator (" + std::string(kGenerators) + ") or a .wav/.csv file");
    return parseGenerator(text, name, params, sampleRate);
}

// Reads text as volts and divides by 10, so "5" gives 0.5. ok may be null. Null text, or either
// failing step, returns 0 with ok left false.
float defaultTextToSample(const char* text, bool* ok) {
    if (ok) *ok = false;
    if (!text) return 0.0f;
    double volts = 0;
    float sample = 0;
    if (!parseDouble(trim(text), volts) || !toFloat(volts / 10.0, sample)) return 0.0f;
    if (ok) *ok = true;
    return sample;
}

}  // namespace plughost
