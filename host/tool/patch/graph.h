// A patch checked against its libraries: instances with their modules' pins,
// sources, wires and recorded pins by index, and the order the instances run in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "describe/describe.h"
#include "patch/patch_file.h"
#include "sources/sources.h"

namespace plughost::patch {

struct PinRef {
    int32_t node = 0;
    int32_t pin = 0;
    bool operator==(const PinRef& other) const { return node == other.node && pin == other.pin; }
};

struct Node {
    std::string name;
    std::string libraryPath;
    size_t library = 0;  // into Patch::libraries and Patch::modules
};

struct Wire {
    PinRef from, to;
    int64_t delay = 0;
};

struct Source {
    PinRef pin;
    std::string text;  // as run -i takes it, file paths resolved
    // A source its maker made itself (run's, the guide's samples), read by
    // every render in place of one parsed from the text.
    std::shared_ptr<SignalSource> made;
};

// Instances that run together: one instance, or a loop (every instance on
// wires that lead back to one another), which must run in stretches no
// longer than its shortest delay so that each delayed sample exists when read.
struct Group {
    size_t first = 0, count = 0;  // into Patch::order
    bool loop = false;
    int64_t stretchLimit = 0;     // loops: the shortest delay on a wire inside; 0 for none
};

struct Patch {
    PatchFile file;
    std::vector<std::shared_ptr<const Library>> libraries;  // one per library path
    std::vector<ModuleInfo> modules;                  // what each library describes
    std::vector<Node> nodes;                          // sorted by name
    std::vector<Source> sources;
    std::vector<Wire> wires;
    std::vector<PinRef> record;
    std::vector<int32_t> order;  // nodes in the order they run: groups one after the other
    std::vector<Group> groups;

    const ModuleInfo& moduleOf(int32_t node) const { return modules[nodes[static_cast<size_t>(node)].library]; }
    const PinInfo& pinInfo(PinRef pin) const { return moduleOf(pin.node).pins[static_cast<size_t>(pin.pin)]; }
    bool isOutput(PinRef pin) const;
    std::string pinText(PinRef pin) const;  // "instance.pin"
    std::string wireText(const Wire& wire) const;  // "a.OUT -> b.upSET" (", delay 3")
};

// Loads each library (errors name the instance: 3 to 6), checks every name
// (unknown instance or pin: 7; an input fed twice, a wire into an output or
// out of an input, a source on an output: 2) and orders the instances. A loop
// of wires without a delay is a usage error listing the loop's pins in order.
// Source texts are checked by the render that opens them.
Patch resolvePatch(PatchFile file);

// The order of the instances: groups (loops and single instances) in the order
// the wires give, ties broken by the smallest instance name in a group; inside
// a loop, by its wires without a delay, ties by name. Throws ToolError(Usage)
// for a loop of wires without a delay.
void orderPatch(Patch& patch);

// The patch as a Graphviz graph: instances as nodes with their pins, wires
// with their delays, the wires of loops drawn bold and red.
std::string graphText(const Patch& patch);

}  // namespace plughost::patch
