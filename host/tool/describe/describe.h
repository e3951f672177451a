// What a library says about itself: texts and pin descriptions, read through
// one instance, and the names of its numbers; shared by every command that
// loads a module.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plughost/instance.h"
#include "plughost/library.h"
#include "tool_error.h"

namespace plughost {

struct PinInfo {
    int32_t index;        // pin index as the host counts pins
    int32_t description;  // description index
    std::string name;
    int32_t direction;
    int32_t datatype;
    bool hasDefault;
    std::string defaultText;
    bool hasExtra;
    std::string extraText;
    uint32_t flags;
    bool hasVariable;
    bool isOutput() const { return direction == wire::direction::kOutput; }
};

struct ModuleInfo {
    std::string library;
    std::string id, name, about;
    int32_t stamp;
    std::vector<PinInfo> pins;
};

// The exit code of a load failure: 3 not found, 4 not loadable, 5 export missing.
ExitCode exitCodeOf(const LoadError& error);
// Checks and loads the library, throwing ToolError with the stage's exit code on failure.
Library loadLibrary(const std::string& path);
// Describes module 0; throws ToolError when makeModule answers null.
ModuleInfo describeModule(const Library& library);
// Makes one instance of module 0; throws ToolError when makeModule answers null.
std::unique_ptr<Instance> makeInstance(const Library& library);

std::string directionName(int32_t direction);
std::string datatypeName(int32_t datatype);
std::string flagsText(uint32_t flags);

}  // namespace plughost
