/*
 * Turns a parsed patch file into a checked Patch and works out how its instances run. resolvePatch
 * loads each distinct library once, resolves every instance, pin, source, wire and recorded pin to
 * indices, then calls orderPatch. orderPatch rejects any loop of undelayed wires and lays the
 * instances out as groups (strongly connected components) in wire order. splitPatch reads that
 * order and those groups to cut the patch into parts for threads, and graphText reads the same
 * groups to draw loops in red. Nodes are numbered in the order of the file's modules, so every tie
 * broken by the smallest index is broken by instance name.
 */
#include "patch/graph.h"

#include <algorithm>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <sstream>

#include "child/child_process.h"
#include "patch/call_site.h"
#include "run/session.h"
#include "tool_error.h"

namespace plughost::patch {
namespace {

// A fault at a place in the patch file, named in its line as "FILE: PLACE: problem".
[[noreturn]] void fail(ExitCode code, const PatchFile& file, const JsonPath& where, const std::string& problem,
                       std::optional<std::string> instance = std::nullopt) {
    // Both the full line and the bare problem go through oneLine, so the fault text never spans
    // lines; the JsonPath and the optional instance travel with it for callers that point at the
    // place in the file.
    throw PatchFault(code, oneLine(file.path + ": " + where.text() + ": " + problem), where, oneLine(problem), std::move(instance));
}

// Kahn's algorithm over the given edges, the smallest ready index first.
// Returns the nodes it could order; those left over lie on or behind a cycle.
std::vector<int32_t> orderByEdges(const std::vector<int32_t>& members,
                                  const std::vector<std::pair<int32_t, int32_t>>& edges) {
    // waiting counts each member's predecessors not yet placed; next lists successors once per
    // edge, so a duplicate edge raises and later lowers the count by the same amount.
    std::map<int32_t, int32_t> waiting;
    std::map<int32_t, std::vector<int32_t>> next;
    // Every member starts at zero, so a node with no edges at all is ready at once and still
    // appears in the order.
    for (int32_t member : members) waiting[member] = 0;
    for (const auto& [from, to] : edges) {
        ++waiting[to];
        next[from].push_back(to);
    }
    // A min-heap, so among all ready nodes the smallest index is placed next; with nodes numbered
    // by name, this breaks ties alphabetically.
    std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>> ready;
    for (const auto& [member, count] : waiting)
        if (count == 0) ready.push(member);
    std::vector<int32_t> order;
    while (!ready.empty()) {
        const int32_t member = ready.top();
        ready.pop();
        order.push_back(member);
        // Placing a node lowers each successor's count, and a successor becomes ready only when
        // all its predecessors are placed. Example: members {0,1,2} with edges 1->0 and 2->0 give
        // the order 1, 2, 0.
        for (int32_t to : next[member])
            if (--waiting[to] == 0) ready.push(to);
    }
    // The result is shorter than members exactly when some member lies on a cycle or is reached
    // only through one.
    return order;
}

// Strongly connected components (iterative Tarjan); component number per node.
std::vector<int32_t> components(size_t nodeCount, const std::vector<std::vector<int32_t>>& next, int32_t& count) {
    // index is each node's discovery number (-1 while unvisited); low is the smallest discovery
    // number reachable from its subtree through nodes still on the stack; component is the answer.
    std::vector<int32_t> index(nodeCount, -1), low(nodeCount, 0), component(nodeCount, -1);
    std::vector<bool> onStack(nodeCount, false);
    std::vector<int32_t> stack;
    // calls replaces recursion: each frame holds a node and the position of its next out-edge to
    // try, so a long chain of wires cannot exhaust the native stack.
    std::vector<std::pair<int32_t, size_t>> calls;
    int32_t counter = 0;
    count = 0;
    for (size_t root = 0; root < nodeCount; ++root) {
        if (index[root] >= 0) continue;
        calls.push_back({static_cast<int32_t>(root), 0});
        while (!calls.empty()) {
            // A reference into calls: it is used only before the push_back below, after which the
            // loop continues and takes a fresh reference.
            auto& [node, edge] = calls.back();
            const auto n = static_cast<size_t>(node);
            // A frame's first pass numbers its node and pushes it on the Tarjan stack.
            if (edge == 0 && index[n] < 0) {
                index[n] = low[n] = counter++;
                stack.push_back(node);
                onStack[n] = true;
            }
            // One edge is handled per pass: an unvisited target gets its own frame, while a target
            // still on the stack belongs to the current search and can lower this node's low.
            if (edge < next[n].size()) {
                const auto to = static_cast<size_t>(next[n][edge++]);
                if (index[to] < 0) {
                    calls.push_back({static_cast<int32_t>(to), 0});
                } else if (onStack[to]) {
                    low[n] = std::min(low[n], index[to]);
                }
                continue;
            }
            // A node whose low equals its own index roots a component: it and everything above it
            // on the stack take the next component number, so components are numbered in the order
            // they finish.
            if (low[n] == index[n]) {
                int32_t member = -1;
                do {
                    member = stack.back();
                    stack.pop_back();
                    onStack[static_cast<size_t>(member)] = false;
                    component[static_cast<size_t>(member)] = count;
                } while (member != node);
                ++count;
            }
            const int32_t finished = node;
            calls.pop_back();
            // Returning to the parent carries the finished child's low up, as the recursive form
            // does after its call returns.
            if (!calls.empty()) {
                const auto parent = static_cast<size_t>(calls.back().first);
                low[parent] = std::min(low[parent], low[static_cast<size_t>(finished)]);
            }
        }
    }
    return component;
}

// A loop among the nodes Kahn's algorithm left over, as its wires in order,
// starting at the smallest instance name on it. Every node left over has a
// wire in from another left over, so walking those backwards must close a loop.
std::vector<const Wire*> findLoop(const Patch& patch, const std::vector<bool>& leftOver) {
    // into holds, for each left-over node, the first undelayed wire that reaches it from another
    // left-over node; only such wires can form the loop that Kahn's algorithm could not order.
    std::vector<const Wire*> into(patch.nodes.size(), nullptr);
    for (const Wire& wire : patch.wires) {
        const auto from = static_cast<size_t>(wire.from.node), to = static_cast<size_t>(wire.to.node);
        if (wire.delay == 0 && leftOver[from] && leftOver[to] && !into[to]) into[to] = &wire;
    }
    // The walk starts at the smallest left-over index, which may lie behind the loop rather than
    // on it; the walk below handles both cases.
    int32_t node = static_cast<int32_t>(std::find(leftOver.begin(), leftOver.end(), true) - leftOver.begin());
    std::vector<int32_t> seenAt(patch.nodes.size(), -1);
    std::vector<const Wire*> walked;
    // Incoming wires are followed backwards, and each node records the step at which it was first
    // met; the first node met twice closes the loop. Example: left-over nodes 1 and 2 with wires
    // 1->2 and 2->1 start at 1, take 2->1 and then 1->2, and meet 1 again.
    while (seenAt[static_cast<size_t>(node)] < 0) {
        seenAt[static_cast<size_t>(node)] = static_cast<int32_t>(walked.size());
        walked.push_back(into[static_cast<size_t>(node)]);
        node = walked.back()->from.node;
    }
    // Only the wires from the repeated node's first visit onwards form the loop; any before it
    // lead into it. Reversing puts them in flow order, and rotating starts at the wire leaving the
    // smallest index, so a given loop is reported from the same start each time.
    std::vector<const Wire*> loop(walked.begin() + seenAt[static_cast<size_t>(node)], walked.end());
    std::reverse(loop.begin(), loop.end());
    const auto first = std::min_element(loop.begin(), loop.end(),
                                        [](const Wire* a, const Wire* b) { return a->from.node < b->from.node; });
    std::rotate(loop.begin(), first, loop.end());
    return loop;
}

}  // namespace

bool Patch::isOutput(PinRef pin) const { return pinInfo(pin).isOutput(); }

std::string Patch::pinText(PinRef pin) const {
    return nodes[static_cast<size_t>(pin.node)].name + "." + pinInfo(pin).name;
}

std::string Patch::wireText(const Wire& wire) const {
    // Example: a wire from a.OUT to b.IN with delay 3 reads "a.OUT -> b.IN, delay 3"; a zero delay
    // adds nothing.
    return pinText(wire.from) + " -> " + pinText(wire.to) + (wire.delay ? ", delay " + std::to_string(wire.delay) : "");
}

void orderPatch(Patch& patch) {
    const size_t nodeCount = patch.nodes.size();
    std::vector<int32_t> all(nodeCount);
    for (size_t i = 0; i < nodeCount; ++i) all[i] = static_cast<int32_t>(i);
    // The first pass uses only undelayed wires: a delayed wire reads an earlier sample and forces
    // no order, while a cycle of undelayed wires has no valid order at all.
    std::vector<std::pair<int32_t, int32_t>> direct;
    for (const Wire& wire : patch.wires)
        if (wire.delay == 0) direct.push_back({wire.from.node, wire.to.node});
    const std::vector<int32_t> directOrder = orderByEdges(all, direct);
    // Some node could not be placed, so one loop is reported, its pins listed as the from and to
    // of each wire in turn, for example a.out -> b.in -> b.out -> a.in.
    if (directOrder.size() < nodeCount) {
        std::vector<bool> leftOver(nodeCount, true);
        for (int32_t node : directOrder) leftOver[static_cast<size_t>(node)] = false;
        const std::vector<const Wire*> loop = findLoop(patch, leftOver);
        std::vector<std::string> pins;
        for (const Wire* wire : loop) {
            pins.push_back(patch.pinText(wire->from));
            pins.push_back(patch.pinText(wire->to));
        }
        std::string text;
        for (const std::string& pin : pins) text += (text.empty() ? "" : " -> ") + pin;
        // Its first wire is the place in the file; the page draws the whole loop from its pins.
        const JsonPath first = JsonPath().key("wires").index(static_cast<size_t>(loop.front() - patch.wires.data()));
        const std::string problem = oneLine("a loop without a delay: " + text + " (give one of its wires a delay)");
        // Unlike fail(), the message names only "wires" after the file path, while the fault's
        // path points at the loop's first wire.
        throw PatchFault(ExitCode::Usage, oneLine(patch.file.path + ": wires: ") + problem, first, problem, std::nullopt,
                         std::move(pins));
    }

    // The second pass uses every wire, delayed or not, so instances on a loop closed only by
    // delays still fall into one component and run as one group.
    std::vector<std::vector<int32_t>> next(nodeCount);
    for (const Wire& wire : patch.wires) next[static_cast<size_t>(wire.from.node)].push_back(wire.to.node);
    int32_t componentCount = 0;
    const std::vector<int32_t> component = components(nodeCount, next, componentCount);
    // Components named by their smallest node, so that ties go by instance name.
    std::vector<int32_t> smallest(static_cast<size_t>(componentCount), static_cast<int32_t>(nodeCount));
    // Each entry starts at nodeCount, above any index, and is lowered to its component's least
    // member. Example: a component of nodes 4 and 2 is named 2.
    for (size_t i = 0; i < nodeCount; ++i) {
        int32_t& least = smallest[static_cast<size_t>(component[i])];
        least = std::min(least, static_cast<int32_t>(i));
    }
    std::vector<std::pair<int32_t, int32_t>> between;
    std::vector<std::vector<int32_t>> members(static_cast<size_t>(componentCount));
    std::vector<Group> groups(static_cast<size_t>(componentCount));
    for (size_t i = 0; i < nodeCount; ++i) members[static_cast<size_t>(component[i])].push_back(static_cast<int32_t>(i));
    std::vector<std::vector<std::pair<int32_t, int32_t>>> inside(static_cast<size_t>(componentCount));
    // Wires between components become edges between the components' leaders; a wire inside one
    // marks its group as a loop, even a single instance wired to itself through a delay.
    for (const Wire& wire : patch.wires) {
        const int32_t from = component[static_cast<size_t>(wire.from.node)];
        const int32_t to = component[static_cast<size_t>(wire.to.node)];
        if (from != to) {
            between.push_back({smallest[static_cast<size_t>(from)], smallest[static_cast<size_t>(to)]});
            continue;
        }
        Group& group = groups[static_cast<size_t>(from)];
        group.loop = true;
        // Undelayed inner wires order the members; delayed ones only bound the stretch, which
        // keeps the smallest delay seen, 0 meaning none yet. Example: inner delays 64 and 16 give
        // a stretchLimit of 16.
        if (wire.delay == 0) inside[static_cast<size_t>(from)].push_back({wire.from.node, wire.to.node});
        else group.stretchLimit = group.stretchLimit ? std::min(group.stretchLimit, wire.delay) : wire.delay;
    }
    std::vector<int32_t> leaders;
    for (int32_t least : smallest) leaders.push_back(least);
    patch.order.clear();
    patch.groups.clear();
    // The components form no cycle, so every leader is placed; each group's members are appended
    // in one run, which makes first and count a contiguous slice of patch.order.
    for (int32_t leader : orderByEdges(leaders, between)) {
        const auto c = static_cast<size_t>(component[static_cast<size_t>(leader)]);
        Group group = groups[c];
        group.first = patch.order.size();
        group.count = members[c].size();
        // Inside a component the undelayed wires form no cycle, as the first pass showed, so every
        // member is placed.
        for (int32_t node : orderByEdges(members[c], inside[c])) patch.order.push_back(node);
        patch.groups.push_back(group);
    }
}

std::vector<Part> splitPatch(const Patch& patch, int64_t blockSize, int32_t threads, int64_t leastWork) {
    const size_t groupCount = patch.groups.size();
    // groupOf maps each node back to its group; a group is kept to one thread when any of its
    // instances uses a library kept to one thread.
    std::vector<size_t> groupOf(patch.nodes.size());
    std::vector<bool> oneThread(groupCount, false);
    for (size_t g = 0; g < groupCount; ++g)
        for (size_t i = 0; i < patch.groups[g].count; ++i) {
            const auto node = static_cast<size_t>(patch.order[patch.groups[g].first + i]);
            groupOf[node] = g;
            // An empty patch.oneThread means no library is kept to one thread.
            if (!patch.oneThread.empty() && patch.oneThread[patch.nodes[node].library]) oneThread[g] = true;
        }
    // Work is counted in instances: each instance weighs one, whatever its module.
    auto weight = [&](size_t g) { return static_cast<int64_t>(patch.groups[g].count); };
    const auto total = static_cast<int64_t>(patch.nodes.size());
    // A part aims at a sixteenth of each thread's share, but holds at least enough instances to
    // reach leastWork instance-frames a block. Example: 1000 instances, 4 threads, leastWork 8192
    // and 256-frame blocks give max(1, ceil(1000/64)=16, ceil(8192/256)=32) = 32.
    const int64_t partSize = std::max<int64_t>({1, (total + threads * kPartsPerThread - 1) / (threads * kPartsPerThread),
                                                (leastWork + blockSize - 1) / blockSize});

    std::vector<Part> parts;
    // With one thread, or with parts as large as the whole patch, a single part holds every group.
    if (threads <= 1 || partSize >= total) {
        Part whole;
        for (size_t g = 0; g < groupCount; ++g) whole.groups.push_back(g);
        whole.oneThread = std::find(oneThread.begin(), oneThread.end(), true) != oneThread.end();
        whole.instances = total;
        parts.push_back(std::move(whole));
        return parts;
    }

    // The groups whose block each group reads (always earlier ones), and the
    // clusters they join, numbered in the order of their first group.
    std::vector<std::vector<size_t>> reads(groupCount);
    // Union-find over groups joins sets by root[larger] = smaller, so each cluster's root is its
    // smallest group index.
    std::vector<size_t> root(groupCount);
    for (size_t g = 0; g < groupCount; ++g) root[g] = g;
    auto find = [&](size_t g) {
        while (root[g] != g) g = root[g] = root[root[g]];
        return g;
    };
    for (const Wire& wire : patch.wires) {
        const size_t from = groupOf[static_cast<size_t>(wire.from.node)], to = groupOf[static_cast<size_t>(wire.to.node)];
        // A wire inside one group, or one with a delay of at least a block, neither joins two
        // groups nor makes a read dependency.
        if (wire.delay >= blockSize || from == to) continue;
        reads[to].push_back(from);
        const size_t a = find(from), b = find(to);
        root[std::max(a, b)] = std::min(a, b);
    }
    std::vector<size_t> level(groupCount, 0);
    std::vector<std::vector<size_t>> clusters;
    std::vector<size_t> clusterOf(groupCount, SIZE_MAX);
    // Groups are visited in patch order, so every group a group reads already has its level: the
    // new level is one more than the highest level read, or 0 when nothing is read.
    for (size_t g = 0; g < groupCount; ++g) {
        std::sort(reads[g].begin(), reads[g].end());
        reads[g].erase(std::unique(reads[g].begin(), reads[g].end()), reads[g].end());
        for (size_t from : reads[g]) level[g] = std::max(level[g], level[from] + 1);
        // A cluster is numbered when its root is first met, which is at its smallest group, so
        // clusters come out in patch order and each lists its groups in order.
        const size_t leader = find(g);
        if (clusterOf[leader] == SIZE_MAX) {
            clusterOf[leader] = clusters.size();
            clusters.emplace_back();
        }
        clusters[clusterOf[leader]].push_back(g);
    }

    Part packed;  // clusters smaller than a part, together
    // close emits a non-empty part with its groups sorted back into patch order, then leaves the
    // variable as an empty part for reuse.
    auto close = [&](Part& part) {
        if (part.groups.empty()) return;
        std::sort(part.groups.begin(), part.groups.end());
        parts.push_back(std::move(part));
        part = Part{};
    };
    auto add = [&](Part& part, size_t g) {
        part.groups.push_back(g);
        part.instances += weight(g);
    };
    for (std::vector<size_t>& cluster : clusters) {
        int64_t size = 0;
        for (size_t g : cluster) size += weight(g);
        // A cluster smaller than partSize is never split: it joins the shared packed part, which
        // is emitted once it reaches partSize.
        if (size < partSize) {
            for (size_t g : cluster) add(packed, g);
            if (packed.instances >= partSize) close(packed);
            continue;
        }
        // A large cluster first flushes packed, so its pieces never share a part with small
        // clusters; its groups are then taken level by level, and the stable sort keeps patch
        // order within each level.
        close(packed);
        std::stable_sort(cluster.begin(), cluster.end(), [&](size_t a, size_t b) { return level[a] < level[b]; });
        Part piece;
        for (size_t at = 0; at < cluster.size();) {
            // A level that does not fit the piece whole starts a new one, and is cut into parts of its own.
            size_t end = at;
            int64_t levelSize = 0;
            // levelSize sums the weights of the run of groups that share the current level, and
            // end marks where that run stops.
            for (; end < cluster.size() && level[cluster[end]] == level[cluster[at]]; ++end) levelSize += weight(cluster[end]);
            // Example with partSize 2 and one instance per group, levels 0,0,1,1,1,2: the first
            // piece takes both level-0 groups; level 1 would overflow it, so it closes, and level
            // 1 fills one piece of two and starts another, which the level-2 group then joins.
            if (piece.instances + levelSize > partSize) close(piece);
            for (; at < end; ++at) {
                // Within a level a full piece closes before the next group is added, so a piece
                // goes past partSize by less than its last group's weight.
                if (piece.instances >= partSize) close(piece);
                add(piece, cluster[at]);
            }
        }
        close(piece);
    }
    // Small clusters still waiting in packed form the last part.
    close(packed);

    // With all parts built, each part takes the one-thread marks of its groups and waits for the
    // parts of every group its groups read, excluding itself, sorted and made unique.
    std::vector<size_t> partOf(groupCount);
    for (size_t p = 0; p < parts.size(); ++p)
        for (size_t g : parts[p].groups) {
            partOf[g] = p;
            if (oneThread[g]) parts[p].oneThread = true;
        }
    for (size_t g = 0; g < groupCount; ++g)
        for (size_t from : reads[g])
            if (partOf[from] != partOf[g]) parts[partOf[g]].waitsFor.push_back(partOf[from]);
    for (Part& part : parts) {
        std::sort(part.waitsFor.begin(), part.waitsFor.end());
        part.waitsFor.erase(std::unique(part.waitsFor.begin(), part.waitsFor.end()), part.waitsFor.end());
    }
    return parts;
}

Patch resolvePatch(PatchFile file) {
    Patch patch;
    patch.file = std::move(file);
    // libraryOf maps a library path to its index in libraries, so instances that share a path
    // share one loaded library; nodeOf maps each instance name to its node index.
    std::map<std::string, size_t> libraryOf;
    std::map<std::string, int32_t> nodeOf;
    patch.nodes.reserve(patch.file.modules.size());
    // Node indices follow the order of file.modules, the same order instanceCalled uses to map a
    // call code back to an instance.
    for (const auto& [name, path] : patch.file.modules) {
        auto found = libraryOf.find(path);
        if (found == libraryOf.end()) {
            // Loading runs module code: a crash or hang in it is named by the
            // library and its instances (those of its first user's library), as
            // one while processing is.
            child::watchCalling(child::watchSlots[0], callCode(patch.nodes.size(), CallKind::Load));
            try {
                patch.libraries.push_back(std::make_shared<const Library>(loadLibrary(path)));
                patch.modules.push_back(describeModule(*patch.libraries.back()));
            } catch (const ToolError& error) {
                // A load or describe error becomes a fault at this instance's modules entry,
                // keeping the error's exit code.
                fail(error.code, patch.file, JsonPath().key("modules").key(name), error.what(), name);
            }
            child::watchCalling(child::watchSlots[0], child::kNoCall);
            patch.libraryPaths.push_back(path);
            // Recording the path as loaded makes later instances of it skip the load.
            found = libraryOf.emplace(path, patch.libraries.size() - 1).first;
        }
        nodeOf[name] = static_cast<int32_t>(patch.nodes.size());
        patch.nodes.push_back({name, found->second});
    }
    patch.oneThread.assign(patch.libraries.size(), false);
    // A library is kept to one thread when its path is in the file's oneThread set.
    for (const auto& [path, index] : libraryOf) patch.oneThread[index] = patch.file.oneThread.count(path) > 0;

    // pinOf resolves instance.pin: an unknown instance lists every known name in nodeOf's sorted
    // order, and an unknown pin keeps findPin's exit code, prefixed with the instance.
    auto pinOf = [&](const PinName& name) -> PinRef {
        auto node = nodeOf.find(name.instance);
        if (node == nodeOf.end()) {
            std::string names;
            for (const auto& [known, index] : nodeOf) names += (names.empty() ? "" : ", ") + known;
            fail(ExitCode::UnknownPin, patch.file, name.where, "no instance '" + name.instance + "' (instances: " + names + ")");
        }
        try {
            return {node->second, findPin(patch.moduleOf(node->second), name.pin)};
        } catch (const ToolError& error) {
            fail(error.code, patch.file, name.where, "instance " + name.instance + ": " + error.what());
        }
    };

    // fedBy records, for each input pin, the place in the file that first fed it, so a second
    // source or wire into that pin is reported with both places.
    std::map<std::pair<int32_t, int32_t>, std::string> fedBy;
    auto feed = [&](PinRef pin, const JsonPath& at) {
        const auto [found, added] = fedBy.emplace(std::make_pair(pin.node, pin.pin), at.text());
        if (!added) fail(ExitCode::Usage, patch.file, at, patch.pinText(pin) + " is fed twice (also by " + found->second + ")");
    };
    patch.sources.reserve(patch.file.inputs.size());
    // Sources must land on inputs and count as feeds, so a source and a wire into the same pin
    // collide, the wire being the one reported.
    for (SourceText& input : patch.file.inputs) {
        const PinRef pin = pinOf(input.pin);
        if (patch.isOutput(pin))
            fail(ExitCode::Usage, patch.file, input.pin.where, patch.pinText(pin) + " is an output; sources feed inputs");
        feed(pin, input.pin.where);
        // key rebuilds the inputs entry as written, instance.pin; made stays null here.
        patch.sources.push_back({pin, std::move(input.text), input.pin.instance + "." + input.pin.pin, nullptr});
    }
    patch.wires.reserve(patch.file.wires.size());
    for (const WireText& text : patch.file.wires) {
        const Wire wire{pinOf(text.from), pinOf(text.to), text.delay};
        // A wire must run from an output to an input, and its target counts as fed.
        if (!patch.isOutput(wire.from))
            fail(ExitCode::Usage, patch.file, text.from.where,
                 "a wire starts at an output; " + patch.pinText(wire.from) + " is an input");
        if (patch.isOutput(wire.to))
            fail(ExitCode::Usage, patch.file, text.to.where, "a wire ends at an input; " + patch.pinText(wire.to) + " is an output");
        feed(wire.to, text.where);
        patch.wires.push_back(wire);
    }
    // Recorded pins are only resolved: they may be inputs or outputs, and may repeat.
    for (const PinName& name : patch.file.record) patch.record.push_back(pinOf(name));
    // Ordering needs every wire resolved and throws for an undelayed loop before the file's name
    // lists are dropped.
    orderPatch(patch);
    // The file's name-level lists are released, now that nodes, sources, wires and record hold
    // what they named.
    letGo(patch.file.modules);
    letGo(patch.file.inputs);
    letGo(patch.file.wires);
    letGo(patch.file.record);
    return patch;
}

std::string graphText(const Patch& patch) {
    // A DOT string: one line, its quotes and backslashes escaped.
    auto quoted = [](const std::string& text) {
        std::string out = "\"";
        for (char c : oneLine(text)) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    // Text inside a record label: its field marks escaped, line breaks dropped.
    auto field = [](const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n' || c == '\r') c = ' ';
            // Example: a pin named a|b becomes a\|b; spaces are escaped as well, and line breaks
            // were turned into spaces above.
            if (std::string("{}|<>\"\\ ").find(c) != std::string::npos) out += '\\';
            out += c;
        }
        return out;
    };
    // inLoop and groupOf are filled from patch.groups, so a node appears as in a loop only after
    // orderPatch has run; a node in no group keeps -1 and is drawn plain.
    std::vector<bool> inLoop(patch.nodes.size(), false);
    std::vector<int32_t> groupOf(patch.nodes.size(), -1);
    for (size_t g = 0; g < patch.groups.size(); ++g)
        for (size_t i = 0; i < patch.groups[g].count; ++i) {
            const auto node = static_cast<size_t>(patch.order[patch.groups[g].first + i]);
            groupOf[node] = static_cast<int32_t>(g);
            inLoop[node] = patch.groups[g].loop;
        }
    std::ostringstream out;
    out << "digraph patch {\n  rankdir=LR;\n  node [shape=record];\n";
    for (size_t n = 0; n < patch.nodes.size(); ++n) {
        // Each node is a record: inputs on the left, the instance name over the module id in the
        // middle, outputs on the right; each pin is a port named p plus its index, which the edges
        // address.
        const ModuleInfo& module = patch.modules[patch.nodes[n].library];
        std::string inputs, outputs;
        for (const PinInfo& pin : module.pins) {
            std::string& side = pin.isOutput() ? outputs : inputs;
            side += (side.empty() ? "" : "|") + std::string("<p") + std::to_string(pin.index) + "> " + field(pin.name);
        }
        std::string label = "{{" + inputs + "}|" + patch.nodes[n].name + "\\n" + field(module.id) + "|{" + outputs + "}}";
        // Nodes are named n plus their index, and an instance in a loop group is outlined red.
        out << "  n" << n << " [label=\"" << label << "\"" << (inLoop[n] ? ", color=red" : "") << "];\n";
    }
    // Each source a small node of its own, its text the label, an edge into its pin.
    for (size_t s = 0; s < patch.sources.size(); ++s) {
        const Source& source = patch.sources[s];
        out << "  s" << s << " [shape=box, style=rounded, label=" << quoted(source.text) << "];\n";
        out << "  s" << s << " -> n" << source.pin.node << ":p" << source.pin.pin << ";\n";
    }
    for (const Wire& wire : patch.wires) {
        // A wire is drawn as a loop wire only when both ends lie in the same loop group; a wire
        // leaving a loop for another group stays plain.
        const bool loop = inLoop[static_cast<size_t>(wire.from.node)] &&
                          groupOf[static_cast<size_t>(wire.from.node)] == groupOf[static_cast<size_t>(wire.to.node)];
        out << "  n" << wire.from.node << ":p" << wire.from.pin << " -> n" << wire.to.node << ":p" << wire.to.pin;
        std::string attributes;
        // Attributes are comma-joined only when there is more than one, for example [label="delay
        // 3", color=red, style=bold].
        if (wire.delay) attributes += "label=" + quoted("delay " + std::to_string(wire.delay));
        if (loop) attributes += std::string(attributes.empty() ? "" : ", ") + "color=red, style=bold";
        if (!attributes.empty()) out << " [" << attributes << "]";
        out << ";\n";
    }
    out << "}\n";
    return out.str();
}

}  // namespace plughost::patch
