/*
 * Renders a patch several ways and compares every output bit for bit against a reference render.
 * verifyPatch builds the list of render settings from the patch's own block size and four fixed
 * sizes, each without and with sleeping. compare then runs the reference and one other render side
 * by side, block by block, and stops at the first differing sample, which becomes the outcome's
 * message and pin.
 */
#include "patch/verify.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "child/isolation.h"
#include "plughost/float_bits.h"

namespace plughost::patch {
namespace {

// Names one render in a difference message, for example "blocks of 64 with sleeping".
std::string renderName(const RenderSettings& settings) {
    return "blocks of " + std::to_string(settings.blockSize) + (settings.sleep ? " with sleeping" : " without sleeping");
}

// Every output pin of every instance.
std::vector<PinRef> outputsOf(const Patch& patch) {
    std::vector<PinRef> outputs;
    // Outputs are listed node by node in pin order, so the first difference reported within a
    // block is on the earliest such pin.
    for (size_t n = 0; n < patch.nodes.size(); ++n)
        for (const PinInfo& pin : patch.modules[patch.nodes[n].library].pins)
            if (pin.isOutput()) outputs.push_back({static_cast<int32_t>(n), pin.index});
    return outputs;
}

struct Difference {
    std::string text;
    PinRef pin;
};

// Runs the two renders side by side; the first difference, if any. Each
// block is compared where it lies in the render's own buffers: the render
// behind steps, the other's block stays put until its every frame is
// compared, so no sample is copied and memory is that of the two renders.
std::optional<Difference> compare(const Patch& patch, const RenderSettings& firstSettings, const RenderSettings& second) {
    const std::vector<PinRef> outputs = outputsOf(patch);
    Render a(patch, firstSettings), b(patch, second);
    // A render's current block covers [blockStart, blockEnd); whichever render's block ends
    // exactly at the compared frame steps to its next block.
    auto blockEnd = [](const Render& render) { return render.blockStart() + render.blockFrames(); };
    int64_t compared = 0;
    while (compared < firstSettings.frames) {
        if (blockEnd(a) == compared) a.step();
        if (blockEnd(b) == compared) b.step();
        // Only frames both current blocks hold are compared in this pass. With blocks of 7 and 64,
        // the span ends at 7, then 14, and so on, while the 64-frame block stays put.
        const int64_t end = std::min(blockEnd(a), blockEnd(b));
        for (const PinRef& output : outputs) {
            const float* x = a.samples(output) + (compared - a.blockStart());
            const float* y = b.samples(output) + (compared - b.blockStart());
            const auto count = static_cast<size_t>(end - compared);
            // The whole span is checked with memcmp first, and the scan for the first differing
            // sample runs only after a mismatch, so that scan always stops inside the span.
            if (std::memcmp(x, y, count * sizeof(float)) == 0) continue;
            size_t i = 0;
            while (bitsOf(x[i]) == bitsOf(y[i])) ++i;
            std::ostringstream text;
            // The message gives the second render's value first, then the reference value.
            text << renderName(second) << " differ from " << renderName(firstSettings) << " at frame "
                 << compared + static_cast<int64_t>(i) << " on " << patch.pinText(output) << " (" << y[i] << ", not " << x[i]
                 << ")";
            return Difference{text.str(), output};
        }
        compared = end;
    }
    return std::nullopt;
}

}  // namespace

VerifyOutcome verifyPatch(const Patch& patch, const RenderSettings& own) {
    // Own size first, then the fixed sizes capped at the run's length, each size kept once. Own
    // size 64 and 100 frames give 64, 1, 7 and 100, so eight renders.
    std::vector<int32_t> sizes = {own.blockSize};
    for (int32_t size : {1, 7, 64, 4096}) {
        const auto fitting = static_cast<int32_t>(std::min<int64_t>(size, own.frames));
        if (std::find(sizes.begin(), sizes.end(), fitting) == sizes.end()) sizes.push_back(fitting);
    }
    std::vector<RenderSettings> renders;
    for (int32_t size : sizes)
        for (bool sleep : {false, true}) {
            RenderSettings settings = own;
            settings.blockSize = size;
            settings.sleep = sleep;
            renders.push_back(settings);
        }
    VerifyOutcome outcome;
    outcome.renders = static_cast<int>(renders.size());
    child::CallWatch watch("patch");
    // renders[0] is own size without sleeping, the reference. outcome.renders counts every planned
    // render even when the loop stops at the first difference.
    for (size_t r = 1; r < renders.size(); ++r) {
        if (const std::optional<Difference> difference = compare(patch, renders[0], renders[r])) {
            outcome.identical = false;
            outcome.difference = difference->text;
            outcome.pin = difference->pin;
            break;
        }
    }
    return outcome;
}

}  // namespace plughost::patch
