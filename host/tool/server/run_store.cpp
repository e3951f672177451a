/*
 * Reads a run's WAV file of 32-bit float samples, finds its data chunk and, in one pass, builds a
 * summary per lane per block of kSummaryFrames frames: the finite lo and hi, and whether any
 * sample differs from the one before it. view and change answer from those summaries plus small
 * reads through read, which seeks and reads the one file handle kept open for the run's life. view
 * sends every sample when the frames fit the columns, else each column's lo, hi, first and last
 * samples. change skips blocks whose summary shows no change and reads only the blocks that have
 * one.
 */
#include "server/run_store.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/request_checks.h"

namespace plughost::server {

using Status = boost::beast::http::status;

namespace {

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

FileHandle openRead(const std::string& path) { return FileHandle(openFile(path, "rb"), &std::fclose); }

// Little-endian: bytes 01 02 00 00 give 0x0201, 513. The top byte is cast first so that shifting
// it by 24 stays unsigned.
uint32_t little32(const unsigned char* bytes) {
    return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// memcpy reinterprets the stored bits as a float without breaking aliasing rules.
float asFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// JSON has no NaN or infinity, so these become the strings "nan", "inf" and "-inf". Finite values
// are widened to double.
nlohmann::ordered_json sampleJson(uint32_t bits) {
    const float value = asFloat(bits);
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return static_cast<double>(value);
}

// lo and hi over finite samples; lo > hi while there is none.
struct Range {
    // Starting at +inf and -inf means the first finite sample sets both bounds. Merging an empty
    // Range changes nothing.
    float lo = INFINITY, hi = -INFINITY;
    void add(float value) {
        if (!std::isfinite(value)) return;
        lo = std::min(lo, value);
        hi = std::max(hi, value);
    }
    void add(const Range& other) {
        lo = std::min(lo, other.lo);
        hi = std::max(hi, other.hi);
    }
};

}  // namespace

StoredRun::StoredRun(std::string id, std::string folder, std::string stem, std::vector<RunTrace> traces)
    : runId(std::move(id)), folder(std::move(folder)), stem(std::move(stem)), lanes(std::move(traces)) {
    // "wav" is in file's table, so the dereference always has a value.
    wav = openRead(file("wav")->path);
    unsigned char head[12];
    // Only the RIFF and WAVE tags are checked; the RIFF size in bytes 4 to 7 is ignored.
    if (!wav || std::fread(head, 1, 12, wav.get()) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        throw std::runtime_error("the run's WAV file is not one");
    // at is the offset of the current chunk's header, so the samples start 8 bytes past the data
    // chunk's header.
    uint64_t at = 12;
    uint32_t channels = 0, dataBytes = 0;
    for (;;) {
        unsigned char chunk[8];
        if (std::fread(chunk, 1, 8, wav.get()) != 8) throw std::runtime_error("the run's WAV file has no data");
        const uint32_t size = little32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char format[4];
            if (size < 4 || std::fread(format, 1, 4, wav.get()) != 4) throw std::runtime_error("the run's WAV file is cut short");
            // Bytes 2 and 3 of the fmt chunk hold the channel count. The sample format is not
            // read; every sample is taken to be 4 bytes.
            channels = format[2] | (format[3] << 8);
            if (std::fseek(wav.get(), static_cast<long>(size - 4), SEEK_CUR) != 0) throw std::runtime_error("cut short");
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            dataOffset = at + 8;
            dataBytes = size;
            break;
        } else if (std::fseek(wav.get(), static_cast<long>(size), SEEK_CUR) != 0) {
            throw std::runtime_error("the run's WAV file is cut short");
        }
        at += 8 + size;
    }
    // Each trace is one channel, in the file's order.
    if (channels != lanes.size() || channels == 0) throw std::runtime_error("the run's WAV file has other lanes");
    // With 2 lanes and 8000 data bytes this gives 1000 frames; any trailing partial frame is
    // dropped.
    frameCount = dataBytes / (4 * static_cast<int64_t>(channels));

    // Rounds up: 1000 frames make 4 blocks, the last holding 232 frames.
    const int64_t blocks = (frameCount + kSummaryFrames - 1) / kSummaryFrames;
    summaries.reserve(static_cast<size_t>(blocks) * lanes.size());
    std::vector<uint32_t> previous(lanes.size());
    // Reads 64 blocks at a time, which bounds memory. Because this is a whole number of blocks, no
    // block is split between reads.
    const int64_t perRead = kSummaryFrames * 64;
    for (int64_t start = 0; start < frameCount; start += perRead) {
        const int64_t end = std::min(frameCount, start + perRead);
        const std::vector<uint32_t> samples = read(start, end);
        for (int64_t block = start; block < end; block += kSummaryFrames) {
            for (size_t lane = 0; lane < lanes.size(); ++lane) {
                Range range;
                bool changes = false;
                for (int64_t frame = block; frame < std::min(end, block + kSummaryFrames); ++frame) {
                    const uint32_t bits = samples[static_cast<size_t>(frame - start) * lanes.size() + lane];
                    range.add(asFloat(bits));
                    // previous carries over between blocks and reads, so a block's first frame is
                    // compared with the frame before it. Frame 0 has no earlier frame and never
                    // counts as a change.
                    if (frame > 0 && bits != previous[lane]) changes = true;
                    previous[lane] = bits;
                }
                summaries.push_back({range.lo, range.hi, changes});
            }
        }
    }
}

std::vector<uint32_t> StoredRun::read(int64_t from, int64_t to) const {
    std::vector<uint32_t> samples(static_cast<size_t>(to - from) * lanes.size());
    // The byte offset is dataOffset + from × lanes × 4. Callers keep from <= to. A failed seek or
    // a short read becomes a 500 ApiError.
    if (!wav || !seekFile(wav.get(), dataOffset + static_cast<uint64_t>(from) * lanes.size() * 4) ||
        std::fread(samples.data(), 4, samples.size(), wav.get()) != samples.size())
        throw ApiError(Status::internal_server_error, "the run's samples cannot be read");
    return samples;
}

const StoredRun::Summary& StoredRun::summary(size_t lane, int64_t block) const {
    return summaries[static_cast<size_t>(block) * lanes.size() + lane];
}

nlohmann::ordered_json StoredRun::view(int64_t from, int64_t to, int64_t columns) const {
    if (from < 0 || from >= to || to > frameCount || columns < 1 || columns > kViewColumns)
        throw ApiError(Status::bad_request, "a view needs 0 <= from < to <= " + std::to_string(frameCount) +
                                              " and 1 <= columns <= " + std::to_string(kViewColumns));
    // Exact when each frame gets a column: 100 frames in 200 columns sends all 100 samples.
    nlohmann::ordered_json answer = {{"exact", to - from <= columns}, {"from", from}, {"to", to}};
    nlohmann::ordered_json laneJson = nlohmann::ordered_json::array();
    const size_t count = lanes.size();
    if (to - from <= columns) {
        const std::vector<uint32_t> samples = read(from, to);
        for (size_t lane = 0; lane < count; ++lane) {
            nlohmann::ordered_json values = nlohmann::ordered_json::array();
            // Samples are frame-major: frame f of lane l is at f × count + l.
            for (int64_t frame = 0; frame < to - from; ++frame) values.push_back(sampleJson(samples[frame * count + lane]));
            laneJson.push_back({{"name", lanes[lane].name}, {"samples", values}});
        }
        answer["lanes"] = laneJson;
        return answer;
    }
    answer["columns"] = columns;
    std::vector<std::vector<Range>> ranges(count, std::vector<Range>(columns));
    std::vector<std::vector<uint32_t>> firsts(count, std::vector<uint32_t>(columns)), lasts = firsts;
    const auto addRead = [&](int64_t column, int64_t a, int64_t b) {
        const std::vector<uint32_t> samples = read(a, b);
        for (size_t lane = 0; lane < count; ++lane)
            for (int64_t frame = 0; frame < b - a; ++frame) ranges[lane][column].add(asFloat(samples[frame * count + lane]));
    };
    for (int64_t column = 0; column < columns; ++column) {
        // Integer division splits the range evenly: 0 to 1000 in 3 columns gives [0,333),
        // [333,666), [666,1000). As columns < to − from here, each column holds at least one
        // frame, so reading a and b − 1 is valid.
        const int64_t a = from + column * (to - from) / columns, b = from + (column + 1) * (to - from) / columns;
        // Partial blocks at the edges are read; whole blocks come from their summaries.
        const int64_t wholeFrom = std::min(b, (a + kSummaryFrames - 1) / kSummaryFrames * kSummaryFrames);
        const int64_t wholeTo = std::max(wholeFrom, b / kSummaryFrames * kSummaryFrames);
        const std::vector<uint32_t> first = read(a, a + 1), last = read(b - 1, b);
        for (size_t lane = 0; lane < count; ++lane) {
            firsts[lane][column] = first[lane];
            lasts[lane][column] = last[lane];
        }
        if (a < wholeFrom) addRead(column, a, wholeFrom);
        for (int64_t block = wholeFrom / kSummaryFrames; block < wholeTo / kSummaryFrames; ++block)
            for (size_t lane = 0; lane < count; ++lane) ranges[lane][column].add(Range{summary(lane, block).lo, summary(lane, block).hi});
        if (wholeTo < b) addRead(column, wholeTo, b);
    }
    for (size_t lane = 0; lane < count; ++lane) {
        nlohmann::ordered_json lo = nlohmann::ordered_json::array(), hi = lo, first = lo, last = lo;
        for (int64_t column = 0; column < columns; ++column) {
            const Range& range = ranges[lane][column];
            // A column with no finite sample gives null for lo and hi.
            lo.push_back(range.lo <= range.hi ? nlohmann::ordered_json(range.lo) : nlohmann::ordered_json());
            hi.push_back(range.lo <= range.hi ? nlohmann::ordered_json(range.hi) : nlohmann::ordered_json());
            first.push_back(sampleJson(firsts[lane][column]));
            last.push_back(sampleJson(lasts[lane][column]));
        }
        laneJson.push_back({{"name", lanes[lane].name}, {"lo", lo}, {"hi", hi}, {"first", first}, {"last", last}});
    }
    answer["lanes"] = laneJson;
    return answer;
}

nlohmann::ordered_json StoredRun::change(size_t lane, int64_t from, bool next) const {
    if (lane >= lanes.size() || from < 0 || from > frameCount)
        throw ApiError(Status::bad_request, "a change needs a lane below " + std::to_string(lanes.size()) +
                                              " and 0 <= from <= " + std::to_string(frameCount));
    const size_t count = lanes.size();
    // The changes G in [a, b) (1 <= a) of a stretch read with the frame before it.
    const auto changesIn = [&](int64_t a, int64_t b) {
        std::vector<int64_t> found;
        if (a >= b) return found;
        const std::vector<uint32_t> samples = read(a - 1, b);
        for (int64_t frame = a; frame < b; ++frame)
            if (samples[(frame - a + 1) * count + lane] != samples[(frame - a) * count + lane]) found.push_back(frame);
        return found;
    };
    const int64_t blocks = (frameCount + kSummaryFrames - 1) / kSummaryFrames;
    if (next) {
        // Starts at the block holding from + 1: with from = 300 that is block 1, searched from
        // frame 301. The first change found is the nearest.
        for (int64_t block = (from + 1) / kSummaryFrames; block < blocks; ++block) {
            if (!summary(lane, block).changes) continue;
            const int64_t a = std::max(from + 1, block * kSummaryFrames);
            const std::vector<int64_t> found = changesIn(a, std::min(frameCount, (block + 1) * kSummaryFrames));
            if (!found.empty()) return {{"frame", found.front()}};
        }
    } else {
        // Needs from >= 2 because frame 0 is never a change and the answer must lie below from.
        // Searches backwards from the block holding from − 1 and keeps the last change found in
        // each block.
        for (int64_t block = (from - 1) / kSummaryFrames; from >= 2 && block >= 0; --block) {
            if (!summary(lane, block).changes) continue;
            const int64_t a = std::max<int64_t>(1, block * kSummaryFrames);
            const std::vector<int64_t> found = changesIn(a, std::min(from, (block + 1) * kSummaryFrames));
            if (!found.empty()) return {{"frame", found.back()}};
        }
    }
    return {{"frame", nullptr}};
}

// An unknown kind gives nullopt. The path joins folder and stem.extension as filesystem paths; the
// download name is stem.extension alone.
std::optional<StoredRun::File> StoredRun::file(const std::string& kind) const {
    static const std::vector<std::pair<std::string, std::string>> types = {
        {"csv", "text/csv"}, {"wav", "audio/wav"}, {"svg", "image/svg+xml"},
        {"dot", "text/vnd.graphviz"}, {"json", "application/json"}};
    for (const auto& [extension, type] : types)
        if (extension == kind)
            return File{utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(stem + "." + extension)), type,
                        stem + "." + extension};
    return std::nullopt;
}

}  // namespace plughost::server
