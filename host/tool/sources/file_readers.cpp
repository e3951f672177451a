/*
 * Turns a source text that names a .wav or .csv file into a SignalSource that renders one channel
 * or column as float frames, with zeros outside the file. fileReference splits the text into path
 * and selector, and openFileSource builds a WavSource (only when built with libsndfile) or a
 * CsvSource. Both constructors first pass checkReadable, which rejects missing, folder and
 * non-regular paths and, on a path's first sight, stamps its size and change time in a
 * process-wide map that later opens and checkUnchanged compare against. CsvSource reads every row
 * once when built, then re-reads the file as renders ask for rows. Every problem is thrown through
 * failFile as a SourceError with origin File.
 */
#include "sources/file_readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#if PLUGHOST_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "plughost/paths.h"
#include "sources/text_values.h"

namespace plughost::sources {
namespace {

// Every message is prefixed with the quoted source text, so the caller sees which source failed.
[[noreturn]] void failFile(const std::string& text, const std::string& problem) {
    throw SourceError("bad source " + ticked(text) + ": " + problem, SourceError::Origin::File);
}

// Size and last write time are compared together, so a file that keeps its size but gets a new
// time still counts as changed.
struct Stamp {
    std::uintmax_t size;
    std::filesystem::file_time_type changed;
    bool operator==(const Stamp& other) const { return size == other.size && changed == other.changed; }
};

// Keyed by the path string exactly as given, and only ever added to here, so a file keeps its
// first stamp for the rest of the process.
std::map<std::string, Stamp>& stamps() {
    static std::map<std::string, Stamp> taken;
    return taken;
}

// Both queries take error codes, so nothing throws; nullopt when either fails, as for a file that
// was deleted.
std::optional<Stamp> stampOf(const std::string& path) {
    std::error_code sizeError, timeError;
    const Stamp stamp{std::filesystem::file_size(pathFromUtf8(path), sizeError),
                      std::filesystem::last_write_time(pathFromUtf8(path), timeError)};
    if (sizeError || timeError) return std::nullopt;
    return stamp;
}

// The file as it was first stamped, or it has changed while the run read it.
void holdToStamp(const std::string& text, const std::string& path, const Stamp& first) {
    // A missing stamp reads as "went away", a smaller size as "shrank", and anything else (a
    // larger size or only a new time) as "changed".
    const std::optional<Stamp> now = stampOf(path);
    if (now && *now == first) return;
    failFile(text, ticked(path) + (!now ? " went away" : now->size < first.size ? " shrank" : " changed") +
                       " while the run read it");
}

// On first sight the stamp is recorded; if it cannot be taken nothing is recorded, and the next
// open tries again.
void holdToStamp(const std::string& text, const std::string& path) {
    const auto first = stamps().find(path);
    if (first != stamps().end()) return holdToStamp(text, path, first->second);
    if (const std::optional<Stamp> now = stampOf(path)) stamps().emplace(path, *now);
}

// Other status errors leave ec set, so the regular-file test is skipped and the later open reports
// the failure.
void checkReadable(const std::string& text, const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(pathFromUtf8(path), ec);
    if (status.type() == std::filesystem::file_type::not_found) failFile(text, ticked(path) + " does not exist");
    if (status.type() == std::filesystem::file_type::directory) failFile(text, ticked(path) + " is a folder");
    // A file is read twice (checked whole first, then played): a pipe or a
    // device cannot be read again and may never end.
    if (!ec && status.type() != std::filesystem::file_type::regular)
        failFile(text, ticked(path) + " is not a regular file");
    // Stamped only after the path passed the checks above.
    holdToStamp(text, path);
}

#if PLUGHOST_HAVE_SNDFILE
// RIFF/WAVE files name their data's size in the header; libsndfile quietly
// shortens a file whose header promises more than it holds, so it is read
// here. 0 when the file is no plain RIFF/WAVE file or the size is left open.
uint64_t promisedWavDataBytes(std::FILE* file, uint64_t& dataStart) {
    // The header is 'RIFF', a 4-byte total size that is not checked, then 'WAVE'.
    unsigned char head[12];
    if (std::fread(head, 1, 12, file) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return 0;
    // Chunks follow the 12-byte header, each an id of 4 bytes and a little-endian size of 4 bytes;
    // the walk ends only at the data chunk or when a read fails.
    uint64_t at = 12;
    for (;;) {
        unsigned char chunk[8];
        if (!seekFile(file, at) || std::fread(chunk, 1, 8, file) != 8) return 0;
        // The top byte is widened before its shift so it cannot land in the sign bit of an int.
        const uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | static_cast<uint32_t>(chunk[7]) << 24;
        if (std::memcmp(chunk, "data", 4) == 0) {
            dataStart = at + 8;
            // An all-ones size is treated as nothing promised.
            return size == 0xFFFFFFFFu ? 0 : size;
        }
        // Chunk bodies are padded to even length: a 5-byte chunk at 12 moves the walk to 12 + 8 +
        // 5 + 1 = 26. The sum is 64-bit, so a huge size only seeks past the end, where the read
        // fails and 0 comes back.
        at += 8 + uint64_t{size} + (size & 1);
    }
}

// Keeps the frame the file is positioned at, so consecutive renders read straight on without
// seeking.
class WavSource final : public SignalSource {
public:
    WavSource(const std::string& text, const std::string& path, int channel) : text_(text), path_(path), channel_(channel) {
        checkReadable(text, path);
        SF_INFO info{};
        file_ = sf_open(path.c_str(), SFM_READ, &info);
        if (!file_) failFile(text, ticked(path) + " is not a readable audio file: " + sf_strerror(nullptr));
        channels_ = info.channels;
        frames_ = info.frames;
        rate_ = info.samplerate;
        // Channels count from 0: a stereo file takes 0 or 1, and 2 fails. openFileSource never
        // passes a negative channel.
        if (channel >= info.channels)
            failFile(text, "channel " + std::to_string(channel) + " does not exist (the file has " +
                               std::to_string(info.channels) + (info.channels == 1 ? " channel" : " channels") +
                               ", from 0)");
        // Only WAV containers are checked against their header; other formats are taken as
        // libsndfile reports them.
        if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) requireWholeWav(info);
        // One interleaved buffer of kChunkFrames frames of all channels, reused by every render.
        chunk_.resize(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(channels_));
    }
    ~WavSource() override { sf_close(file_); }

    // Frames outside 0..frames_ are silence, so a render may start before the file or run past its
    // end.
    void render(int64_t first, float* out, int32_t n) override {
        int32_t done = 0;
        while (done < n) {
            const int64_t frame = first + done;
            if (frame < 0 || frame >= frames_) {
                out[done++] = 0.0f;
                continue;
            }
            // Seeks only when the frame is not where the last read stopped.
            if (frame != position_ && sf_seek(file_, frame, SEEK_SET) != frame)
                failFile(text_, "cannot seek in " + ticked(path_) + ": " + sf_strerror(file_));
            // With n = 10000 from frame 0 of a 6000-frame file, reads take 4096 then 1904 frames,
            // and the last 4000 outputs become zeros on the next passes.
            const auto want = static_cast<sf_count_t>(std::min<int64_t>({n - done, kChunkFrames, frames_ - frame}));
            const sf_count_t got = sf_readf_float(file_, chunk_.data(), want);
            // A short read fails rather than padding, since frames_ promised those frames.
            if (got != want) failFile(text_, "reading " + ticked(path_) + " failed: " + sf_strerror(file_));
            for (sf_count_t i = 0; i < got; ++i)
                out[done + i] = chunk_[static_cast<size_t>(i * channels_ + channel_)];
            done += static_cast<int32_t>(got);
            position_ = frame + got;
        }
    }
    std::string describe() const override {
        return "wav " + ticked(path_) + " channel " + std::to_string(channel_) + " (" + std::to_string(frames_) +
               " frames)";
    }
    std::optional<int64_t> frames() const override { return frames_; }
    std::optional<double> sampleRate() const override { return rate_; }

private:
    static constexpr int64_t kChunkFrames = 4096;

    // A file that cannot be opened here, promises nothing or whose size cannot be read passes
    // unchecked.
    void requireWholeWav(const SF_INFO& info) {
        std::FILE* raw = openFile(path_, "rb");
        if (!raw) return;
        uint64_t dataStart = 0;
        const uint64_t promised = promisedWavDataBytes(raw, dataStart);
        std::fclose(raw);
        std::error_code error;
        const uint64_t size = std::filesystem::file_size(pathFromUtf8(path_), error);
        if (promised == 0 || error) return;
        // A 1000-byte file with data starting at 44 holds 956 bytes; a header promising 1600
        // fails.
        const uint64_t held = size > dataStart ? size - dataStart : 0;
        if (promised <= held) return;
        uint64_t sampleBytes = 0;
        // Encodings not listed leave sampleBytes at 0, and the message below then counts bytes
        // instead of frames.
        switch (info.format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_S8: sampleBytes = 1; break;
        case SF_FORMAT_PCM_16: sampleBytes = 2; break;
        case SF_FORMAT_PCM_24: sampleBytes = 3; break;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: sampleBytes = 4; break;
        case SF_FORMAT_DOUBLE: sampleBytes = 8; break;
        }
        // For 16-bit stereo a frame is 4 bytes, so 1600 promised and 956 held read as 400 and 239
        // frames.
        const uint64_t frameBytes = sampleBytes * static_cast<uint64_t>(info.channels);
        if (frameBytes)
            failFile(text_, ticked(path_) + " is cut short: its header promises " + std::to_string(promised / frameBytes) +
                                " frames, the file holds " + std::to_string(held / frameBytes));
        failFile(text_, ticked(path_) + " is cut short: its header promises " + std::to_string(promised) +
                            " bytes of samples, the file holds " + std::to_string(held));
    }

    std::string text_, path_;
    int channel_;
    SNDFILE* file_ = nullptr;
    int channels_ = 0;
    int64_t frames_ = 0;
    double rate_ = 0;
    // sf_open leaves the file at frame 0, where this starts.
    int64_t position_ = 0;
    std::vector<float> chunk_;
};
#endif

// Rows of fields read from a file one at a time; quotes as in common CSV (""
// inside quotes is one quote); a BOM from spreadsheet exports is skipped and
// empty lines are no rows. Messages name the line a row starts on, as an
// editor shows it.
class CsvRows {
public:
    // rewind skips a leading BOM and sets the counters.
    CsvRows(const std::string& text, const std::string& path) : text_(text), path_(path) {
        file_ = openFile(path, "rb");
        if (!file_) failFile(text, "cannot open " + ticked(path) + ": " + std::strerror(errno));
        rewind();
    }
    // Copies are deleted so the file is closed exactly once.
    ~CsvRows() { std::fclose(file_); }
    CsvRows(const CsvRows&) = delete;
    CsvRows& operator=(const CsvRows&) = delete;

