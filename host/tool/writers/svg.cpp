/*
 * Renders one SVG plot of a run's traces. add takes planar blocks of samples and folds each frame
 * into a per-trace column, which keeps the first, last, lowest and highest finite value and flags
 * for NaN and infinities, and it widens that trace's value range as it goes. change records output
 * changes by rounded pixel. text reads only what has been added so far: it lays out one lane per
 * trace, scaled to that trace's range, draws each trace as a step path with its non-finite spans
 * marked, and overlays the change lines and markers.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <string_view>
#include <system_error>

#include "writers/csv.h"
#include "writers/writers.h"
#include "writers/xml.h"

namespace plughost {
namespace writers {
namespace {

// Coordinates with one decimal.
std::string num(double value, int decimals = 1) { return xmlNumber(value, decimals); }

// Gives the shortest form with at most `digits` significant digits, switching to exponent form as
// printf's %g does; for example, 0.123456 gives 0.1235.
std::string shortNumber(double value, int digits = 4) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits);
    return std::string(buffer, result.ptr);
}

// The plot spans x from 170 to 1160, a width of 990. Lanes start 70 down, each 64 high with 10
// between, and a trace is drawn 7 in from its lane's top and bottom edges.
constexpr double kWidth = 1200, kLeft = 170, kRight = 40, kPlotWidth = kWidth - kLeft - kRight;
constexpr double kTop = 70, kLaneHeight = 64, kLaneGap = 10, kPad = 7;
constexpr size_t kExactLimit = 4000;  // above this, one min/max bucket per pixel column
constexpr const char* kInputColour = "#1f63b5";
constexpr const char* kOutputColour = "#c2410c";

// A trace's vertical scale maps lo to yLow and hi to yHigh, linearly. With top 70, lo 0 and hi
// 0.5, yHigh is 77, yLow is 127 and 0.25 lands at 102. hi minus lo is never zero, since every
// range starts at 0 to 0.5 and only widens.
struct Lane {
    double top, yHigh, yLow;  // yHigh is where `hi` is drawn
    double lo, hi;
    double y(double v) const { return yLow - (v - lo) / (hi - lo) * (yLow - yHigh); }
    // Used for change markers: NaN goes to mid-lane, +inf to the top edge and -inf to the bottom
    // edge.
    double yFor(float v) const {
        if (std::isnan(v)) return (yHigh + yLow) / 2;
        if (std::isinf(v)) return v > 0 ? yHigh : yLow;
        return y(v);
    }
};

struct Span {
    double x0, x1;
};

// Spans arrive in rising x. One that starts at, or within 0.01 of, the last one's end extends it,
// so adjacent flagged columns become one rectangle despite rounding in x.
void addSpan(std::vector<Span>& spans, double x0, double x1) {
    if (!spans.empty() && x0 <= spans.back().x1 + 0.01)
        spans.back().x1 = std::max(spans.back().x1, x1);
    else
        spans.push_back({x0, x1});
}

// The trace as a step line (each sample held until the next), lifted over
// samples that are not finite; only level changes add to the path.
std::string stepPath(const std::vector<SvgPlot::Column>& columns, const Lane& lane, std::vector<Span> marks[3]) {
    std::string d;
    bool penDown = false;
    float current = 0;
    // Columns share the plot width evenly; max guards an empty column list.
    const double width = kPlotWidth / static_cast<double>(std::max<size_t>(columns.size(), 1));
    for (size_t b = 0; b < columns.size(); ++b) {
        const SvgPlot::Column& c = columns[b];
        const double x0 = kLeft + width * static_cast<double>(b), x1 = x0 + width;
        for (int k = 0; k < 3; ++k)
            if (c.nonFinite[k]) addSpan(marks[k], x0, x1);
        // A column with no finite sample ends the line at its left edge and lifts the pen, so the
        // next finite column starts a new subpath with M.
        if (!c.any) {
            if (penDown) d += "H" + num(x0);
            penDown = false;
            continue;
        }
        if (!penDown) {
            d += "M" + num(x0) + " " + num(lane.y(c.first));
            penDown = true;
        } else if (c.first != current || c.lo != current || c.hi != current) {
            d += "H" + num(x0);
            if (c.first != current) d += "V" + num(lane.y(c.first));
        }
        // A column that saw several values draws a vertical stroke at its left edge: to its low,
        // to its high, then to its last value. The next column holds from that last value.
        if (c.lo != c.hi) d += "V" + num(lane.y(c.lo)) + "V" + num(lane.y(c.hi)) + "V" + num(lane.y(c.last));
        current = c.last;
    }
    // The last level is held to the plot's right edge.
    if (penDown) d += "H" + num(kLeft + kPlotWidth);
    return d;
}

// Returns the frame distance between grid lines, aiming at about ten lines. It takes the first of
// 1, 2, 5 or 10 times the power of ten below frames/10 that reaches frames/10. For 4800 frames:
// raw is 480, the power of ten is 100, 200 falls short, so 500 is chosen.
double tickStep(size_t frames) {
    const double raw = std::max(1.0, static_cast<double>(frames) / 10.0);
    double step = std::pow(10.0, std::floor(std::log10(raw)));
    for (double factor : {1.0, 2.0, 5.0, 10.0})
        if (step * factor >= raw) return step * factor;
    return step * 10.0;
}

// The unit follows the step, not the value, so every label on one axis shares a unit. With a step
// of 500 frames at 48000 Hz (about 0.0104 s), frame 500 reads 10.42 ms.
std::string timeLabel(double seconds, double stepSeconds) {
    if (stepSeconds >= 1.0) return shortNumber(seconds) + " s";
    if (stepSeconds >= 1e-3) return shortNumber(seconds * 1e3) + " ms";
    return shortNumber(seconds * 1e6) + " \xC2\xB5s";
}

}  // namespace
}  // namespace writers

using namespace writers;

SvgPlot::SvgPlot(std::vector<TraceInfo> traceInfo, int64_t frameCount, std::string plotTitle, int rate)
    : traces(std::move(traceInfo)),
      frames(frameCount),
      title(std::move(plotTitle)),
      sampleRate(rate),
      columnCount(frameCount <= static_cast<int64_t>(kExactLimit) ? static_cast<size_t>(frameCount)
                                                                  : static_cast<size_t>(kPlotWidth)),
      columns(traces.size(), std::vector<Column>(columnCount)),
      range(traces.size(), {0.0, 0.5}) {}  // logic levels 0 and 0.5 keep their full height

// Frame 0 is the plot's left edge and frame `frames` is its right edge; max keeps zero frames from
// dividing by zero.
double SvgPlot::frameX(double frame) const {
    return kLeft + kPlotWidth * frame / static_cast<double>(std::max<int64_t>(frames, 1));
}

// Maps a frame to a column by proportion: with 8000 frames and 990 columns, frame 7999 falls in
// column 989.
size_t SvgPlot::columnOf(int64_t frame) const {
    return static_cast<size_t>(static_cast<double>(frame) * static_cast<double>(columnCount) / static_cast<double>(frames));
}

// samples holds one pointer per trace, each to `count` values for frames starting at firstFrame.
// Frames past the end fall into the last column. Only finite values widen the range and enter a
// column's first, last, lo and hi; NaN and infinities only set its flags.
void SvgPlot::add(const float* const* samples, int64_t firstFrame, int32_t count) {
    for (size_t t = 0; t < traces.size(); ++t) {
        auto& [lo, hi] = range[t];
        for (int32_t i = 0; i < count; ++i) {
            const float v = samples[t][i];
            Column& c = columns[t][std::min(columnOf(firstFrame + i), columnCount - 1)];
            if (std::isnan(v)) {
                c.nonFinite[0] = true;
            } else if (std::isinf(v)) {
                c.nonFinite[v > 0 ? 1 : 2] = true;
            } else {
                // The first finite value seeds lo and hi, so later min and max compare against a
                // real sample.
                if (!c.any) {
                    c.any = true;
                    c.first = c.lo = c.hi = v;
                }
                c.last = v;
                c.lo = std::min(c.lo, v);
                c.hi = std::max(c.hi, v);
                lo = std::min(lo, static_cast<double>(v));
                hi = std::max(hi, static_cast<double>(v));
            }
        }
    }
}

void SvgPlot::change(const OutputChange& change) {
    if (change.pin < 0 || static_cast<size_t>(change.pin) >= traces.size())
        throw WriteError("a change names pin " + std::to_string(change.pin) + " but there are " +
                         std::to_string(traces.size()) + " traces");
    // A frame equal to the frame count is accepted and lands on the plot's right edge.
    if (change.frame < 0 || change.frame > frames)
        throw WriteError("a change at frame " + std::to_string(change.frame) + " lies outside the " +
                         std::to_string(frames) + " frames");
    ++changeCount;
    // Changes are merged by rounded pixel: lined keeps one vertical line per pixel across all
    // lanes, and marked is keyed by pin and pixel. changeCount still counts every change.
    const long pixel = std::lround(frameX(static_cast<double>(change.frame)));
    lined.insert(pixel);
    marked.emplace(std::make_pair(change.pin, pixel), change);
}

std::string SvgPlot::text(Use use) const {
    const auto frames = static_cast<size_t>(this->frames);
    // With two traces, lanesBottom is 70 + 2×74 − 10 = 208, the axis sits at 216 and the image is
    // 278 high. With no traces, the axis falls back to 78.
    const double lanesBottom = kTop + static_cast<double>(traces.size()) * (kLaneHeight + kLaneGap) - kLaneGap;
    const double axisY = std::max(lanesBottom, kTop) + 8;
    const double height = axisY + 62;

    std::string s;
    // A standalone file gets the SVG namespace; the other use gets a class attribute instead.
    s += std::string(use == Use::File ? "<svg xmlns=\"http://www.w3.org/2000/svg\"" : "<svg class=\"plot\"") +
         " width=\"" + num(kWidth) + "\" height=\"" + num(height) +
         "\" viewBox=\"0 0 " + num(kWidth) + " " + num(height) +
         "\" font-family=\"DejaVu Sans, Arial, Helvetica, sans-serif\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    s += "<text x=\"12\" y=\"26\" font-size=\"18\" font-weight=\"bold\">" + xmlText(title) + "</text>\n";
    std::string subtitle = std::to_string(frames) + " frames";
    if (sampleRate > 0)
        subtitle += " at " + std::to_string(sampleRate) + " Hz (" +
                    shortNumber(static_cast<double>(frames) / sampleRate, 5) + " s)";
    subtitle += ", 1.0 = 10 V";
    s += "<text x=\"12\" y=\"46\" font-size=\"12\" fill=\"#444\">" + xmlText(subtitle) + "</text>\n";

    // Legend, right-aligned on the subtitle line.
    {
        // The legend starts at x 690. Each swatch draws its shape at x, puts its label 16 to the
        // right, then moves x on by its width, 394 in all.
        double x = kWidth - kRight - 470;
        const double y = 46;
        auto swatch = [&](const std::string& shape, const std::string& label, double width) {
            s += shape + "<text x=\"" + num(x + 16) + "\" y=\"" + num(y) + "\" font-size=\"11\" fill=\"#444\">" +
                 label + "</text>\n";
            x += width;
        };
        swatch("<path d=\"M" + num(x) + " " + num(y - 4) + "h12\" stroke=\"" + kInputColour + "\" stroke-width=\"2\"/>",
               "input", 62);
        swatch("<path d=\"M" + num(x) + " " + num(y - 4) + "h12\" stroke=\"" + kOutputColour + "\" stroke-width=\"2\"/>",
               "output", 70);
        swatch("<circle cx=\"" + num(x + 6) + "\" cy=\"" + num(y - 4) + "\" r=\"3\" fill=\"" + kOutputColour +
                   "\" stroke=\"#fff\"/>",
               "output change", 110);
        swatch("<rect x=\"" + num(x) + "\" y=\"" + num(y - 10) + "\" width=\"12\" height=\"12\" fill=\"#888\" opacity=\"0.35\"/>",
               "NaN", 50);
        swatch("<rect x=\"" + num(x) + "\" y=\"" + num(y - 10) + "\" width=\"12\" height=\"4\" fill=\"#7b1fa2\"/>", "+inf",
               52);
        swatch("<rect x=\"" + num(x) + "\" y=\"" + num(y - 2) + "\" width=\"12\" height=\"4\" fill=\"#7b1fa2\"/>", "-inf",
               50);
    }

    // Time grid and axis.
    const double step = tickStep(frames);
    const double stepSeconds = sampleRate > 0 ? step / sampleRate : 0;
    std::string grid, ticks;
    // Ticks run from frame 0 through the last multiple of step not beyond the frame count.
    for (double f = 0; f <= static_cast<double>(frames) + 0.5; f += step) {
        const double x = frameX(f);
        // Grid lines cross the lanes only when there are any. Every tick also adds a 5-unit mark
        // below the axis to the same path.
        if (!traces.empty()) grid += "M" + num(x) + " " + num(kTop) + "V" + num(lanesBottom);
        ticks += "<text x=\"" + num(x) + "\" y=\"" + num(axisY + 18) + "\">" + shortNumber(f, 12) + "</text>";
        if (sampleRate > 0)
            ticks += "<text x=\"" + num(x) + "\" y=\"" + num(axisY + 31) + "\" fill=\"#666\">" +
                     xmlText(timeLabel(f / sampleRate, stepSeconds)) + "</text>";
        ticks += "\n";
        grid += "M" + num(x) + " " + num(axisY) + "v5";
    }
    s += "<path d=\"M" + num(kLeft) + " " + num(axisY) + "H" + num(kLeft + kPlotWidth) + grid +
         "\" stroke=\"#c8c8c8\" stroke-width=\"1\" fill=\"none\"/>\n";
    s += "<g font-size=\"11\" text-anchor=\"middle\">\n" + ticks + "</g>\n";
    s += "<text x=\"" + num(kLeft + kPlotWidth / 2) + "\" y=\"" + num(axisY + 52) +
         "\" font-size=\"12\" text-anchor=\"middle\" fill=\"#444\">frame" +
         (sampleRate > 0 ? std::string(" (time below, at ") + std::to_string(sampleRate) + " Hz)" : std::string()) +
         "</text>\n";
    if (traces.empty())
        s += "<text x=\"" + num(kLeft) + "\" y=\"" + num(kTop + 4) + "\" font-size=\"12\">no traces</text>\n";

    std::vector<Lane> lanes;
    for (size_t t = 0; t < traces.size(); ++t) {
        const TraceInfo& trace = traces[t];
        // Each lane is scaled to its own trace's range, printed at the lane's left, so different
        // lanes are not drawn to one scale.
        const double lo = range[t].first, hi = range[t].second;
        const double top = kTop + static_cast<double>(t) * (kLaneHeight + kLaneGap);
        const Lane lane{top, top + kPad, top + kLaneHeight - kPad, lo, hi};
        lanes.push_back(lane);
        const char* colour = trace.isOutput ? kOutputColour : kInputColour;

        s += "<g>\n<rect x=\"" + num(kLeft) + "\" y=\"" + num(top) + "\" width=\"" + num(kPlotWidth) + "\" height=\"" +
             num(kLaneHeight) + "\" fill=\"" + (trace.isOutput ? "#fdf4ef" : "#f1f5fb") + "\" stroke=\"#d0d0d0\"/>\n";
        s += "<text x=\"10\" y=\"" + num(top + kLaneHeight / 2 - 2) + "\" font-size=\"13\" font-weight=\"bold\" fill=\"" +
             colour + "\">" + xmlText(trace.name, 16) + "<title>" + xmlText(trace.name) + "</title></text>\n";
        s += "<text x=\"10\" y=\"" + num(top + kLaneHeight / 2 + 13) + "\" font-size=\"10\" fill=\"" + colour + "\">" +
             (trace.isOutput ? "output" : "input") + "</text>\n";
        s += "<g font-size=\"9\" fill=\"#666\" text-anchor=\"end\"><text x=\"" + num(kLeft - 4) + "\" y=\"" +
             num(lane.yHigh + 3) + "\">" + shortNumber(hi) + "</text><text x=\"" + num(kLeft - 4) + "\" y=\"" +
             num(lane.yLow + 3) + "\">" + shortNumber(lo) + "</text></g>\n";
        // The dashed zero line needs a negative sample, since every range starts at 0.
        if (lo < 0 && hi > 0)
            s += "<path d=\"M" + num(kLeft) + " " + num(lane.y(0)) + "h" + num(kPlotWidth) +
                 "\" stroke=\"#bbb\" stroke-dasharray=\"3 3\"/>\n";

        std::vector<Span> marks[3];
        const std::string d = stepPath(columns[t], lane, marks);
        // NaN spans shade the whole trace height. Infinity spans are 4-high bars at the lane's top
        // or bottom edge. Every span is at least 1.5 wide, so a single narrow column stays
        // visible.
        for (const Span& span : marks[0])
            s += "<rect x=\"" + num(span.x0) + "\" y=\"" + num(lane.yHigh) + "\" width=\"" +
                 num(std::max(span.x1 - span.x0, 1.5)) + "\" height=\"" + num(lane.yLow - lane.yHigh) +
                 "\" fill=\"#888\" opacity=\"0.35\"><title>NaN</title></rect>\n";
        for (int k = 1; k < 3; ++k)
            for (const Span& span : marks[k])
                s += "<rect x=\"" + num(span.x0) + "\" y=\"" + num(k == 1 ? top + 1 : top + kLaneHeight - 5) +
                     "\" width=\"" + num(std::max(span.x1 - span.x0, 1.5)) + "\" height=\"4\" fill=\"#7b1fa2\"><title>" +
                     (k == 1 ? "+inf" : "-inf") + "</title></rect>\n";
        if (!d.empty())
            s += "<path d=\"" + d + "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"/>\n";
        s += "</g>\n";
    }

    // Output changes: one marker per pin and pixel, one line per pixel.
    std::string lines, markers;
    // Change lines sit on whole pixels, as recorded, while markers use the change's exact frame
    // position and its lane's scale.
    for (long pixel : lined) lines += "M" + std::to_string(pixel) + " " + num(kTop) + "V" + num(lanesBottom);
    // Titles are written only while all changes together number 300 or fewer; past that, every
    // marker is a bare circle.
    const bool withTitles = changeCount <= 300;
    for (const auto& [key, change] : marked) {
        const double x = frameX(static_cast<double>(change.frame));
        const Lane& lane = lanes[static_cast<size_t>(change.pin)];
        markers += "<circle class=\"change\" cx=\"" + num(x) + "\" cy=\"" + num(lane.yFor(change.value)) + "\" r=\"3\"";
        if (withTitles) {
            std::string value;
            appendSample(value, change.value);
            markers += "><title>" + xmlText(traces[static_cast<size_t>(change.pin)].name) + " at frame " +
                       std::to_string(change.frame) + ": " + value + "</title></circle>\n";
        } else {
            markers += "/>\n";
        }
    }
    // Dense change lines fade so that the lanes under them stay readable.
    const double opacity = std::max(0.08, 0.35 * std::sqrt(100.0 / std::max<double>(100.0, static_cast<double>(lined.size()))));
    if (!lines.empty())
        s += "<path d=\"" + lines + "\" stroke=\"" + kOutputColour + "\" stroke-width=\"0.75\" opacity=\"" +
             num(opacity, 2) + "\"/>\n";
    if (!markers.empty())
        s += "<g fill=\"" + std::string(kOutputColour) + "\" stroke=\"#fff\" stroke-width=\"1\">\n" + markers + "</g>\n";
    s += "</svg>\n";
    return s;
}


}  // namespace plughost
