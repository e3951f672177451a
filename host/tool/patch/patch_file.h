// A patch file: instances of module libraries, the sources on their inputs,
// the wires between their pins and the pins to record. Read in two steps:
// the JSON text into names (no module needed), then those names checked
// against what each library describes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "patch/fault.h"
#include "patch/limits.h"

namespace plughost::patch {

// Frees what a string or container holds: `value = {}` would keep its capacity.
template <typename Container>
void letGo(Container& value) {
    Container().swap(value);
}

// instance.pin as written, with the JSON path it was read at.
struct PinName {
    std::string instance, pin;
    JsonPath where;  // e.g. wires[2][0]
    std::string text() const { return instance + "." + pin; }
};

struct WireText {
    PinName from, to;
    int64_t delay = 0;  // frames; 0 for none
    JsonPath where;     // e.g. wires[2]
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
    std::set<std::string> oneThread;             // library paths (as in modules) whose instances run on one thread
    std::map<std::string, std::pair<double, double>> layout;  // instance -> [x, y] an editor keeps; no part of a run
};

// Where the files a patch names are found: the rule of whoever runs it. Each
// throws ToolError with one line naming the problem (a library found nowhere
// is exit 3, an input file that may not be read exit 9).
class FileResolver {
public:
    virtual ~FileResolver() = default;
    // The library file to load for one "modules" names.
    virtual std::string library(const std::string& written) const = 0;
    // The file to read for one a source names ("FILE.wav").
    virtual std::string inputFile(const std::string& written) const = 0;
};

// The command's rule: paths as written, a relative one from the patch file's
// folder; a library not found there is looked for beside this program, where
// the modules ship, and one found in neither place is named with the nearest
// file name in those folders.
class BesidePatch : public FileResolver {
public:
    explicit BesidePatch(std::string folder) : folder(std::move(folder)) {}
    std::string library(const std::string& written) const override;
    std::string inputFile(const std::string& written) const override;

private:
    std::string folder;
};

// The folder of this program, where the modules ship.
std::filesystem::path programFolder();
// A library found in none of the folders looked in, named with the nearest
// file name there (letters compared without case), as a misspelt name is the
// likely cause: ToolError(LibraryNotFound).
[[noreturn]] void libraryNotFound(const std::string& written, const std::vector<std::string>& looked);

// Parses a patch's JSON text, finding its files by `files`. Throws PatchFault
// with one line naming the file and the JSON path (the line and column of
// malformed JSON), the path and the instance beside it as data.
PatchFile parsePatch(const std::string& text, const std::string& path, const FileResolver& files);
// The same by the command's rule, from the patch file's own folder.
PatchFile parsePatch(const std::string& text, const std::string& path);
// The folder a patch file's relative paths start from (UTF-8; empty: the current one).
std::string folderOf(const std::string& patchPath);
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
