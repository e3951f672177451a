/*
 * Builds a scenario's timing diagram as one SVG string, with pins as stacked lanes, inputs before
 * outputs, over one column per sample. A single Scale, taken from every finite sample of the run,
 * maps values to heights so that levels compare across lanes. stepPath draws each lane as a step
 * line, and notFiniteMarks covers NaN and infinite samples with grey boxes. Threshold lines, notes
 * and output-change marks are laid over these. diagramLegend draws a fixed key that uses the same
 * CSS classes.
 */
#include "diagram.h"

#include <algorithm>
#include <cmath>

#include "writers/xml.h"

namespace plughost::guide {
namespace {

using writers::xmlText;

// Layout in SVG user units: the plot starts kLeft in from the edge, which leaves room for pin
// names and level labels, and it spans kPlotWidth whatever the frame count.
constexpr double kLeft = 124, kPlotWidth = 640, kRight = 14, kTop = 6;
// kPad keeps the highest and lowest levels off a lane's edges, and kAxisHeight leaves room for the
// sample numbers below the lanes.
constexpr double kLaneHeight = 40, kLaneGap = 7, kPad = 6, kAxisHeight = 26;

using std::to_string;
std::string num(double value) { return writers::xmlNumber(value, 2); }

// The vertical scale every lane of one diagram shares, so levels compare across lanes.
struct Scale {
    double low, high;
    // Maps high to laneTop + kPad and low to laneTop + kLaneHeight - kPad. With low 0, high 0.5
    // and laneTop 6, a value of 0.5 gives 12 and 0 gives 40. high - low cannot be zero, because
    // timingDiagram starts the scale at 0 to 0.5 and only widens it.
    double y(double laneTop, double value) const {
        return laneTop + kPad + (high - value) / (high - low) * (kLaneHeight - 2 * kPad);
    }
};

// A step line through the samples, broken at samples that are not finite.
std::string stepPath(const std::vector<float>& samples, double top, const Scale& scale, double cell) {
    std::string d;
    bool penDown = false;
    for (size_t i = 0; i < samples.size(); ++i) {
        const float v = samples[i];
        if (!std::isfinite(v)) {
            penDown = false;
            continue;
        }
        const std::string y = num(scale.y(top, v));
        // Each finite sample fills its whole cell: a new run starts with M at the cell's left
        // edge, a changed value moves with V at that edge, and H extends the line to the right
        // edge. samples[i - 1] is finite here, because penDown is only set after a finite sample.
        if (!penDown) d += "M" + num(kLeft + cell * static_cast<double>(i)) + " " + y;
        else if (v != samples[i - 1]) d += "V" + y;
        d += "H" + num(kLeft + cell * static_cast<double>(i + 1));
        penDown = true;
    }
    // Empty when no sample is finite; callers then write no path element.
    return d;
}

std::string notFiniteMarks(const std::vector<float>& samples, double top, double cell) {
    std::string marks;
    for (size_t i = 0; i < samples.size(); ++i) {
        const float v = samples[i];
        if (std::isfinite(v)) continue;
        const double x = kLeft + cell * static_cast<double>(i);
        marks += "<rect class=\"nan\" x=\"" + num(x + 1) + "\" y=\"" + num(top + 2) + "\" width=\"" + num(cell - 2) +
                 "\" height=\"" + num(kLaneHeight - 4) + "\"/><text class=\"nan-label\" x=\"" + num(x + cell / 2) +
                 "\" y=\"" + num(top + kLaneHeight / 2 + 3) + "\">" + (std::isnan(v) ? "NaN" : v > 0 ? "+inf" : "-inf") +
                 "</text>";
    }
    return marks;
}

}  // namespace

std::string timingDiagram(const ModuleGuide& guide, const ScenarioRun& run) {
    const ModuleInfo& module = guide.module;
    const auto frames = static_cast<size_t>(run.scenario.frames);
    // The plot width is divided evenly, so 32 frames give cells 20 wide.
    const double cell = kPlotWidth / static_cast<double>(frames);

    // Inputs first, then outputs, each in pin order.
    std::vector<int32_t> lanes;
    // Lanes hold pin indexes: first every pin not listed as an output, then the outputs in
    // roles.outputs order. The isOutput test below relies on the outputs coming last.
    for (const PinInfo& pin : module.pins)
        if (std::find(guide.roles.outputs.begin(), guide.roles.outputs.end(), pin.index) == guide.roles.outputs.end())
            lanes.push_back(pin.index);
    for (int32_t pin : guide.roles.outputs) lanes.push_back(pin);

    // The scale always covers 0 to 0.5 and widens to the lowest and highest finite sample of any
    // pin, so a run that stays within 0.1..0.3 is drawn on 0..0.5.
    Scale scale{0.0, 0.5};
    for (const std::vector<float>& samples : run.samples)
        for (float v : samples)
            if (std::isfinite(v)) scale = {std::min(scale.low, double{v}), std::max(scale.high, double{v})};

    // With three lanes, 6 + 3 × 47 − 7 = 140, which makes the SVG 166 tall and 778 wide.
    const double lanesBottom = kTop + static_cast<double>(lanes.size()) * (kLaneHeight + kLaneGap) - kLaneGap;
    const double height = lanesBottom + kAxisHeight;
    const double width = kLeft + kPlotWidth + kRight;
    std::string s = "<svg class=\"diagram\" role=\"img\" width=\"" + num(width) + "\" height=\"" + num(height) +
                    "\" viewBox=\"0 0 " + num(width) + " " + num(height) + "\" aria-label=\"" +
                    xmlText(run.scenario.title) + "\">\n";

    // One column per sample, numbered below.
    std::string grid, numbers;
    // frames + 1 grid lines bound the frames cells; only the cells are numbered, centred and
    // counting from 0.
    for (size_t i = 0; i <= frames; ++i) {
        const double x = kLeft + cell * static_cast<double>(i);
        grid += "M" + num(x) + " " + num(kTop) + "V" + num(lanesBottom);
        if (i < frames)
            numbers += "<text x=\"" + num(x + cell / 2) + "\" y=\"" + num(lanesBottom + 16) + "\">" + to_string(i) +
                       "</text>";
    }
    s += "<path class=\"grid\" d=\"" + grid + "\"/>\n";
    s += "<g class=\"sample-numbers\"><text class=\"axis-label\" x=\"" + num(kLeft - 8) + "\" y=\"" +
         num(lanesBottom + 16) + "\">sample</text>" + numbers + "</g>\n";

    // Where the module switches: the threshold pin's samples, or the level found.
    const bool thresholdPin = guide.roles.threshold >= 0;
    const bool knownLevel = guide.threshold.source == Threshold::Source::Probed;
    for (size_t lane = 0; lane < lanes.size(); ++lane) {
        const int32_t pin = lanes[lane];
        // Pins are indexed by pin index, so this relies on each pin's index matching its position
        // in module.pins; run.samples is indexed the same way.
        const PinInfo& info = module.pins[static_cast<size_t>(pin)];
        const std::vector<float>& samples = run.samples[static_cast<size_t>(pin)];
        const bool isOutput = lane >= lanes.size() - guide.roles.outputs.size();
        const double top = kTop + static_cast<double>(lane) * (kLaneHeight + kLaneGap);
        const bool trigger = std::find(guide.roles.triggers.begin(), guide.roles.triggers.end(), pin) !=
                             guide.roles.triggers.end();
        const char* role = isOutput ? "output" : pin == guide.roles.threshold ? "threshold" : "input";
        s += "<g class=\"lane " + std::string(isOutput ? "out" : "in") + "\">";
        s += "<rect class=\"lane-bg\" x=\"" + num(kLeft) + "\" y=\"" + num(top) + "\" width=\"" + num(kPlotWidth) +
             "\" height=\"" + num(kLaneHeight) + "\"/>";
        s += "<text class=\"pin-name\" x=\"6\" y=\"" + num(top + 17) + "\">" + xmlText(info.name) + "</text>";
        s += "<text class=\"pin-role\" x=\"6\" y=\"" + num(top + 31) + "\">" + role + "</text>";
        s += "<text class=\"level\" x=\"" + num(kLeft - 5) + "\" y=\"" + num(scale.y(top, scale.high) + 3) + "\">" +
             xmlText(volts(static_cast<float>(scale.high))) + "</text>";
        s += "<text class=\"level\" x=\"" + num(kLeft - 5) + "\" y=\"" + num(scale.y(top, scale.low) + 3) + "\">" +
             xmlText(volts(static_cast<float>(scale.low))) + "</text>\n";
        // On a trigger input, the threshold pin's own samples are drawn in this lane's position,
        // so a moving threshold shows against the input. Without a threshold pin, a probed level
        // is drawn as a flat line; otherwise no threshold is drawn.
        if (trigger && thresholdPin) {
            const std::string d =
                stepPath(run.samples[static_cast<size_t>(guide.roles.threshold)], top, scale, cell);
            if (!d.empty()) s += "<path class=\"threshold\" d=\"" + d + "\"/>";
        } else if (trigger && knownLevel) {
            const std::string y = num(scale.y(top, guide.threshold.value));
            s += "<path class=\"threshold\" d=\"M" + num(kLeft) + " " + y + "H" + num(kLeft + kPlotWidth) + "\"/>";
        }
        // A note on this lane's pin sits 3 units right of its cell's edge and 3 above the sample's
        // level; a note on a non-finite sample is dropped.
        for (const Note& note : run.scenario.notes) {
            const float value = samples[static_cast<size_t>(note.sample)];
            if (note.pin == pin && std::isfinite(value))
                s += "<text class=\"note\" x=\"" + num(kLeft + cell * note.sample + 3) + "\" y=\"" +
                     num(scale.y(top, value) - 3) + "\">" + xmlText(note.text) + "</text>";
        }
        // The grey boxes are written before the signal path, so the line is drawn over them.
        s += notFiniteMarks(samples, top, cell);
        const std::string d = stepPath(samples, top, scale, cell);
        if (!d.empty()) s += "<path class=\"signal\" d=\"" + d + "\"/>";
        s += "</g>\n";
    }

    // Each output change: a line across every lane and a mark on its own.
    for (const OutputChange& change : run.changes) {
        // The change's lane is found by its pin and is used only to place the circle; the vertical
        // line spans all lanes.
        const auto lane = static_cast<size_t>(std::find(lanes.begin(), lanes.end(), change.pin) - lanes.begin());
        const double x = kLeft + cell * static_cast<double>(change.frame);
        const double top = kTop + static_cast<double>(lane) * (kLaneHeight + kLaneGap);
        s += "<path class=\"change-line\" d=\"M" + num(x) + " " + num(kTop) + "V" + num(lanesBottom) + "\"/>";
        if (std::isfinite(change.value))
            s += "<circle class=\"change\" cx=\"" + num(x) + "\" cy=\"" + num(scale.y(top, change.value)) +
                 "\" r=\"3.5\"/>";
        s += "\n";
    }
    s += "</svg>";
    return s;
}

// Fixed coordinates in a 600 by 24 box, using the diagrams' own classes so that the key shows the
// same colours.
std::string diagramLegend() {
    std::string s = "<svg class=\"legend-marks\" role=\"img\" width=\"600\" height=\"24\" viewBox=\"0 0 600 24\" "
                    "aria-label=\"key to the diagrams\">";
    s += "<path class=\"signal in-signal\" d=\"M4 16H16V6H28\"/><text x=\"34\" y=\"15\">input</text>";
    s += "<path class=\"signal out-signal\" d=\"M84 16H96V6H108\"/><text x=\"114\" y=\"15\">output</text>";
    s += "<path class=\"threshold\" d=\"M172 11H200\"/><text x=\"206\" y=\"15\">threshold</text>";
    s += "<circle class=\"change\" cx=\"282\" cy=\"11\" r=\"3.5\"/><text x=\"292\" y=\"15\">output changes here</text>";
    s += "<rect class=\"nan\" x=\"430\" y=\"3\" width=\"18\" height=\"17\"/><text x=\"454\" y=\"15\">sample is NaN</text>";
    s += "</svg>";
    return s;
}

}  // namespace plughost::guide
