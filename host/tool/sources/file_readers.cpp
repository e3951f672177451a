#include "sources/file_readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#if PLUGHOST_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "sources/text_values.h"

namespace plughost::sources {
namespace {

[[noreturn]] void failFile(const std::string& text, const std::string& problem) {
    throw SourceError("bad source " + ticked(text) + ": " + problem, SourceError::Origin::File);
}

class SampledSource final : public SignalSource {
public:
    SampledSource(std::vector<float> samples, std::string description)
        : samples_(std::move(samples)), description_(std::move(description)) {
        constant_ = std::all_of(samples_.begin(), samples_.end(),
                                [&](float v) { return sameBits(v, samples_.front()); });
    }
    SourceKind kind() const override { return constant_ ? SourceKind::Constant : SourceKind::Changing; }
    void render(int64_t first, float* out, int32_t n) override {
        const auto size = static_cast<int64_t>(samples_.size());
        for (int32_t i = 0; i < n; ++i) {
            const int64_t frame = first + i;
            out[i] = frame >= 0 && frame < size ? samples_[static_cast<size_t>(frame)] : 0.0f;
        }
    }
    std::string describe() const override { return description_; }

private:
    std::vector<float> samples_;
    std::string description_;
    bool constant_ = true;
};
void checkReadable(const std::string& text, const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) failFile(text, ticked(path) + " is a directory");
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) failFile(text, "cannot open " + ticked(path) + ": " + std::strerror(errno));
    std::fclose(file);
}

#if PLUGHOST_HAVE_SNDFILE
std::unique_ptr<SignalSource> readWav(const std::string& text, const std::string& path, int channel) {
    checkReadable(text, path);
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) failFile(text, ticked(path) + " is not a readable audio file: " + sf_strerror(nullptr));
    struct Closer {
        SNDFILE* file;
        ~Closer() { sf_close(file); }
    } closer{file};
    if (channel >= info.channels)
        failFile(text, "channel " + std::to_string(channel) + " does not exist (the file has " +
                       std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels") + ", from 0)");
    std::vector<float> samples;
    try {
        const sf_count_t chunkFrames = 4096;
        std::vector<float> chunk(static_cast<size_t>(chunkFrames) * static_cast<size_t>(info.channels));
        if (info.frames > 0 && static_cast<uint64_t>(info.frames) < samples.max_size())
            samples.reserve(static_cast<size_t>(info.frames));
        for (;;) {
            const sf_count_t got = sf_readf_float(file, chunk.data(), chunkFrames);
            if (got <= 0) break;
            for (sf_count_t i = 0; i < got; ++i)
                samples.push_back(chunk[static_cast<size_t>(i * info.channels + channel)]);
        }
    } catch (const std::bad_alloc&) {
        failFile(text, ticked(path) + " is too large to read");
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) failFile(text, "reading " + ticked(path) + " failed: " + sf_strerror(file));
    const size_t count = samples.size();
    return std::make_unique<SampledSource>(std::move(samples), "wav " + ticked(path) + " channel " +
                                                                   std::to_string(channel) + " (" +
                                                                   std::to_string(count) + " frames)");
}
#endif

