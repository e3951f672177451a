// Samples compared and built by their bits: NaN payloads, signed zeros and
// signalling NaNs must survive, which no float comparison keeps.
//
// On i386 a float returned by value from a function that is not inlined
// travels through the x87 stack, and loading a signalling NaN there quiets it.
// Both helpers are therefore always inlined (at every optimisation level), so
// their floats stay in memory and SSE registers. A caller's own out-of-line
// function that returns a float has the same trap: pass such floats through
// memory (a reference or a buffer) where a signalling NaN must survive.
#pragma once

#include <cstdint>
#include <cstring>

namespace plughost {

[[gnu::always_inline]] inline uint32_t bitsOf(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

[[gnu::always_inline]] inline float floatOf(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace plughost
