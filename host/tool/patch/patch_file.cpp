#include "patch/patch_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "child/child_process.h"
#include "plughost/paths.h"
#include "sources/file_readers.h"
#include "tool_error.h"

namespace plughost::patch {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& where, const std::string& problem) {
    throw ToolError(ExitCode::Usage, where + ": " + problem);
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

bool isInstanceName(const std::string& name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// "instance.pin": the instance is everything before the first '.', as pin names may hold dots.
PinName pinName(const Json& value, const std::string& where) {
    if (!value.is_string()) fail(where, "must be a text \"instance.pin\"");
    const std::string text = value.get<std::string>();
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
        fail(where, "'" + text + "' is not instance.pin");
    return {text.substr(0, dot), text.substr(dot + 1), where};
}

// A whole number in [low, high] written as a JSON number (2.0 counts; 2.5 does not).
int64_t wholeNumber(const Json& value, const std::string& where, int64_t low, int64_t high, const char* what) {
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
    if (!value.is_object()) fail(key, "must be an object");
    return value;
}

// JSON takes the last of two equal keys; a patch that names an input or an
// instance twice is a mistake to point at, not a choice to make silently.
Json::parser_callback_t refuseDuplicateKeys() {
    struct Level {
        bool object;
        std::string path;
        std::set<std::string> keys;
        std::string key;
        size_t next = 0;  // arrays: the index of the next element
    };
    auto levels = std::make_shared<std::vector<Level>>();
    return [levels](int, Json::parse_event_t event, Json& parsed) {
        auto childPath = [&]() -> std::string {
            if (levels->empty()) return "";
            Level& top = levels->back();
            if (top.object) return top.path.empty() ? top.key : top.path + "." + top.key;
            return top.path + "[" + std::to_string(top.next++) + "]";
        };
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start: {
            std::string path = childPath();
            levels->push_back({event == Json::parse_event_t::object_start, std::move(path), {}, {}, 0});
            break;
        }
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end: levels->pop_back(); break;
        case Json::parse_event_t::key: {
            Level& top = levels->back();
            top.key = parsed.get<std::string>();
            if (!top.keys.insert(top.key).second) fail(top.path.empty() ? top.key : top.path + "." + top.key, "given twice");
            break;
        }
        case Json::parse_event_t::value:
            if (!levels->empty() && !levels->back().object) ++levels->back().next;
            break;
        }
        return true;
    };
}

}  // namespace

std::string resolvedPath(const std::string& folder, const std::string& path) {
    const std::filesystem::path given = pathFromUtf8(path);
    if (given.is_absolute() || folder.empty()) return path;
    return utf8FromPath(pathFromUtf8(folder) / given);
}

namespace {

// A library named by a relative path: beside the patch file, or else beside
// this program, where the modules ship (a patch in a folder of examples
// finds them either way).
std::string libraryPath(const std::string& folder, const std::string& path) {
    const std::string besidePatch = resolvedPath(folder, path);
    std::error_code error;
    if (pathFromUtf8(path).is_absolute() || std::filesystem::exists(pathFromUtf8(besidePatch), error))
        return besidePatch;
    const std::string besideTool =
        utf8FromPath(pathFromUtf8(child::selfPath("")).parent_path() / pathFromUtf8(path));
    return std::filesystem::exists(pathFromUtf8(besideTool), error) ? besideTool : besidePatch;
}

}  // namespace

