// Hosts that break the usual order or count, against every module class linked
// in: odd pin counts, events before Open and after a second Open, buffer
// variables never bound, Close straight after makeModule, and many live
// instances at once. Outputs are checked against the reference model, reports
// against the report model, and every buffer's guard words and inputs stay put.
#include <doctest/doctest.h>

#include <algorithm>
#include <string>
#include <memory>
#include <vector>

#include "alloc_counter.h"
#include "complementary/deliverables.h"
#include "deliverables.h"
#include "fixed_threshold/deliverables.h"
#include "harness.h"
#include "plughost/float_bits.h"
#include "plughost/test_kit.h"
#include "subjects.h"
#include "reference_latch.h"
#include "report_model.h"
#include "variable_threshold/deliverables.h"

#if !defined(_WIN32)
#include <malloc.h>
#endif

using namespace testing;
namespace kit = plughost::kit;

namespace {

#define ALL_SUBJECTS OmbrelLatch, KestrineN, PSKestrineN, OmbrelLatch2, Kestrine

constexpr int32_t kFrames = 40;  // past one 32-sample step

// A set edge at 3, a reset edge at 9, a same-sample pair at 20, a set edge at 33.
float setAt(int32_t i) { return (i >= 3 && i < 9) || (i >= 20 && i < 26) || i >= 33 ? 0.6f : 0.1f; }
float resetAt(int32_t i) { return (i >= 9 && i < 14) || (i >= 20 && i < 24) ? 0.6f : 0.2f; }
constexpr float kThresholdValue = 0.333f;

// One guarded buffer per pin; inputs hold the fixture signal, outputs the tag.
class Buffers {
public:
    Buffers() : buffers(5, kit::GuardedBuffer(kFrames)) {
        for (int32_t i = 0; i < kFrames; ++i) {
            buffers[kSet].write(i, bitsOf(setAt(i)));
            buffers[kReset].write(i, bitsOf(resetAt(i)));
            buffers[kThreshold].write(i, bitsOf(kThresholdValue));
        }
    }
    float* at(int32_t pin) { return buffers[pin].samples(); }
    void bindAll(plughost::Instance& instance, int32_t described) {
        for (int32_t pin = 0; pin < described; ++pin) instance.bindBuffer(pin, at(pin));
    }
    // The first word that changed other than the outputs inside [offset, offset + frames); empty when none.
    std::string strayWrite(int32_t offset, int32_t frames) const {
        for (int32_t pin = 0; pin < 5; ++pin) {
            const bool output = pin == kOut || pin == kNegOut;
            if (const auto change = output ? buffers[pin].firstChange(offset, offset + frames) : buffers[pin].firstChange())
                return "pin " + std::to_string(pin) + " word " + std::to_string(change->index);
        }
        return {};
    }

private:
    std::vector<kit::GuardedBuffer> buffers;
};

int32_t describedPins(const LatchConfig& config) { return ReportModel(config).describedPins(); }

// OUT (and negOUT) for [offset, offset + frames) against the model.
int32_t outputMismatches(Buffers& buffers, ReferenceLatch& model, const LatchConfig& config, int32_t offset,
                         int32_t frames) {
    int32_t mismatches = 0;
    for (int32_t i = offset; i < offset + frames; ++i) {
        const float out = model.step(setAt(i), resetAt(i), kThresholdValue);
        mismatches += bitsOf(buffers.at(kOut)[i]) != bitsOf(out);
        if (config.complementary) mismatches += bitsOf(buffers.at(kNegOut)[i]) != bitsOf(model.negOut());
    }
    return mismatches;
}

// Sends `state` on `pin`; the number of reports that differ from the model's
// (a missing or extra report counts as one).
int32_t eventMismatches(plughost::Instance& instance, ReportModel& reports, Buffers& buffers, int32_t pin,
                        plughost::wire::PinState state) {
    const size_t before = instance.reports.size();
    const auto sampleAt = [&](int32_t p) { return buffers.at(p)[instance.sampleClock]; };
    const auto want = reports.event(pin, static_cast<int32_t>(state), instance.sampleClock, sampleAt);
    instance.sendPinState(pin, state);
    const size_t got = instance.reports.size() - before;
    int32_t mismatches = static_cast<int32_t>(std::max(got, want.size()) - std::min(got, want.size()));
    for (size_t i = 0; i < std::min(got, want.size()); ++i) {
        const plughost::StateReport& g = instance.reports[before + i];
        mismatches += g.pin != want[i].pin || g.state != want[i].state || g.clock != want[i].clock;
    }
    return mismatches;
}

template <class S>
plughost::Library library() {
    return linkedIn<typename S::Class>();
}

}  // namespace

