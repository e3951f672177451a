/*
 * Runs one example patch file for the guide and gathers what its section shows. That is the file
 * name, the patch's "//" comment, a summary of the run settings, its instances and wires, an SVG
 * plot of the recorded pins and one line of text per recorded pin.
 */
#include "patch_example.h"

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "patch/engine.h"
#include "plughost/paths.h"
#include "scenarios.h"

namespace plughost::guide {
namespace {

constexpr size_t kChangesNamed = 8;  // per pin in its line; the plot shows them all

// The patch's "//" text: the engine reads the patch for running it and keeps no comment.
std::string commentOf(const std::string& path) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    // Parsing does not throw: an unreadable or malformed file, a root that is not an object, or a
    // "//" that is not a string each give an empty comment.
    const nlohmann::json root = nlohmann::json::parse(in, nullptr, false);
    const auto comment = root.is_object() ? root.find("//") : root.end();
    return comment != root.end() && comment->is_string() ? comment->get<std::string>() : std::string();
}

std::string pinLine(const patch::RecordedPin& pin) {
    std::string line = pin.name + " (" + (pin.output ? "output" : "input") + "): from " + volts(pin.start);
    if (pin.changeCount == 0) return line + ", no change";
    line += ", " + std::to_string(pin.changeCount) + (pin.changeCount == 1 ? " change: " : " changes: ");
    float before = pin.start;
    for (size_t i = 0; i < pin.listed.size() && i < kChangesNamed; ++i) {
        const OutputChange& change = pin.listed[i];
        // Each change is named against the value before it: a rise is up, a fall is down, and
        // equal or incomparable values such as NaN give to.
        const char* way = change.value > before ? "up" : change.value < before ? "down" : "to";
        line += (i ? ", " : "") + std::string(way) + " at " + std::to_string(change.frame);
        // Only levels other than 0 and 0.5, or non-finite ones, get their volts written after the
        // frame.
        if (!std::isfinite(change.value) || (change.value != 0.0f && change.value != 0.5f))
            line += " (" + volts(change.value) + ")";
        before = change.value;
    }
    // Only the first kChangesNamed changes are named; when changeCount is larger, the line ends
    // with ", ...".
    return line + (pin.changeCount > static_cast<int64_t>(kChangesNamed) ? ", ..." : "");
}

}  // namespace

PatchExample runExample(const std::string& path) {
    PatchExample example;
    example.file = utf8FromPath(pathFromUtf8(path).filename());
    example.comment = commentOf(path);
    const patch::Patch patch = patch::resolvePatch(patch::readPatch(path));
    RunSettings given;
    // The patch's own rate is used when the file names one; otherwise the RunSettings default
    // applies.
    given.sampleRate = patch.file.rate.value_or(given.sampleRate);
    const patch::RenderSettings settings = patch::settingsFor(patch, given);
    const auto rate = static_cast<int>(std::lround(settings.sampleRate));
    example.run = std::to_string(settings.frames) + " frames at " + std::to_string(rate) + " Hz, blocks of " +
                  std::to_string(settings.blockSize);
    for (const patch::Node& node : patch.nodes)
        example.instances.emplace_back(node.name, utf8FromPath(pathFromUtf8(patch.libraryPaths[node.library]).filename()));
    for (const patch::Wire& wire : patch.wires) example.wires.push_back(patch.wireText(wire));

    // The plot is passed to renderPatch, and its text is read only after the run returns.
    SvgPlot plot(patch::recordedTraces(patch), settings.frames, example.file, rate);
    const patch::PatchResult result = patch::renderPatch(patch, settings, {nullptr, nullptr, &plot, false});
    example.plot = plot.text(SvgPlot::Use::InPage);
    for (const patch::RecordedPin& pin : result.recorded) example.pinLines.push_back(pinLine(pin));
    return example;
}

}  // namespace plughost::guide
