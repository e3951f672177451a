// The tool's output files, written block by block as a run produces them.
//
// CSV: a header row with every pin's name, then one row per frame. Values have
// 9 significant digits, enough to read back the same float; nan, inf and -inf
// are those words. Names that need it are quoted, as are names that look like
// numbers, so that the header is still taken as one.
// WAV: RIFF/WAVE, format 3 (IEEE float), 32-bit little-endian samples, one
// channel per output pin in pin order; its sizes are exact from the start, so
// it streams to a FIFO or standard output as well.
// SVG: one lane per pin on a shared time axis with every output change
// marked, drawn from a summary of fixed size whatever the run's length.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "writers/output_file.h"

namespace plughost {

struct TraceInfo {
    std::string name;
    bool isOutput;
};

// An output's value changed at `frame`; `pin` indexes the traces given with it.
struct OutputChange {
    int32_t pin;
    int64_t frame;
    float value;
};

// Each writer takes blocks of samples, one pointer per trace in trace order.
class CsvWriter {
public:
    CsvWriter(writers::OutputFile& file, const std::vector<TraceInfo>& traces);
    void write(const float* const* samples, int32_t frames);

private:
    writers::OutputFile& file;
    std::string text;
    // Each column's last sample and its text: a signal that holds (a gate, a
    // flip-flop's output) is formatted once a change, not once a frame.
    struct Shown {
        uint32_t bits = 0;
        std::string text;  // empty until the first sample
    };
    std::vector<Shown> shown;  // per trace
};

class WavWriter {
public:
    // The largest number of frames a WAV file holds for that many channels.
    static int64_t maxFrames(size_t channels);
    // Writes the header at once; throws WriteError when frames do not fit.
    WavWriter(writers::OutputFile& file, size_t channels, int32_t sampleRate, int64_t frames);
    void write(const float* const* samples, int32_t frames);

private:
    writers::OutputFile& file;
    size_t channels;
    std::vector<unsigned char> bytes;
};

// What the plot keeps of a run: per pixel column of each lane the first,
// last, lowest and highest finite sample and which non-finite kinds occurred;
// of the output changes, the first per pin and pixel and one line per pixel.
class SvgPlot {
public:
    SvgPlot(std::vector<TraceInfo> traces, int64_t frames, std::string title, int sampleRate);
    void add(const float* const* samples, int64_t firstFrame, int32_t frames);
    // Throws WriteError when the change lies outside the traces or the run.
    void change(const OutputChange& change);
    // A file of its own names the SVG namespace; inside an HTML page (the
    // guide) the element is the page's, class "plot", and names no address.
    enum class Use { File, InPage };
    std::string text(Use use = Use::File) const;

    struct Column {
        bool any = false;
        float first = 0, last = 0, lo = 0, hi = 0;
        bool nonFinite[3] = {false, false, false};  // nan, +inf, -inf
    };

private:
    size_t columnOf(int64_t frame) const;
    double frameX(double frame) const;

    std::vector<TraceInfo> traces;
    int64_t frames;
    std::string title;
    int sampleRate;
    size_t columnCount;
    std::vector<std::vector<Column>> columns;     // per trace
    std::vector<std::pair<double, double>> range;  // per trace: finite lo, hi
    std::map<std::pair<int32_t, long>, OutputChange> marked;  // first change per pin and pixel
    std::set<long> lined;
    int64_t changeCount = 0;
};

}  // namespace plughost