namespace {

PatchFile parseRoot(const std::string& text, const std::string& path) {
    Json root;
    try {
        root = Json::parse(text, refuseDuplicateKeys());
    } catch (const Json::parse_error& error) {
        // The library's message holds its own position; ours is counted from the byte offset.
        std::string what = error.what();
        const size_t column = what.find("column ");
        const size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
        if (colon != std::string::npos) what = what.substr(colon + 2);
        throw ToolError(ExitCode::Usage, "malformed JSON at " + lineAndColumn(text, error.byte > 0 ? error.byte - 1 : 0) +
                                             ": " + what);
    }
    if (!root.is_object()) fail("(top)", "must be an object");

    PatchFile patch;
    patch.path = path;
    patch.folder = utf8FromPath(pathFromUtf8(path).parent_path());
    for (const auto& [key, value] : root.items()) {
        static const char* const known[] = {"//", "rate", "frames", "block", "modules", "inputs", "wires", "record", "layout"};
        if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return key == k; }) == std::end(known))
            fail(key, "unknown key (keys: //, rate, frames, block, modules, inputs, wires, record, layout)");
    }
    if (root.contains("rate")) {
        const Json& rate = root["rate"];
        if (!rate.is_number() || !std::isfinite(rate.get<double>()) || !(rate.get<double>() >= 1.0))
            fail("rate", "must be a number of Hz from 1 (got " + rate.dump() + ")");
        patch.rate = rate.get<double>();
    }
    if (root.contains("frames")) patch.frames = wholeNumber(root["frames"], "frames", 1, 2147483647, "frames");
    if (root.contains("block"))
        patch.block = static_cast<int32_t>(wholeNumber(root["block"], "block", 1, 1 << 20, "block"));

    if (!root.contains("modules")) fail("modules", "is missing: name each instance and its library");
    for (const auto& [name, library] : objectAt(root, "modules").items()) {
        const std::string where = "modules." + name;
        if (!isInstanceName(name))
            fail(where, "'" + name + "' is not an instance name (letters, digits and _, not starting with a digit)");
        if (!library.is_string() || library.get<std::string>().empty()) fail(where, "must be a library file name");
        patch.modules[name] = libraryPath(patch.folder, library.get<std::string>());
    }
    if (patch.modules.empty()) fail("modules", "names no instance");

    if (root.contains("inputs")) {
        for (const auto& [pin, source] : objectAt(root, "inputs").items()) {
            const std::string where = "inputs." + pin;
            SourceText input{pinName(Json(pin), where), ""};
            if (!source.is_string()) fail(where, "must be a source text, as run -i takes");
            input.text = source.get<std::string>();
            if (const auto file = sources::fileReference(input.text)) {
                const std::string resolved = resolvedPath(patch.folder, file->path);
                input.text = resolved + (file->selector ? "#" + *file->selector : "");
            }
            patch.inputs.push_back(std::move(input));
        }
    }
    if (root.contains("wires")) {
        const Json& wires = root["wires"];
        if (!wires.is_array()) fail("wires", "must be an array of [from, to] or [from, to, delay]");
        for (size_t i = 0; i < wires.size(); ++i) {
            const std::string where = "wires[" + std::to_string(i) + "]";
            const Json& wire = wires[i];
            if (!wire.is_array() || wire.size() < 2 || wire.size() > 3)
                fail(where, "must be [from, to] or [from, to, delay]");
            WireText parsed{pinName(wire[0], where + "[0]"), pinName(wire[1], where + "[1]"), 0, where};
            if (wire.size() == 3)
                parsed.delay = wholeNumber(wire[2], where + "[2]", 1, 2147483647, "a delay");
            patch.wires.push_back(std::move(parsed));
        }
    }
    if (root.contains("record")) {
        const Json& record = root["record"];
        if (!record.is_array()) fail("record", "must be an array of \"instance.pin\"");
        for (size_t i = 0; i < record.size(); ++i)
            patch.record.push_back(pinName(record[i], "record[" + std::to_string(i) + "]"));
    }
    // Where an editor draws each instance: checked so a saved patch stays well formed, and ignored by a run.
    if (root.contains("layout")) {
        for (const auto& [name, at] : objectAt(root, "layout").items()) {
            const std::string where = "layout." + name;
            if (patch.modules.count(name) == 0) fail(where, "no instance '" + name + "'");
            if (!at.is_array() || at.size() != 2 || !at[0].is_number() || !at[1].is_number())
                fail(where, "must be [x, y], two numbers");
        }
    }
    return patch;
}

}  // namespace

PatchFile parsePatch(const std::string& text, const std::string& path) {
    try {
        return parseRoot(text, path);
    } catch (const ToolError& error) {
        throw ToolError(error.code, path + ": " + error.what());
    }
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
