/*
 * Loads a module library, maps load failures to tool exit codes, and describes the module.
 * describeModule reads the library's properties, makes one instance to list its pins and closes it
 * again, calling into the module inside a named child::ModuleCall. directionName, datatypeName and
 * flagsText turn the numeric codes a pin reports into text, falling back to the number for
 * anything they do not name.
 */
#include "describe/describe.h"

#include <cstring>
#include <sstream>

#include "child/isolation.h"
#include "tool_error.h"

namespace plughost {

ExitCode exitCodeOf(const LoadError& error) {
    switch (error.kind) {
    case LoadError::Kind::NotFound: return ExitCode::LibraryNotFound;
    case LoadError::Kind::NotLoadable: return ExitCode::LibraryNotLoadable;
    case LoadError::Kind::ExportMissing: return ExitCode::ExportMissing;
    }
    // Only an out-of-range kind gets here, and it is treated as not loadable.
    return ExitCode::LibraryNotLoadable;
}

Library loadLibrary(const std::string& path) {
    try {
        Library::checkFile(path);
        // The ModuleCall opens after checkFile, so only Library::load is named as the module call.
        child::ModuleCall call("load");
        return Library::load(path);
    } catch (const LoadError& error) {
        throw ToolError(exitCodeOf(error), error.what());
    }
}

std::unique_ptr<Instance> makeInstance(const Library& library) {
    auto instance = Instance::make(library);
    // A null instance is reported with its own exit code rather than being dereferenced later.
    if (!instance) throw ToolError(ExitCode::MakeModuleNull, library.name() + ": makeModule(0, 1) answered null");
    return instance;
}

ModuleInfo describeModule(const Library& library) {
    ModuleInfo info;
    info.library = library.name();
    wire::ModuleProperties properties;
    // Zeroing makes unset pointer fields null, which text() reads as empty strings.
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
    for (const DescribedPin& pin : instance->pins()) {
        const wire::PinProperties& p = pin.properties;
        // Pins are numbered in the order pins() gives them; the two has* flags record whether the
        // default and extra text were present at all, even if empty.
        info.pins.push_back({index++, pin.description, text(p.name), p.direction, p.datatype, p.defaultValue != nullptr,
                             text(p.defaultValue), p.extraText != nullptr, text(p.extraText), p.flags,
                             p.variableAddress != nullptr});
    }
    // The named call covers close() and stays in scope until the return.
    child::ModuleCall call("Close");
    instance->close();
    return info;
}

std::string directionName(int32_t direction) {
    switch (direction) {
    case wire::direction::kInput: return "input";
    case wire::direction::kOutput: return "output";
    // Any other direction code is shown as its number.
    default: return "code " + std::to_string(direction);
    }
}

std::string datatypeName(int32_t datatype) {
    switch (datatype) {
    case wire::datatype::kValue16: return "Value16";
    case wire::datatype::kValue8: return "Value8";
    case wire::datatype::kAudioStream: return "AudioStream";
    case wire::datatype::kValue32A: return "Value32A";
    case wire::datatype::kValue32B: return "Value32B";
    default: return "code " + std::to_string(datatype);
    }
}

std::string flagsText(uint32_t flags) {
    std::string text;
    // Named bits are cleared as they are appended, so the hex tail holds only bits none of the
    // three names covers.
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
    // A pin with no flags at all reads "-" rather than an empty column.
    return text.empty() ? "-" : text;
}

}  // namespace plughost
