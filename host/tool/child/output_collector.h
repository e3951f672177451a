// Splits what a child writes into stdout lines and keeps the start of its stderr.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

namespace plughost::child {

constexpr size_t kErrorKeep = 4096;
// A line longer than this keeps only its end: a child that writes without
// end never grows us.
constexpr size_t kLongestLine = 65536;

// Splits what arrives into lines for onLine; keeps the start of stderr.
// With a secret, only lines that carry it count, and onLine gets what
// follows its last copy: whatever else shares the channel is dropped.
struct Collector {
    const std::function<void(const std::string&)>& onLine;
    std::string secret;
    std::string partial;
    std::string& errors;
    // Whether a line that counts arrived.
    bool out(const char* data, size_t size) {
        bool counted = false;
        partial.append(data, size);
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            counted |= take(std::move(line));
        }
        if (partial.size() > kLongestLine) partial.erase(0, partial.size() - kLongestLine);
        return counted;
    }
    void err(const char* data, size_t size) {
        if (errors.size() < kErrorKeep) errors.append(data, std::min(size, kErrorKeep - errors.size()));
    }
    void flush() {
        if (!partial.empty()) take(std::move(partial));
        partial.clear();
    }

private:
    bool take(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!secret.empty()) {
            const size_t at = line.rfind(secret);
            if (at == std::string::npos) return false;
            line.erase(0, at + secret.size());
        }
        onLine(line);
        return true;
    }
};

}  // namespace plughost::child
