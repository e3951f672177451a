#include "patch/patch_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "child/child_process.h"
#include "plughost/paths.h"
#include "run/session.h"
#include "sources/file_readers.h"
#include "sources/text_values.h"
#include "tool_error.h"

namespace plughost::patch {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const JsonPath& where, const std::string& problem) {
    throw PatchFault(ExitCode::Usage, where.text() + ": " + problem, where, problem);
}

// Line and column (from 1) of a byte offset into the text.
std::string lineAndColumn(const std::string& text, size_t offset) {
    offset = std::min(offset, text.size());
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// "instance.pin": the instance is everything before the first '.', as pin names may hold dots.
PinName pinName(const Json& value, const JsonPath& where) {
    if (!value.is_string()) fail(where, "must be a text \"instance.pin\"");
    const std::string text = value.get<std::string>();
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
        fail(where, "'" + text + "' is not instance.pin");
    return {text.substr(0, dot), text.substr(dot + 1), where};
}

// A whole number in [low, high] written as a JSON number (2.0 counts; 2.5 does not).
int64_t wholeNumber(const Json& value, const JsonPath& where, int64_t low, int64_t high, const char* what) {
    std::optional<int64_t> number;
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() <= static_cast<uint64_t>(high)) number = static_cast<int64_t>(value.get<uint64_t>());
    } else if (value.is_number_integer()) {
        number = value.get<int64_t>();
    } else if (value.is_number_float()) {
        const double real = value.get<double>();
        if (std::isfinite(real) && real == std::floor(real) && std::fabs(real) <= 9e15) number = static_cast<int64_t>(real);
    }
    if (!number || *number < low || *number > high)
        fail(where, std::string(what) + " must be a whole number from " + std::to_string(low) + " to " +
                        std::to_string(high) + " (got " + value.dump() + ")");
    return *number;
}

const Json& objectAt(const Json& root, const char* key) {
    const Json& value = root.at(key);
    if (!value.is_object()) fail(JsonPath().key(key), "must be an object");
    return value;
}

// Where the parser is, as a JSON path, and the keys seen in each object.
// JSON takes the last of two equal keys; a patch that names an input or an
// instance twice is a mistake to point at, not a choice to make silently.
class Reading {
public:
    // The path of the value read next, named before the value ends (a number
    // past a double fails while it is read).
    JsonPath nextPath() const {
        if (levels.empty()) return {};
        const Level& top = levels.back();
        return top.object ? top.path.key(top.key) : top.path.index(top.next);
    }

    static Json::parser_callback_t callback(const std::shared_ptr<Reading>& reading) {
        return [reading](int, Json::parse_event_t event, Json& parsed) {
            reading->take(event, parsed);
            return true;
        };
    }

private:
    struct Level {
        bool object;
        JsonPath path;
        std::set<std::string> keys;
        std::string key;
        size_t next = 0;  // arrays: the index of the next element
    };

    void take(Json::parse_event_t event, const Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            JsonPath path = levels.empty() ? JsonPath() : nextPath();
            levels.push_back({event == Json::parse_event_t::object_start, std::move(path), {}, {}, 0});
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            levels.pop_back();
            passed();
            break;
        case Json::parse_event_t::key: {
            Level& top = levels.back();
            top.key = parsed.get<std::string>();
            if (!top.keys.insert(top.key).second) fail(nextPath(), "given twice");
            break;
        }
        case Json::parse_event_t::value: passed(); break;
        }
    }
    void passed() {
        if (!levels.empty() && !levels.back().object) ++levels.back().next;
    }

    std::vector<Level> levels;
};

}  // namespace

std::string folderOf(const std::string& patchPath) { return utf8FromPath(pathFromUtf8(patchPath).parent_path()); }

std::string resolvedPath(const std::string& folder, const std::string& path) {
    const std::filesystem::path given = pathFromUtf8(path);
    if (given.is_absolute() || folder.empty()) return path;
    return utf8FromPath(pathFromUtf8(folder) / given);
}