    // Counters restart too, so line numbers on a later pass match the first one.
    void rewind() {
        std::fseek(file_, 0, SEEK_SET);
        unsigned char bom[3];
        if (std::fread(bom, 1, 3, file_) != 3 || std::memcmp(bom, "\xEF\xBB\xBF", 3) != 0) std::fseek(file_, 0, SEEK_SET);
        rowNumber_ = 0;
        lineBreaks_ = 0;
    }
    // The next row with content; false at the end. quoted tells which fields were quoted.
    bool next(std::vector<std::string>& fields, std::vector<bool>& quoted) {
        fields.clear();
        quoted.clear();
        std::string field;
        bool inQuotes = false, content = false, fieldQuoted = false;
        size_t rowBytes = 0;
        // Skipped empty lines below move this on to the line the row really starts on.
        rowLine_ = lineBreaks_ + 1;
        auto endField = [&] {
            fields.push_back(std::move(field));
            quoted.push_back(fieldQuoted);
            field.clear();
            fieldQuoted = false;
        };
        for (;;) {
            int c = std::getc(file_);
            if (c == '\r') {  // CR LF is one line break, and read as LF
                const int after = std::getc(file_);
                if (after == '\n') c = '\n';
                else if (after != EOF) std::ungetc(after, file_);
            }
            // Breaks inside quotes are counted too, so a row spanning lines moves later rows' line
            // numbers on.
            if (c == '\n' || c == '\r') ++lineBreaks_;
            // A row is a few numbers: one without end is no CSV and would fill the memory.
            if (++rowBytes > kMaxRowBytes)
                failFile(text_, where() + " is longer than " + std::to_string(kMaxRowBytes) + " bytes");
            // A last row without a line break is still a row; a file ending in a break returns
            // false here, as content is false.
            if (c == EOF) {
                if (std::ferror(file_)) failFile(text_, "reading " + ticked(path_) + " failed");
                if (inQuotes) failFile(text_, where() + " opens a quote that is never closed");
                if (!content) return false;
                endField();
                ++rowNumber_;
                return true;
            }
            if (inQuotes) {
                if (c != '"') {
                    field += static_cast<char>(c);
                    continue;
                }
                // A doubled quote is one literal quote; any other character closes the quotes and
                // is put back to be read normally, so "a"b gives the field ab.
                const int after = std::getc(file_);
                if (after == '"') {
                    field += '"';
                } else {
                    inQuotes = false;
                    if (after != EOF) std::ungetc(after, file_);
                }
            } else if (c == '"') {
                // Marks the row as having content even for an empty "" field.
                inQuotes = fieldQuoted = content = true;
            } else if (c == ',') {
                // A comma alone makes a row, so a line holding just ',' is two empty fields.
                endField();
                content = true;
            } else if (c == '\n' || c == '\r') {
                // Only a line with nothing before its break is skipped; a line of spaces is a row
                // with one field.
                if (!content) {
                    field.clear();
                    fields.clear();
                    quoted.clear();
                    rowBytes = 0;
                    rowLine_ = lineBreaks_ + 1;
                    continue;
                }
                endField();
                ++rowNumber_;
                return true;
            } else {
                field += static_cast<char>(c);
                content = true;
            }
        }
    }
    // Rows returned since the last rewind, a header included.
    size_t rowNumber() const { return rowNumber_; }
    // "line N of 'FILE'", where the last row read starts.
    std::string where() const { return "line " + std::to_string(rowLine_) + " of " + ticked(path_); }

private:
    static constexpr size_t kMaxRowBytes = 1 << 20;