TEST_CASE_TEMPLATE("pin counts of 0, 1, 2 and past the described ones: open, events on every pin, process", S,
                   ALL_SUBJECTS) {
    const int32_t described = describedPins(S::config);
    const auto lib = library<S>();
    for (int32_t count : {0, 1, 2, described - 1, described + 1, 1000}) {
        CAPTURE(count);
        auto instance = plughost::Instance::make(lib);
        REQUIRE(instance);
        instance->pinCount = count;
        Buffers buffers;
        buffers.bindAll(*instance, described);
        instance->open();
        ReferenceLatch model(S::config);
        model.open(&kThresholdValue);
        ReportModel reports(S::config);
        reports.open(count);

        // The clock on a sample where every input is non-zero, then on one where set is high.
        int32_t mismatches = 0;
        for (int32_t clock : {1, 5}) {
            instance->sampleClock = clock;
            for (int32_t pin = -1; pin <= count + 1; ++pin)
                for (plughost::wire::PinState state : {plughost::wire::PinState::Streaming, plughost::wire::PinState::OneChange, plughost::wire::PinState::Static})
                    mismatches += eventMismatches(*instance, reports, buffers, pin, state);
        }
        CHECK(mismatches == 0);
        // Only outputs the host counted are ever named, with a state the host knows.
        int32_t odd = 0;
        for (const plughost::StateReport& report : instance->reports) {
            const bool output = report.pin == kOut || (report.pin == kNegOut && S::config.complementary);
            odd += !output || report.pin >= count || static_cast<int32_t>(report.state) < 0 ||
                   static_cast<int32_t>(report.state) > 2;
        }
        CHECK(odd == 0);
        // One report per counted output for each of the 6 events on each counted pin.
        const size_t outputsCounted = (count > kOut ? 1 : 0) + (S::config.complementary && count > kNegOut ? 1 : 0);
        CHECK(instance->reports.size() == outputsCounted * static_cast<size_t>(reports.countedPins()) * 6);

        instance->process(2, kFrames - 5);
        CHECK(outputMismatches(buffers, model, S::config, 2, kFrames - 5) == 0);
        CHECK(buffers.strayWrite(2, kFrames - 5) == "");
        CHECK(plughost::Instance::strayRequests().empty());
    }
}

TEST_CASE_TEMPLATE("events before Open are ignored, and a second Open forgets the pin states and the level", S,
                   ALL_SUBJECTS) {
    const int32_t described = describedPins(S::config);
    auto instance = plughost::Instance::make(library<S>());
    REQUIRE(instance);
    Buffers buffers;
    buffers.bindAll(*instance, described);
    instance->sampleClock = 1;  // every input non-zero there

    for (int32_t pin = -1; pin <= described; ++pin) instance->sendPinState(pin, plughost::wire::PinState::Streaming);
    CHECK(instance->reports.empty());
    CHECK(instance->requests.empty());

    instance->open();
    instance->sendPinState(kSet, plughost::wire::PinState::Streaming);
    instance->sendPinState(kReset, plughost::wire::PinState::Streaming);
    REQUIRE(instance->lastReport.count(kOut) == 1);
    CHECK(instance->lastReport.at(kOut).state == plughost::wire::PinState::Streaming);
    instance->process(0, 6);  // the set edge at 3: OUT high
    REQUIRE(buffers.at(kOut)[5] == 0.5f);

    instance->open();
    // Reset's Streaming from before the second Open no longer counts.
    instance->sendPinState(kSet, plughost::wire::PinState::Static);
    CHECK(instance->lastReport.at(kOut).state == plughost::wire::PinState::Static);
    // Samples 4 and 5 hold set high: no edge after a fresh Open, so OUT is back to low.
    instance->process(4, 2);
    CHECK(buffers.at(kOut)[4] == 0.0f);
    CHECK(buffers.at(kOut)[5] == 0.0f);
    CHECK(buffers.strayWrite(0, 6) == "");
}

TEST_CASE_TEMPLATE("buffer variables never bound: blocks are skipped and events read 0.0", S, ALL_SUBJECTS) {
    const int32_t described = describedPins(S::config);
    const auto lib = library<S>();

    SUBCASE("no buffer at all") {
        auto instance = plughost::Instance::make(lib);
        REQUIRE(instance);
        instance->open();
        for (auto [offset, frames] : {std::pair{0, 16}, {3, 5}, {0, 1}}) instance->process(offset, frames);
        instance->record()->processEntry(nullptr, 0, 16);  // no instance named: nothing to follow
        // Every input a module tests reads 0.0 without a buffer: OneChange unless streaming.
        ReportModel reports(S::config);
        reports.open(described);
        for (int32_t pin = -1; pin <= described; ++pin) {
            const size_t before = instance->reports.size();
            const auto want = reports.event(pin, 0, 0, [](int32_t) { return 0.0f; });
            instance->sendPinState(pin, plughost::wire::PinState::Static);
            REQUIRE(instance->reports.size() - before == want.size());
            for (size_t i = before; i < instance->reports.size(); ++i)
                CHECK(instance->reports[i].state == plughost::wire::PinState::OneChange);
        }
        CHECK(instance->reports.size() == static_cast<size_t>(described * (S::config.complementary ? 2 : 1)));
    }

    SUBCASE("one buffer missing in turn: the block is skipped and the state does not move") {
        for (int32_t missing = 0; missing < described; ++missing) {
            CAPTURE(missing);
            auto instance = plughost::Instance::make(lib);
            REQUIRE(instance);
            Buffers buffers;
            buffers.bindAll(*instance, described);
            instance->bindBuffer(missing, nullptr);
            instance->open();
            ReferenceLatch model(S::config);
            // Without a Threshold buffer at Open the first step still cannot be a set crossing.
            model.open(missing == kThreshold ? nullptr : &kThresholdValue);
            instance->process(0, 12);  // skipped: edges at 3 and 9 are never seen
            CHECK(buffers.strayWrite(0, 0) == "");
            instance->bindBuffer(missing, buffers.at(missing));
            instance->process(12, kFrames - 12);
            CHECK(outputMismatches(buffers, model, S::config, 12, kFrames - 12) == 0);
            CHECK(buffers.strayWrite(12, kFrames - 12) == "");
        }
    }
}