namespace {

// Edits (insert, delete, change a letter) between two names, letters compared without case.
size_t editDistance(const std::string& a, const std::string& b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The file name in these folders nearest to the one wanted, when it is near
// enough to be a slip (a third of its letters at most); empty otherwise.
std::string nearestFileName(const std::vector<std::filesystem::path>& folders, const std::string& wanted) {
    std::string best;
    size_t bestDistance = std::max<size_t>(1, wanted.size() / 3) + 1;
    for (const std::filesystem::path& folder : folders) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            const std::string name = utf8FromPath(entry->path().filename());
            const size_t distance = editDistance(wanted, name);
            if (distance < bestDistance || (distance == bestDistance && name < best)) {
                best = name;
                bestDistance = distance;
            }
        }
    }
    return best;
}

}  // namespace

// A library named by a relative path: beside the patch file, or else beside
// this program, where the modules ship (a patch in a folder of examples
// finds them either way). Found nowhere, it is named with the nearest file
// name in those folders, as a misspelt name is the likely cause.
std::string BesidePatch::library(const std::string& path) const {
    const std::string besidePatch = resolvedPath(folder, path);
    std::error_code error;
    if (std::filesystem::exists(pathFromUtf8(besidePatch), error)) return besidePatch;
    std::vector<std::string> looked = {utf8FromPath(pathFromUtf8(besidePatch).parent_path())};
    if (!pathFromUtf8(path).is_absolute()) {
        const std::filesystem::path besideTool = programFolder() / pathFromUtf8(path);
        if (std::filesystem::exists(besideTool, error)) return utf8FromPath(besideTool);
        looked.push_back(utf8FromPath(besideTool.parent_path()));
    }
    libraryNotFound(path, looked);
}

std::filesystem::path programFolder() { return pathFromUtf8(child::selfPath("")).parent_path(); }