    std::string text_, path_;
    std::FILE* file_ = nullptr;
    size_t rowNumber_ = 0;
    size_t lineBreaks_ = 0;  // before the current position
    size_t rowLine_ = 1;
};

// Tells a header from a first row of data: parseDouble must accept the trimmed field.
bool isNumberField(const std::string& field) {
    double ignored;
    return parseDouble(trim(field), ignored);
}

// An empty string is no digits.
bool isDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number followed by digits after a comma, as "3,33": what a decimal
// comma leaves, whether the comma split the field or sits inside quotes.
bool looksLikeDecimalComma(std::string_view whole, std::string_view fraction) {
    // "-3" with " 33" qualifies; "3.1" with "33" does not.
    whole = trim(whole);
    if (!whole.empty() && (whole.front() == '-' || whole.front() == '+')) whole.remove_prefix(1);
    return isDigits(whole) && isDigits(trim(fraction));
}

// Some neighbouring fields of a row read as one number written with a decimal comma.
bool splitByDecimalComma(const std::vector<std::string>& fields) {
    // Any two neighbouring whole numbers qualify, so a file of integer columns matches too; this
    // only decides whether the hint joins a message.
    for (size_t f = 0; f + 1 < fields.size(); ++f)
        if (looksLikeDecimalComma(fields[f], fields[f + 1])) return true;
    return false;
}

std::string fieldsText(size_t count) { return std::to_string(count) + (count == 1 ? " field" : " fields"); }

constexpr const char* kDecimalCommaHint = " (a decimal comma, as in 3,33? write 3.33)";

// Rows are counted and checked when built, one per frame; renders re-read them from the file, as
// rows have no index.
class CsvSource final : public SignalSource {
public:
    CsvSource(const std::string& text, const std::string& path, const std::string* selector)
        : text_(text), path_(path) {
        checkReadable(text, path);
        rows_ = std::make_unique<CsvRows>(text, path);
        std::vector<std::string> header;
        std::vector<bool> quoted;
        if (!rows_->next(header, quoted)) failFile(text, ticked(path) + " is empty");
        // A quoted field is text: a header of numeric names stays a header.
        for (size_t c = 0; c < header.size(); ++c) hasHeader_ |= quoted[c] || !isNumberField(header[c]);
        column_ = pickColumn(header, selector);
        columnName_ = hasHeader_ ? ticked(std::string(trim(header[column_]))) : std::to_string(column_);
        fieldCount_ = header.size();
        // Every row is read once now, so that a bad one is reported before the run.
        std::vector<std::string> fields = header;
        // With a header the first data row is read next; without one the first row is itself frame
        // 0. No data rows leaves frames_ at 0.
        if (hasHeader_ && !rows_->next(fields, quoted)) fields.clear();
        for (bool more = !fields.empty(); more; more = rows_->next(fields, quoted)) {
            sample(fields);
            ++frames_;
        }
        // Leaves the reader at frame 0, past any header, for the first render.
        restart();
    }

