/*
 * Loads a module library and describes it. describeModule reads the library's properties, makes
 * one instance to list its pins and then closes it, and toJson and toText render that description,
 * with directionName, datatypeName and flagsText turning pin codes into words. Load failures
 * become ToolError through exitCodeOf, and calls into the module are made inside a
 * child::ModuleCall naming them.
 */
#include "describe.h"

#include <cstring>
#include <sstream>

#include "child/isolation.h"
#include "tool_error.h"
#include "version.h"

namespace plughost {

ExitCode exitCodeOf(const LoadError& error) {
    switch (error.kind) {
    case LoadError::Kind::NotFound: return ExitCode::LibraryNotFound;
    case LoadError::Kind::NotLoadable: return ExitCode::LibraryNotLoadable;
    case LoadError::Kind::ExportMissing: return ExitCode::ExportMissing;
    }
    // Reached only when kind holds a value outside the listed enumerators; such a value counts as
    // not loadable.
    return ExitCode::LibraryNotLoadable;
}

Library loadLibrary(const std::string& path) {
    try {
        // checkFile runs before the ModuleCall opens, so only the load itself is named as a module
        // call.
        Library::checkFile(path);
        child::ModuleCall call("load");
        return Library::load(path);
    } catch (const LoadError& error) {
        throw ToolError(exitCodeOf(error), error.what());
    }
}

std::unique_ptr<Instance> makeInstance(const Library& library) {
    auto instance = Instance::make(library);
    // A null from makeModule gets its own exit code instead of surfacing later as a failure on a
    // null instance.
    if (!instance) throw ToolError(ExitCode::MakeModuleNull, library.name() + ": makeModule(0, 1) answered null");
    return instance;
}

ModuleInfo describeModule(const Library& library) {
    ModuleInfo info;
    info.library = library.name();
    sem::ModuleProperties properties;
    // Zeroed first, so any field the module leaves unset reads as a null pointer or 0, which
    // text() turns into an empty string.
    std::memset(&properties, 0, sizeof properties);
    {
        child::ModuleCall call("getModuleProperties");
        library.getModuleProperties()(0, &properties);
    }
    auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
    info.id = text(properties.id);
    info.name = text(properties.name);
    info.about = text(properties.about);
    info.stamp = properties.stamp;

    std::unique_ptr<Instance> instance;
    {
        child::ModuleCall call("makeModule");
        instance = makeInstance(library);
    }
    int32_t index = 0;
    // Pins are numbered from 0 in the order pins() yields them, and that position is the index
    // shown in both outputs.
    for (const DescribedPin& pin : instance->pins()) {
        const sem::PinProperties& p = pin.properties;
        // hasDefault and hasExtra keep a null pointer apart from an empty string, which text()
        // alone would merge.
        info.pins.push_back({index++, pin.description, text(p.name), p.direction, p.datatype, p.defaultValue != nullptr,
                             text(p.defaultValue), p.extraText != nullptr, text(p.extraText), p.flags,
                             p.variableAddress != nullptr});
    }
    // This ModuleCall lasts until the function returns, so close() runs under it.
    child::ModuleCall call("Close");
    instance->close();
    return info;
}

std::string directionName(int32_t direction) {
    switch (direction) {
    case 0: return "input";
    case 1: return "output";
    // A code without a name shows its number, for example 7 as "code 7".
    default: return "code " + std::to_string(direction);
    }
}

std::string datatypeName(int32_t datatype) {
    switch (datatype) {
    case 0: return "Value16";
    case 4: return "Value8";
    case 5: return "AudioStream";
    case 6: return "Value32A";
    case 8: return "Value32B";
    default: return "code " + std::to_string(datatype);
    }
}

std::string flagsText(uint32_t flags) {
    std::string text;
    // Each named bit is appended and cleared from flags, so only unnamed bits are left for the hex
    // part; with no bits set at all the result is "-".
    auto add = [&](uint32_t bit, const char* name) {
        if (flags & bit) {
            if (!text.empty()) text += '|';
            text += name;
            flags &= ~bit;
        }
    };
    add(wire::pin_flags::kRepeat, "Repeat");
    add(wire::pin_flags::kNoPin, "NoPin");
    add(wire::pin_flags::kForcePin, "ForcePin");
    if (flags) {
        if (!text.empty()) text += '|';
        std::ostringstream hex;
        hex << "0x" << std::hex << flags;
        text += hex.str();
    }
    return text.empty() ? "-" : text;
}

nlohmann::ordered_json toJson(const ModuleInfo& info) {
    nlohmann::ordered_json json;
    json["version"] = toolVersion();
    json["library"] = info.library;
    json["id"] = info.id;
    json["name"] = info.name;
    json["about"] = info.about;
    json["stamp"] = info.stamp;
    json["pins"] = nlohmann::ordered_json::array();
    for (const PinInfo& pin : info.pins) {
        nlohmann::ordered_json row;
        row["index"] = pin.index;
        row["description"] = pin.description;
        row["name"] = pin.name;
        row["direction"] = pin.direction;
        row["directionName"] = directionName(pin.direction);
        row["datatype"] = pin.datatype;
        row["datatypeName"] = datatypeName(pin.datatype);
        // An absent default becomes JSON null and an empty one the empty string, so readers can
        // tell the two apart.
        row["default"] = pin.hasDefault ? nlohmann::ordered_json(pin.defaultText) : nlohmann::ordered_json();
        row["extra"] = pin.hasExtra ? nlohmann::ordered_json(pin.extraText) : nlohmann::ordered_json();
        row["flags"] = pin.flags;
        json["pins"].push_back(row);
    }
    return json;
}

std::string toText(const ModuleInfo& info) {
    std::ostringstream out;
    out << "library  " << info.library << "\n";
    out << "id       " << info.id << "\n";
    out << "name     " << info.name << "\n";
    out << "about    ";
    // Each newline in about is followed by nine spaces, the width of "about    ", so continuation
    // lines sit under the value column.
    for (char c : info.about) out << (c == '\n' ? std::string("\n         ") : std::string(1, c));
    out << "\n";
    out << "pins     " << info.pins.size() << "\n";
    char line[256];
    // Columns are padded, not cut: a longer value pushes later columns right, and snprintf
    // truncates a row past the 256-byte buffer.
    std::snprintf(line, sizeof line, "  %-3s %-10s %-10s %-12s %-8s %-15s %s\n", "#", "name", "direction", "datatype",
                  "default", "extra", "flags");
    out << line;
    for (const PinInfo& pin : info.pins) {
        // Quotes tell an empty default ("") apart from an absent one (-).
        const std::string def = pin.hasDefault ? "\"" + pin.defaultText + "\"" : "-";
        const std::string extra = pin.hasExtra ? "\"" + pin.extraText + "\"" : "-";
        std::snprintf(line, sizeof line, "  %-3d %-10s %-10s %-12s %-8s %-15s %s\n", pin.index, pin.name.c_str(),
                      directionName(pin.direction).c_str(), datatypeName(pin.datatype).c_str(), def.c_str(),
                      extra.c_str(), flagsText(pin.flags).c_str());
        out << line;
    }
    return out.str();
}

}  // namespace plughost
