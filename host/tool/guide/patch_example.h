// An example patch in the guide: what its file says of itself, its instances
// and wires, and its recorded pins drawn from a run of it through the patch
// host, with one line per pin saying what it did.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plughost::guide {

struct PatchExample {
    std::string file;     // as the user names it, e.g. "one-shot.json"
    std::string comment;  // the patch's own "//" text; empty without one
    std::string run;      // e.g. "48000 frames at 48000 Hz, blocks of 64"
    std::vector<std::pair<std::string, std::string>> instances;  // name, library file name
    std::vector<std::string> wires;                              // e.g. "shot.OUT -> shot.upRESET, delay 4800"
    std::string plot;                                            // the recorded pins, an SVG element of the page
    std::vector<std::string> pinLines;                           // e.g. "shot.OUT (output): from 0 V, 16 changes: ..."
};

// Reads, checks and renders the patch with its own settings; throws what the
// patch command throws for the same file.
PatchExample runExample(const std::string& path);

}  // namespace plughost::guide