    void render(int64_t first, float* out, int32_t n) override {
        // Going back means reading again from the top; going forward only reads on.
        if (first < position_) restart();
        std::vector<std::string> fields;
        std::vector<bool> quoted;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t frame = first + i;
            while (position_ < frame && position_ < frames_) skip(fields, quoted);
            if (frame < 0 || frame >= frames_) {
                out[i] = 0.0f;
                continue;
            }
            // The constructor's pass saw this row, so its absence means the file lost rows since.
            if (!rows_->next(fields, quoted)) failCutShort();
            out[i] = sample(fields);
            ++position_;
        }
    }
    std::string describe() const override {
        return "csv " + ticked(path_) + " column " + columnName_ + " (" + std::to_string(frames_) + " rows)";
    }
    std::optional<int64_t> frames() const override { return frames_; }

private:
    // With a header a selector matches a trimmed column name first, then an index: with header b,0
    // the selector 0 picks the second column.
    size_t pickColumn(const std::vector<std::string>& header, const std::string* selector) const {
        const size_t columns = header.size();
        auto columnList = [&] {
            std::string list;
            for (size_t c = 0; c < columns; ++c)
                list += (c ? ", " : "") + (hasHeader_ ? ticked(std::string(trim(header[c]))) : std::to_string(c));
            return list;
        };
        // Without a selector only a single-column file is accepted.
        if (!selector) {
            if (columns != 1)
                failFile(text_, "name a column with " + oneLine(path_) + "#COL (columns: " + columnList() + ")" +
                                    (!hasHeader_ && splitByDecimalComma(header) ? kDecimalCommaHint : ""));
            return 0;
        }
        size_t column = 0;
        bool found = false;
        if (hasHeader_) {
            for (size_t c = 0; c < columns; ++c) {
                if (trim(header[c]) != trim(*selector)) continue;
                // A repeated name fails only when the selector names it.
                if (found) failFile(text_, "column name " + ticked(*selector) + " appears twice; give its index instead");
                column = c;
                found = true;
            }
        }
        uint64_t index = 0;
        // Any other parse result than Ok falls through to the "no column" message.
        if (!found && parseCount(*selector, UINT32_MAX, index) == IntParse::Ok) {
            if (index >= columns)
                failFile(text_, "column " + *selector + " does not exist (the file has " + std::to_string(columns) +
                                    (columns == 1 ? " column" : " columns") + ", from 0)");
            return static_cast<size_t>(index);
        }
        if (!found) failFile(text_, "no column " + ticked(*selector) + " (columns: " + columnList() + ")");
        return column;
    }

