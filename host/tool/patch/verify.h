// Proves that sleeping and block sizes change nothing: the patch rendered
// with and without sleeping at several block sizes, every output compared
// bit for bit with a render that calls every instance on every stretch.
#pragma once

#include <optional>
#include <string>

#include "patch/engine.h"

namespace plughost::patch {

struct VerifyOutcome {
    int renders = 0;
    bool identical = true;
    std::string difference;   // the first frame and wire that differ, and between which renders
    std::optional<PinRef> pin;  // the output that differs
};

// Renders at the patch's own block size and at 1, 7, 64 and 4096 (none
// longer than the run), each without and with sleeping; the first, without
// sleeping at the patch's own size, is the reference the others run beside.
VerifyOutcome verifyPatch(const Patch& patch, const RenderSettings& own);

}  // namespace plughost::patch
