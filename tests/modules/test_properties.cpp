// Long random signals through every deliverable in random block splits and
// offsets, compared bit for bit with the reference model; guarded buffers
// catch any other word a module changes, inputs and guard zones included.
#include <doctest/doctest.h>

#include <algorithm>
#include <vector>

#include "complementary/deliverables.h"
#include "fixed_threshold/deliverables.h"
#include "harness.h"
#include "plughost/float_bits.h"
#include "plughost/test_kit.h"
#include "subjects.h"
#include "reference_latch.h"
#include "variable_threshold/deliverables.h"

using namespace testing;
namespace kit = plughost::kit;

namespace {

// Drives one deliverable S and the reference latch through the same 6000 samples, block by block,
// comparing every output word bit for bit. It stops at the first mismatch, so each seed reports a
// fault once.
template <class S>
void runProperty(uint64_t seed) {
    CAPTURE(seed);
    kit::Random random(seed);
    const size_t total = 6000;
    // Index k pairs with inputs[k], and the same order is the argument order of reference.step
    // below.
    const int32_t inputPins[] = {kSet, kReset, kThreshold};
    const std::vector<uint32_t> inputs[] = {kit::edgeSignal(random, total), kit::edgeSignal(random, total),
                                            kit::edgeSignal(random, total)};
    const bool complementary = S::config.complementary;

    auto library = linkedIn<typename S::Class>();
    auto instance = plughost::Instance::make(library);
    REQUIRE(instance);
    ReferenceLatch reference(S::config);
    const auto pinCount = static_cast<int32_t>(instance->pins().size());

    // Open with a threshold buffer of one value from such a signal, as a host might have it.
    const float thresholdAtOpen = floatOf(kit::edgeSignal(random, 1).front());
    float openBuffer[1] = {thresholdAtOpen};
    // Every pin gets the same one-element buffer for open, so whichever pin open reads, it sees
    // thresholdAtOpen, just as the reference does.
    for (int32_t pin = 0; pin < pinCount; ++pin) instance->bindBuffer(pin, openBuffer);
    instance->open();
    reference.open(&thresholdAtOpen);

    size_t position = 0;
    int blocks = 0;
    while (position < total) {
        // Block length is random but clamped to what is left: at position 5900 with a draw of 250,
        // the block is 100 frames.
        const auto frames = static_cast<int32_t>(std::min<size_t>(random.below(300), total - position));
        const auto offset = static_cast<int32_t>(random.below(17));
        // Each buffer holds offset + frames words, so the block always ends at the buffer's last
        // word and the words before offset form a guard zone.
        std::vector<kit::GuardedBuffer> buffers(static_cast<size_t>(pinCount), kit::GuardedBuffer(offset + frames));
        for (int32_t pin = 0; pin < pinCount; ++pin) instance->bindBuffer(pin, buffers[pin].samples());
        for (int k = 0; k < 3; ++k) {
            // Deliverables with fewer pins have no buffer at that index, so only the module side
            // skips it; the reference below still gets all three inputs.
            if (inputPins[k] >= pinCount) continue;
            for (int32_t i = 0; i < frames; ++i) buffers[inputPins[k]].write(offset + i, inputs[k][position + i]);
        }
        // Expectations are set before process runs, so that firstChange can afterwards check the
        // whole buffer, written inputs included.
        for (int32_t i = 0; i < frames; ++i) {
            const size_t at = position + static_cast<size_t>(i);
            const float out = reference.step(floatOf(inputs[0][at]), floatOf(inputs[1][at]), floatOf(inputs[2][at]));
            buffers[kOut].expect(offset + i, bitsOf(out));
            if (complementary) buffers[kNegOut].expect(offset + i, bitsOf(reference.negOut()));
        }

        instance->process(offset, frames);

        // Outputs against the model inside the block; every other word untouched.
        for (int32_t pin = 0; pin < pinCount; ++pin) {
            if (const auto change = buffers[pin].firstChange()) {
                FAIL_CHECK("pin " << pin << " word " << change->index << " (block " << blocks << " at sample "
                                  << position << ", offset " << offset << ", frames " << frames << ") holds 0x"
                                  << std::hex << change->found << ", expected 0x" << change->expected);
                // Later blocks would only repeat the same fault, so this seed ends here.
                return;
            }
        }
        position += static_cast<size_t>(frames);
        ++blocks;
    }
    // Fails when splits are so coarse that block boundaries are barely exercised.
    CHECK(blocks > 10);
}

}  // namespace

TEST_CASE_TEMPLATE("every deliverable matches the reference model on random signals and splits", S, OmbrelLatch,
                   KestrineN, PSKestrineN, OmbrelLatch2, Kestrine) {
    for (uint64_t seed : {1u, 2u, 3u, 20240611u, 987654321u}) runProperty<S>(seed);
}