TEST_CASE_TEMPLATE("Close straight after makeModule answers 1, asks the host nothing and frees everything", S,
                   ALL_SUBJECTS) {
    const auto lib = library<S>();
    for (bool withCallback : {true, false}) {
        CAPTURE(withCallback);
        const int64_t live = AllocCounter::live();
        auto instance = plughost::Instance::make(lib, 0, 1, withCallback);
        REQUIRE(instance);
        CHECK(instance->close());
        CHECK(instance->requests.empty());
        instance.reset();
        CHECK(AllocCounter::live() == live);
        CHECK(plughost::Instance::strayRequests().empty());
    }
}

TEST_CASE_TEMPLATE("10,000 live instances at once keep their own state, then all close", S, ALL_SUBJECTS) {
    constexpr int kInstances = 10000;
    const int32_t described = describedPins(S::config);
    const auto lib = library<S>();

    // Shared inputs; half the instances see the set edge at 3 (and stay high), half only a flat set input.
    Buffers edges;
    std::vector<float> flatSet(kFrames, 0.1f);
    std::vector<std::vector<float>> outputs(kInstances, std::vector<float>(2 * 8, floatOf(kit::kTag)));
    std::vector<std::unique_ptr<plughost::Instance>> instances;
    instances.reserve(kInstances);
    const int64_t live = AllocCounter::live();
    for (int i = 0; i < kInstances; ++i) {
        auto instance = plughost::Instance::make(lib);
        if (!instance) REQUIRE(instance);  // one assertion, not 10,000
        edges.bindAll(*instance, described);
        if (i % 2) instance->bindBuffer(kSet, flatSet.data());
        instance->bindBuffer(kOut, outputs[static_cast<size_t>(i)].data());
        if (S::config.complementary) instance->bindBuffer(kNegOut, outputs[static_cast<size_t>(i)].data() + 8);
        instance->open();
        instances.push_back(std::move(instance));
    }
    // Every instance live at once, each processing in turn, twice over.
    for (int32_t offset : {0, 4})
        for (auto& instance : instances) instance->process(offset, 4);

    int wrong = 0;
    for (int i = 0; i < kInstances; ++i) {
        const std::vector<float>& out = outputs[static_cast<size_t>(i)];
        for (int32_t s = 0; s < 8; ++s) {
            const float want = (i % 2 == 0 && s >= 3) ? 0.5f : 0.0f;
            wrong += bitsOf(out[static_cast<size_t>(s)]) != bitsOf(want);
            if (S::config.complementary) wrong += bitsOf(out[static_cast<size_t>(8 + s)]) != bitsOf(0.5f - want);
        }
    }
    CHECK(wrong == 0);
    int closed = 0;
    for (auto& instance : instances) closed += instance->close();
    CHECK(closed == kInstances);
    instances.clear();
    CHECK(AllocCounter::live() == live);
    CHECK(plughost::Instance::strayRequests().empty());
}

#if !defined(_WIN32)
// Read through malloc's own count: under a sanitizer or valgrind it reads 0 and
// the case proves nothing, and there the tools themselves report the leak.
TEST_CASE("loading and unloading each built file again and again leaves no memory behind") {
    for (const std::string& file : deliverableFiles()) {
        const std::string path = std::string(SEM_DIST_DIR) + "/" + file;
        CAPTURE(path);
        const auto cycle = [&] {
            plughost::Library library = plughost::Library::load(path);
            auto instance = plughost::Instance::make(library);
            REQUIRE(instance);
            instance->open();
            CHECK(instance->close());
        };
        for (int i = 0; i < 10; ++i) cycle();  // the loader's own tables settle over the first few
        const auto before = static_cast<int64_t>(mallinfo2().uordblks);
        for (int i = 0; i < 50; ++i) cycle();
        CHECK(static_cast<int64_t>(mallinfo2().uordblks) - before < 4096);  // signed: the count may also fall
    }
}
#endif