    // Every row has the header's fields, and the column's field is wholly a number.
    float sample(const std::vector<std::string>& fields) const {
        // The count is checked against the header's, or the first row's when there is no header.
        if (fields.size() != fieldCount_) {
            // A decimal comma only ever adds fields.
            const bool decimalComma = fields.size() > fieldCount_ && splitByDecimalComma(fields);
            failFile(text_, rows_->where() + " has " + fieldsText(fields.size()) + " where " +
                                (hasHeader_ ? "the header has " : "the first row has ") + std::to_string(fieldCount_) +
                                (decimalComma ? kDecimalCommaHint : ""));
        }
        const std::string_view field = trim(fields[column_]);
        float value = 0;
        double parsed = 0;
        if (!parseDouble(field, parsed)) {
            const size_t comma = field.find(',');
            const bool decimalComma =
                comma != std::string_view::npos && looksLikeDecimalComma(field.substr(0, comma), field.substr(comma + 1));
            failFile(text_, rows_->where() + ": " + ticked(field) + " is not a number" +
                                (decimalComma ? kDecimalCommaHint : ""));
        }
        if (!toFloat(parsed, value)) failFile(text_, rows_->where() + ": " + ticked(field) + " is out of float range");
        return value;
    }

    // The header is taken off the row count so the two numbers compare rows alike.
    [[noreturn]] void failCutShort() const {
        failFile(text_, ticked(path_) + " was cut short while it was read: it held " + std::to_string(frames_) +
                            " rows, now " + std::to_string(rows_->rowNumber() - (hasHeader_ ? 1 : 0)));
    }