void libraryNotFound(const std::string& written, const std::vector<std::string>& looked) {
    std::vector<std::filesystem::path> folders;
    for (const std::string& folder : looked) folders.push_back(pathFromUtf8(folder.empty() ? "." : folder));  // empty: the current one
    const std::string nearest = nearestFileName(folders, utf8FromPath(pathFromUtf8(written).filename()));
    throw ToolError(ExitCode::LibraryNotFound,
                    "library '" + written + "' not found" + (looked.size() > 1 ? " beside the patch or beside plughost" : "") +
                        (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
}

std::string BesidePatch::inputFile(const std::string& written) const { return resolvedPath(folder, written); }

namespace {

// JSON saved as UTF-16 (with a byte-order mark, or ASCII with a NUL beside
// every letter) is named as such rather than as malformed at its first byte.
// JSON text never holds a NUL (the parser would take one as the end of the
// text and ignore what follows), so the first one is named where it is.
void refuseUtf16AndNul(const std::string& text) {
    const bool mark = text.rfind("\xff\xfe", 0) == 0 || text.rfind("\xfe\xff", 0) == 0;
    const bool interleaved = text.size() >= 2 && (text[0] == '\0') != (text[1] == '\0');
    if (mark || interleaved) throw PatchFault(ExitCode::Usage, "the file is UTF-16; save it as UTF-8");
    const size_t nul = text.find('\0');
    if (nul != std::string::npos)
        throw PatchFault(ExitCode::Usage, "malformed JSON at " + lineAndColumn(text, nul) + ": a NUL byte");
}

// Arrays and objects nested past kMaxNesting are refused before parsing, by
// a scan that keeps nothing but a count, so that no depth costs more memory
// than the file.
void refuseDeepNesting(const std::string& text) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNesting)
                throw PatchFault(ExitCode::Usage, lineAndColumn(text, i) + ": arrays and objects nested deeper than " +
                                                      std::to_string(kMaxNesting) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

// [x, y] of two finite numbers: where an editor draws the instance.
std::pair<double, double> position(const Json& value, const JsonPath& where) {
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number() ||
        !std::isfinite(value[0].get<double>()) || !std::isfinite(value[1].get<double>()))
        fail(where, "must be [x, y], two numbers (got " + value.dump() + ")");
    return {value[0].get<double>(), value[1].get<double>()};
}

// A UTF-8 byte-order mark is skipped by the parser, as editors write one.
PatchFile parseRoot(const std::string& text, const std::string& path, const FileResolver& files) {
    refuseUtf16AndNul(text);
    refuseDeepNesting(text);
    Json root;
    const auto reading = std::make_shared<Reading>();
    try {
        root = Json::parse(text, Reading::callback(reading));
    } catch (const Json::out_of_range&) {
        // The parser's only range error: a number past a double (1e400).
        fail(reading->nextPath(), "a number beyond the range of a double");
    } catch (const Json::parse_error& error) {
        // The library's message holds its own position; ours is counted from the byte offset.
        std::string what = error.what();
        const size_t column = what.find("column ");
        const size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
        if (colon != std::string::npos) what = what.substr(colon + 2);
        throw PatchFault(ExitCode::Usage, "malformed JSON at " + lineAndColumn(text, error.byte > 0 ? error.byte - 1 : 0) +
                                              ": " + what);
    }
    const JsonPath top;
    if (!root.is_object()) fail(top, "must be an object");

    PatchFile patch;
    patch.path = path;
    patch.folder = folderOf(path);
    for (const auto& [key, value] : root.items()) {
        static const char* const known[] = {"//", "rate", "frames", "block", "modules", "inputs", "wires", "record", "layout", "oneThread"};
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) == std::end(known))
            fail(top.key(key), "unknown key (keys: //, rate, frames, block, modules, inputs, wires, record, layout, oneThread)");
    }
    if (root.contains("//") && !root["//"].is_string()) fail(top.key("//"), "a comment must be text");
    if (root.contains("rate")) {
        const Json& rate = root["rate"];
        if (!rate.is_number() || !(rate.get<double>() >= 1.0) || !(rate.get<double>() <= kMaxRate))
            fail(top.key("rate"),
                 "must be a number of Hz from 1 to " + sources::formatDouble(kMaxRate) + " (got " + rate.dump() + ")");
        patch.rate = rate.get<double>();
    }
    if (root.contains("frames")) patch.frames = wholeNumber(root["frames"], top.key("frames"), 1, kMaxFrames, "frames");
    if (root.contains("block"))
        patch.block = static_cast<int32_t>(wholeNumber(root["block"], top.key("block"), 1, kMaxBlock, "block"));

    if (!root.contains("modules")) fail(top.key("modules"), "is missing: name each instance and its library");
    for (const auto& [name, library] : objectAt(root, "modules").items()) {
        const JsonPath where = top.key("modules").key(name);
        if (!isInstanceName(name))
            fail(where, "'" + name + "' is not an instance name (letters, digits and _, not starting with a digit)");
        if (!library.is_string() || library.get<std::string>().empty()) fail(where, "must be a library file name");
        try {
            patch.modules[name] = files.library(library.get<std::string>());
        } catch (const ToolError& error) {
            throw PatchFault(error.code, where.text() + ": " + error.what(), where, error.what(), name);
        }
    }
    if (patch.modules.empty()) fail(top.key("modules"), "names no instance");
    if (root.contains("oneThread")) {
        // Named as modules names them: the same text, the same library.
        std::map<std::string, std::string> written;
        for (const auto& [name, library] : root["modules"].items()) written[library.get<std::string>()] = patch.modules[name];
        const Json& libraries = root["oneThread"];
        if (!libraries.is_array()) fail(top.key("oneThread"), "must be an array of library files, as modules names them");
        for (size_t i = 0; i < libraries.size(); ++i) {
            const JsonPath where = top.key("oneThread").index(i);
            const auto found = libraries[i].is_string() ? written.find(libraries[i].get<std::string>()) : written.end();
            if (found == written.end()) {
                std::string names;
                for (const auto& [text, path] : written) names += (names.empty() ? "" : ", ") + text;
                fail(where, "must be a library file as modules names it (" + names + ")");
            }
            patch.oneThread.insert(found->second);
        }
    }

    if (root.contains("inputs")) {
        for (const auto& [pin, source] : objectAt(root, "inputs").items()) {
            const JsonPath where = top.key("inputs").key(pin);
            SourceText input{pinName(Json(pin), where), ""};
            if (!source.is_string()) fail(where, "must be a source text, as run -i takes");
            input.text = source.get<std::string>();
            if (const auto file = sources::fileReference(input.text)) {
                try {
                    input.text = files.inputFile(file->path) + (file->selector ? "#" + *file->selector : "");
                } catch (const ToolError& error) {
                    throw PatchFault(error.code, where.text() + ": " + error.what(), where, error.what());
                }
            }
            patch.inputs.push_back(std::move(input));
        }
    }
    if (root.contains("wires")) {
        const Json& wires = root["wires"];
        if (!wires.is_array()) fail(top.key("wires"), "must be an array of [from, to] or [from, to, delay]");
        for (size_t i = 0; i < wires.size(); ++i) {
            const JsonPath where = top.key("wires").index(i);
            const Json& wire = wires[i];
            if (!wire.is_array() || wire.size() < 2 || wire.size() > 3)
                fail(where, "must be [from, to] or [from, to, delay]");
            WireText parsed{pinName(wire[0], where.index(0)), pinName(wire[1], where.index(1)), 0, where};
            if (wire.size() == 3) parsed.delay = wholeNumber(wire[2], where.index(2), 0, kMaxDelay, "a delay");
            patch.wires.push_back(std::move(parsed));
        }
    }
    if (root.contains("record")) {
        const Json& record = root["record"];
        if (!record.is_array()) fail(top.key("record"), "must be an array of \"instance.pin\"");
        for (size_t i = 0; i < record.size(); ++i) patch.record.push_back(pinName(record[i], top.key("record").index(i)));
    }
    if (root.contains("layout")) {
        for (const auto& [name, place] : objectAt(root, "layout").items()) {
            const JsonPath where = top.key("layout").key(name);
            if (!patch.modules.count(name))
                throw PatchFault(ExitCode::UnknownPin, where.text() + ": no instance '" + name + "' in modules", where,
                                 "no instance '" + name + "' in modules");
            patch.layout[name] = position(place, where);
        }
    }
    return patch;
}

}  // namespace