// Rows of fields; quotes as in common CSV ("" inside quotes is one quote).
// `firstQuoted` tells which fields of the first row were quoted.
std::vector<std::vector<std::string>> splitCsv(const std::string& text, const std::string& path,
                                               const std::string& data, std::vector<bool>& firstQuoted) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    bool inQuotes = false, rowHasContent = false, fieldQuoted = false;
    size_t i = data.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;  // a BOM from spreadsheet exports
    auto endField = [&] {
        if (rows.empty()) firstQuoted.push_back(fieldQuoted);
        row.push_back(std::move(field));
        field.clear();
        fieldQuoted = false;
    };
    auto endRow = [&] {
        if (rowHasContent) {
            endField();
            rows.push_back(std::move(row));
        } else if (rows.empty()) {
            firstQuoted.clear();
        }
        row.clear();
        field.clear();
        fieldQuoted = rowHasContent = false;
    };
    for (; i < data.size(); ++i) {
        const char c = data[i];
        if (inQuotes) {
            if (c == '"') {
                if (i + 1 < data.size() && data[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                field += c;
            }
        } else if (c == '"') {
            inQuotes = fieldQuoted = rowHasContent = true;
        } else if (c == ',') {
            endField();
            rowHasContent = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
            endRow();
        } else {
            field += c;
            rowHasContent = true;
        }
    }
    if (inQuotes) failFile(text, ticked(path) + " has a quote that is never closed");
    endRow();
    return rows;
}

bool isNumberField(const std::string& field) {
    double ignored;
    return parseDouble(trim(field), ignored);
}

std::unique_ptr<SignalSource> readCsv(const std::string& text, const std::string& path, const std::string* selector) {
    checkReadable(text, path);
    std::string data;
    try {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) failFile(text, "cannot open " + ticked(path) + ": " + std::strerror(errno));
        char buffer[65536];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) failFile(text, "reading " + ticked(path) + " failed");
    } catch (const std::bad_alloc&) {
        failFile(text, ticked(path) + " is too large to read");
    }
    std::vector<bool> firstQuoted;
    const auto rows = splitCsv(text, path, data, firstQuoted);
    if (rows.empty()) failFile(text, ticked(path) + " is empty");

    // A quoted field is text: a header of numeric names stays a header.
    bool hasHeader = false;
    for (size_t c = 0; c < rows[0].size(); ++c) hasHeader |= firstQuoted[c] || !isNumberField(rows[0][c]);
    const size_t columns = rows[0].size();
    auto columnList = [&] {
        std::string list;
        for (size_t c = 0; c < columns; ++c)
            list += (c ? ", " : "") + (hasHeader ? ticked(std::string(trim(rows[0][c]))) : std::to_string(c));
        return list;
    };

    size_t column = 0;
    if (!selector) {
        if (columns != 1)
            failFile(text, "name a column with " + oneLine(path) + "#COL (columns: " + columnList() + ")");
    } else {
        bool found = false;
        if (hasHeader) {
            for (size_t c = 0; c < columns; ++c) {
                if (trim(rows[0][c]) != trim(*selector)) continue;
                if (found) failFile(text, "column name " + ticked(*selector) + " appears twice; give its index instead");
                column = c;
                found = true;
            }
        }
        uint64_t index = 0;
        if (!found && parseCount(*selector, UINT32_MAX, index) == IntParse::Ok) {
            if (index >= columns)
                failFile(text, "column " + *selector + " does not exist (the file has " + std::to_string(columns) +
                               (columns == 1 ? " column" : " columns") + ", from 0)");
            column = static_cast<size_t>(index);
            found = true;
        }
        if (!found) failFile(text, "no column " + ticked(*selector) + " (columns: " + columnList() + ")");
    }

    std::vector<float> samples;
    for (size_t r = hasHeader ? 1 : 0; r < rows.size(); ++r) {
        const std::string rowName = "row " + std::to_string(r + 1);
        if (column >= rows[r].size()) failFile(text, rowName + " has no column " + std::to_string(column));
        const std::string_view field = trim(rows[r][column]);
        float value = 0;
        double parsed = 0;
        if (!parseDouble(field, parsed)) failFile(text, rowName + ": " + ticked(field) + " is not a number");
        if (!toFloat(parsed, value)) failFile(text, rowName + ": " + ticked(field) + " is out of float range");
        samples.push_back(value);
    }
    const size_t count = samples.size();
    const std::string columnName = hasHeader ? ticked(std::string(trim(rows[0][column]))) : std::to_string(column);
    return std::make_unique<SampledSource>(std::move(samples), "csv " + ticked(path) + " column " + columnName + " (" +
                                                                   std::to_string(count) + " rows)");
}

}  // namespace

std::optional<FileReference> fileReference(const std::string& text) {
    auto named = [](std::string_view path) -> std::optional<bool> {
        if (endsWithNoCase(path, ".wav")) return true;
        if (endsWithNoCase(path, ".csv")) return false;
        return std::nullopt;
    };
    if (const auto audio = named(text)) return FileReference{text, std::nullopt, *audio};
    const size_t hash = text.rfind('#');
    if (hash == std::string::npos) return std::nullopt;
    if (const auto audio = named(std::string_view(text).substr(0, hash)))
        return FileReference{text.substr(0, hash), text.substr(hash + 1), *audio};
    return std::nullopt;
}

std::unique_ptr<SignalSource> openFileSource(const std::string& text, const FileReference& file) {
    const std::string* selector = file.selector ? &*file.selector : nullptr;
    if (file.audio) {
        int channel = 0;
        if (selector) {
            uint64_t parsed = 0;
            switch (parseCount(*selector, 65535, parsed)) {
            case IntParse::Ok: break;
            case IntParse::TooLarge: failFile(text, "channel " + *selector + " does not exist");
            case IntParse::Negative:
            case IntParse::NotWhole:
                failFile(text, "channel must be a whole number from 0 (got " + ticked(*selector) + ")");
            }
            channel = static_cast<int>(parsed);
        }
#if PLUGHOST_HAVE_SNDFILE
        return readWav(text, file.path, channel);
#else
        (void)channel;
        failFile(text, "audio files are not supported in this build");
#endif
    }
    if (selector && selector->empty()) failFile(text, "empty column after '#'");
    return readCsv(text, file.path, selector);
}

}  // namespace plughost::sources
