// The last run's outputs, kept in the server's private temporary folder, and
// what the page asks of them: views of any stretch of frames and the next or
// previous change of a lane. Views come from per-256-frame summaries built
// once after the run plus the few samples at column edges, read from the WAV
// file of float samples, so no request reads every sample.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace plughost::server {

struct RunTrace {
    std::string name;  // instance.pin
    bool output = false;
};

class StoredRun {
public:
    static constexpr int64_t kSummaryFrames = 256;
    // The run's outputs are in `folder`, named `stem`.wav/.csv/.svg/.dot/.json.
    // Reads the WAV file once (blocking: off the server's thread). Throws
    // std::runtime_error when the file is not the WAV file the run wrote.
    StoredRun(std::string id, std::string folder, std::string stem, std::vector<RunTrace> traces);

    const std::string& id() const { return runId; }
    int64_t frames() const { return frameCount; }
    const std::vector<RunTrace>& traces() const { return lanes; }

    // The JSON text of frames [from, to) in `columns` columns; throws ApiError
    // 400 on a bad range and 413 past the view's size cap (request_checks.h).
    std::string view(int64_t from, int64_t to, int64_t columns) const;
    // The next (frame > from) or previous (frame < from) frame whose sample
    // differs bitwise from the frame before it; null when there is none.
    nlohmann::ordered_json change(size_t lane, int64_t from, bool next) const;
    // The output file of a kind (csv, wav, svg, dot, json), its content type and download name.
    struct File {
        std::string path, contentType, downloadName;
    };
    std::optional<File> file(const std::string& kind) const;

private:
    struct Summary {
        float lo, hi;        // over finite samples; lo > hi when there is none
        bool changes;        // a sample differs from the one before it
    };
    // Frames [from, to) of every lane, interleaved as in the file.
    std::vector<uint32_t> read(int64_t from, int64_t to) const;
    const Summary& summary(int64_t lane, int64_t block) const;

    std::string runId, folder, stem;
    std::vector<RunTrace> lanes;
    int64_t frameCount = 0;
    uint64_t dataOffset = 0;
    std::vector<Summary> summaries;  // block-major: block * lanes + lane
    // The WAV file, open for the run's life: a view reads a few samples per column.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> wav{nullptr, &std::fclose};
};

}  // namespace plughost::server