    void restart() {
        rows_->rewind();
        std::vector<std::string> fields;
        std::vector<bool> quoted;
        // The header row is read and dropped again so position_ 0 is the first data row.
        if (hasHeader_) rows_->next(fields, quoted);
        position_ = 0;
    }

    void skip(std::vector<std::string>& fields, std::vector<bool>& quoted) {
        if (!rows_->next(fields, quoted)) failCutShort();
        ++position_;
    }

    std::string text_, path_;
    std::unique_ptr<CsvRows> rows_;
    bool hasHeader_ = false;
    size_t column_ = 0;
    size_t fieldCount_ = 0;  // the header's, or the first row's
    std::string columnName_;
    int64_t frames_ = 0;
    int64_t position_ = 0;
};

}  // namespace

// The whole text is tried as a path first, so "a#b.csv" is the file a#b.csv; then it splits at the
// last '#': "data.csv#2" is data.csv with selector 2, and "x.txt#1" names no file.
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
            // Channels are capped at 65535; failFile never returns, so no case falls into the
            // next.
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
        return std::make_unique<WavSource>(text, file.path, channel);
#else
        (void)channel;
        failFile(text, "audio files are read only by the Linux plughost in this version");
#endif
    }
    // "data.csv#" leaves an empty selector, rejected here for CSV; for audio it goes to
    // parseCount.
    if (selector && selector->empty()) failFile(text, "empty column after '#'");
    return std::make_unique<CsvSource>(text, file.path, selector);
}

// Only a path already stamped by an open is checked; any other text does nothing.
void checkUnchanged(const std::string& text) {
    const std::optional<FileReference> file = fileReference(text);
    const auto first = file ? stamps().find(file->path) : stamps().end();
    if (first != stamps().end()) holdToStamp(text, file->path, first->second);
}

}  // namespace plughost::sources
