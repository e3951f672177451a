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
    size_t library = 0;  // into Patch::libraries, Patch::libraryPaths and Patch::modules
};

struct Wire {
    PinRef from, to;
    int64_t delay = 0;
};

struct Source {
    PinRef pin;
    std::string text;  // as run -i takes it, file paths resolved
    std::string key;   // its inputs entry's key, as the file writes it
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

// The names of the file's modules, inputs, wires and record are resolved
// into nodes, sources, wires and record, and not kept in `file` beside them.
struct Patch {
    PatchFile file;
    std::vector<std::shared_ptr<const Library>> libraries;  // one per library path
    std::vector<std::string> libraryPaths;            // as the file's modules name them, resolved
    std::vector<ModuleInfo> modules;                  // what each library describes
    std::vector<bool> oneThread;                      // per library: its instances all run on one thread
    std::vector<Node> nodes;                          // sorted by name
    std::vector<Source> sources;
    std::vector<Wire> wires;
    std::vector<PinRef> record;
    std::vector<int32_t> order;  // nodes in the order they run: groups one after the other
    std::vector<Group> groups;

    const ModuleInfo& moduleOf(int32_t node) const { return modules[nodes[static_cast<size_t>(node)].library]; }
    const std::string& libraryPathOf(int32_t node) const { return libraryPaths[nodes[static_cast<size_t>(node)].library]; }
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

// A part of the patch that one thread runs through a block while other
// threads run theirs: whole groups, in patch order, so that a part never
// hands a block over between threads inside a group, nor per instance.
struct Part {
    std::vector<size_t> groups;    // into Patch::groups, in patch order
    std::vector<size_t> waitsFor;  // earlier parts whose block this one reads, each once
    bool oneThread = false;        // it holds an instance of a library kept to one thread
    int64_t instances = 0;
};

// How the patch is split for `threads` threads running blocks of
// `blockSize` frames, parts in an order every thread can claim them in: a
// part waits only for parts before it. A wire without a delay, or with one
// shorter than a block, joins what it connects, as its reader needs the
// writer's block first; a delay of at least a block separates its ends,
// which then read only blocks already run. Groups that nothing joins are
// packed into parts of about equal size; a joined cluster larger than a
// part is cut between the levels of its wires (groups of one level read
// nothing from one another), so that the parts of one level can run at once.
// A part holds at least `leastWork` instance-frames a block where the patch
// has that many, so that a hand-off costs little against the work it
// passes on; with one thread, or less work, the patch is one part.
inline constexpr int32_t kPartsPerThread = 16;
inline constexpr int64_t kLeastPartWork = 8192;
std::vector<Part> splitPatch(const Patch& patch, int64_t blockSize, int32_t threads, int64_t leastWork = kLeastPartWork);

// The patch as a Graphviz graph: instances as nodes with their pins, wires
// with their delays, the wires of loops drawn bold and red.
std::string graphText(const Patch& patch);

}  // namespace plughost::patch
