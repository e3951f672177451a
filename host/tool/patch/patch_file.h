// A patch file: instances of module libraries, the sources on their inputs,
// the wires between their pins and the pins to record. Read in two steps:
// the JSON text into names (no module needed), then those names checked
// against what each library describes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "patch/limits.h"

namespace plughost::patch {

// instance.pin as written, with the JSON path it was read at.
struct PinName {
    std::string instance, pin;
    std::string where;  // e.g. "wires[2][0]"
    std::string text() const { return instance + "." + pin; }
};

struct WireText {
    PinName from, to;
    int64_t delay = 0;  // frames; 0 for none
    std::string where;  // e.g. "wires[2]"
};

struct SourceText {
    PinName pin;
    std::string text;
};

struct PatchFile {
    std::string path;    // the patch file as given
    std::string folder;  // relative library and file paths start here (UTF-8)
    std::optional<double> rate;
    std::optional<int64_t> frames;
    std::optional<int32_t> block;
    std::map<std::string, std::string> modules;  // instance name -> library path, resolved from folder
    std::vector<SourceText> inputs;              // sorted by pin text
    std::vector<WireText> wires;
    std::vector<PinName> record;
    std::map<std::string, std::pair<double, double>> layout;  // instance -> [x, y] an editor keeps; no part of a run
};

// Parses a patch's JSON text. Throws ToolError(Usage) with one line naming
// the JSON path, or the line and column of malformed JSON.
PatchFile parsePatch(const std::string& text, const std::string& path);
// A patch file's text, read once: a regular file, a pipe, or standard input
// ("-" or /dev/stdin). A folder, a device, a missing file and one larger than
// kLargestPatch (patch/limits.h) are usage errors naming it.
std::string readPatchText(const std::string& path);
// Reads and parses a patch file.
PatchFile readPatch(const std::string& path);

// Every file a run of the patch reads: the patch file, each library once and
// the input files its sources name; no output may replace one of them.
std::vector<std::string> filesRead(const PatchFile& file);

// A path from a patch, taken from the patch file's folder when relative.
std::string resolvedPath(const std::string& folder, const std::string& path);

}  // namespace plughost::patch
