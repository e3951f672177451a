// Splits what a child writes into lines and data frames, and keeps the start
// of its stderr.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace plughost::child {

constexpr size_t kErrorKeep = 4096;
// A line longer than this keeps only its end: a child that writes without
// end never grows us.
constexpr size_t kLongestLine = 65536;
// The largest data frame a child sends; a longer one is not ours.
constexpr size_t kLargestFrame = 1 << 16;

// A data frame on the report channel is a line "data KIND LENGTH CHECK"
// (after the secret) and then LENGTH bytes whose checksum is CHECK: one
// write of the child's, so that only a writer running beside it (a thread or
// process a module started) could put bytes inside it, which CHECK then shows.
inline uint32_t frameCheck(const char* data, size_t size) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
    return hash;
}

inline std::string frameHeader(const std::string& kind, const char* data, size_t size) {
    char numbers[48];
    std::snprintf(numbers, sizeof numbers, " %zu %08x\n", size, frameCheck(data, size));
    return "data " + kind + numbers;
}

// Hands `send` the frames that carry `size` bytes of `kind`, each whole: the
// channel's secret, its header and at most kLargestFrame of the bytes.
template <typename Send>
void sendInFrames(const std::string& secret, const std::string& kind, const char* data, size_t size, Send&& send) {
    for (size_t done = 0; done < size;) {
        const size_t part = std::min(size - done, kLargestFrame);
        std::string frame = secret + frameHeader(kind, data + done, part);
        frame.append(data + done, part);
        send(frame);
        done += part;
    }
}

// Splits what arrives into lines for onLine and frames for onData; keeps
// the start of stderr. With a secret, only lines that carry it count, and
// onLine gets what follows its last copy: whatever else shares the channel
// is dropped.
struct Collector {
    Collector(const std::function<void(const std::string&)>& onLine,
              const std::function<void(const std::string&, const std::string&)>& onData, std::string secret,
              std::string& errors, bool& tampered)
        : onLine(onLine), onData(onData), secret(std::move(secret)), errors(errors), tampered(tampered) {}

    const std::function<void(const std::string&)>& onLine;
    const std::function<void(const std::string&, const std::string&)>& onData;
    std::string secret;
    std::string partial;
    std::string& errors;
    bool& tampered;
    // The frame being read: its kind, length and check; length 0 when none.
    std::string frameKind;
    size_t frameLength = 0;
    uint32_t frameSum = 0;

    // Whether a line or frame that counts arrived.
    bool out(const char* data, size_t size) {
        bool counted = false;
        partial.append(data, size);
        for (;;) {
            if (frameLength > 0) {
                if (partial.size() < frameLength) break;
                const std::string bytes = partial.substr(0, frameLength);
                partial.erase(0, frameLength);
                frameLength = 0;
                if (frameCheck(bytes.data(), bytes.size()) != frameSum) tampered = true;
                else if (!tampered && onData) onData(frameKind, bytes);
                counted = true;
                continue;
            }
            const size_t end = partial.find('\n');
            if (end == std::string::npos) break;
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            counted |= take(std::move(line));
        }
        if (frameLength == 0 && partial.size() > kLongestLine) partial.erase(0, partial.size() - kLongestLine);
        return counted;
    }
    void err(const char* data, size_t size) {
        if (errors.size() < kErrorKeep) errors.append(data, std::min(size, kErrorKeep - errors.size()));
    }
    void flush() {
        if (frameLength > 0) tampered = true;  // a frame cut short
        else if (!partial.empty()) take(std::move(partial));
        partial.clear();
    }

private:
    bool take(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!secret.empty()) {
            const size_t at = line.rfind(secret);
            if (at == std::string::npos) return false;
            line.erase(0, at + secret.size());
            if (line.rfind("data ", 0) == 0) return startFrame(line);
        }
        onLine(line);
        return true;
    }

    bool startFrame(const std::string& line) {
        const size_t kindEnd = line.find(' ', 5);
        if (kindEnd == std::string::npos) return tamper();
        frameKind = line.substr(5, kindEnd - 5);
        char* end = nullptr;
        const unsigned long long length = std::strtoull(line.c_str() + kindEnd + 1, &end, 10);
        if (!end || *end != ' ' || length == 0 || length > kLargestFrame) return tamper();
        const unsigned long sum = std::strtoul(end + 1, &end, 16);
        if (!end || *end != '\0') return tamper();
        frameLength = static_cast<size_t>(length);
        frameSum = static_cast<uint32_t>(sum);
        return true;
    }

    bool tamper() {
        tampered = true;
        return true;
    }
};

}  // namespace plughost::child
