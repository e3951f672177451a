#include "patch/verify.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "child/isolation.h"
#include "plughost/float_bits.h"

namespace plughost::patch {
namespace {

std::string renderName(const RenderSettings& settings) {
    return "blocks of " + std::to_string(settings.blockSize) + (settings.sleep ? " with sleeping" : " without sleeping");
}

// Every output pin of every instance.
std::vector<PinRef> outputsOf(const Patch& patch) {
    std::vector<PinRef> outputs;
    for (size_t n = 0; n < patch.nodes.size(); ++n)
        for (const PinInfo& pin : patch.modules[patch.nodes[n].library].pins)
            if (pin.direction == wire::direction::kOutput) outputs.push_back({static_cast<int32_t>(n), pin.index});
    return outputs;
}

// One render's samples not yet compared, per output.
struct Pending {
    std::vector<std::vector<float>> samples;
    size_t used = 0;  // compared samples at the front
    int64_t produced = 0;
};

void take(Render& render, const std::vector<PinRef>& outputs, Pending& pending) {
    render.step();
    const auto frames = static_cast<size_t>(render.blockFrames());
    for (size_t k = 0; k < outputs.size(); ++k) {
        std::vector<float>& samples = pending.samples[k];
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(pending.used));
        const float* block = render.samples(outputs[k]);
        samples.insert(samples.end(), block, block + frames);
    }
    pending.used = 0;
    pending.produced += static_cast<int64_t>(frames);
}

// Runs the two renders side by side; the first difference, or empty.
std::string compare(const Patch& patch, const RenderSettings& firstSettings, const RenderSettings& second) {
    const std::vector<PinRef> outputs = outputsOf(patch);
    Render a(patch, firstSettings), b(patch, second);
    Pending pa{std::vector<std::vector<float>>(outputs.size()), 0, 0};
    Pending pb = pa;
    int64_t compared = 0;
    while (!a.finished() || !b.finished()) {
        if (!a.finished() && (pa.produced <= pb.produced || b.finished()))
            take(a, outputs, pa);
        else
            take(b, outputs, pb);
        const int64_t common = std::min(pa.produced, pb.produced) - compared;
        if (common <= 0) continue;
        // The earliest frame at which any output differs.
        int64_t first = common;
        size_t where = 0;
        for (size_t k = 0; k < outputs.size(); ++k) {
            const float* x = pa.samples[k].data() + pa.used;
            const float* y = pb.samples[k].data() + pb.used;
            if (std::memcmp(x, y, static_cast<size_t>(first) * sizeof(float)) == 0) continue;
            for (int64_t i = 0; i < first; ++i)
                if (bitsOf(x[i]) != bitsOf(y[i])) {
                    first = i;
                    where = k;
                    break;
                }
        }
        if (first < common) {
            const float x = pa.samples[where][pa.used + static_cast<size_t>(first)];
            const float y = pb.samples[where][pb.used + static_cast<size_t>(first)];
            std::ostringstream text;
            text << renderName(second) << " differ from " << renderName(firstSettings)
                 << " at frame " << compared + first << " on " << patch.pinText(outputs[where]) << " (" << y << ", not "
                 << x << ")";
            return text.str();
        }
        pa.used += static_cast<size_t>(common);
        pb.used += static_cast<size_t>(common);
        compared += common;
    }
    return {};
}

}  // namespace

VerifyOutcome verifyPatch(const Patch& patch, const RenderSettings& own) {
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
    for (size_t r = 1; r < renders.size(); ++r) {
        outcome.difference = compare(patch, renders[0], renders[r]);
        if (!outcome.difference.empty()) {
            outcome.identical = false;
            break;
        }
    }
    return outcome;
}

}  // namespace plughost::patch