PatchFile parsePatch(const std::string& text, const std::string& path, const FileResolver& files) {
    try {
        return parseRoot(text, path, files);
    } catch (const PatchFault& fault) {
        throw PatchFault(fault.code, oneLine(path + ": " + fault.what()), fault.path, oneLine(fault.problem), fault.instance);
    }
}

PatchFile parsePatch(const std::string& text, const std::string& path) {
    return parsePatch(text, path, BesidePatch(folderOf(path)));
}

namespace {

// Reads at most kLargestPatch bytes and one more, to tell a file too large.
std::string readBounded(std::FILE* stream, const std::string& path) {
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        text.append(buffer, got);
        if (text.size() > kLargestPatch)
            throw ToolError(ExitCode::Usage, ticked(path) + ": larger than " + std::to_string(kLargestPatch >> 20) +
                                                 " MiB, more than a patch file may hold");
    }
    if (std::ferror(stream)) throw ToolError(ExitCode::Usage, ticked(path) + ": the patch file cannot be read");
    return text;
}

}  // namespace

std::string readPatchText(const std::string& path) {
    if (path == "-" || path == "/dev/stdin") return readBounded(stdin, path);
    std::error_code error;
    const fs::file_status status = fs::status(pathFromUtf8(path), error);
    switch (status.type()) {
    case fs::file_type::regular:
    case fs::file_type::fifo: break;
    case fs::file_type::not_found: throw ToolError(ExitCode::Usage, ticked(path) + ": no such patch file");
    case fs::file_type::directory: throw ToolError(ExitCode::Usage, ticked(path) + ": is a folder, not a patch file");
    default: throw ToolError(ExitCode::Usage, ticked(path) + ": not a regular file, a pipe or standard input (-)");
    }
    std::FILE* stream = openFile(path, "rb");
    if (!stream) throw ToolError(ExitCode::Usage, ticked(path) + ": the patch file cannot be read");
    try {
        std::string text = readBounded(stream, path);
        std::fclose(stream);
        return text;
    } catch (...) {
        std::fclose(stream);
        throw;
    }
}

PatchFile readPatch(const std::string& path) { return parsePatch(readPatchText(path), path); }

std::vector<std::string> filesRead(const PatchFile& file) {
    std::vector<std::string> files = {file.path};
    std::set<std::string> libraries;  // many instances may share one
    for (const auto& [name, path] : file.modules)
        if (libraries.insert(path).second) files.push_back(path);
    for (const SourceText& input : file.inputs)
        if (const auto reference = sources::fileReference(input.text)) files.push_back(reference->path);
    return files;
}

}  // namespace plughost::patch
