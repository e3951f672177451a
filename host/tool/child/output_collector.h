// Splits what a child writes into stdout lines and keeps the start of its stderr.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

namespace plughost::child {

constexpr size_t kErrorKeep = 4096;

// Splits what arrives into lines for onLine; keeps the start of stderr.
struct Collector {
    const std::function<void(const std::string&)>& onLine;
    std::string partial;
    std::string& errors;
    void out(const char* data, size_t size) {
        partial.append(data, size);
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            std::string line = partial.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            partial.erase(0, end + 1);
            onLine(line);
        }
    }
    void err(const char* data, size_t size) {
        if (errors.size() < kErrorKeep) errors.append(data, std::min(size, kErrorKeep - errors.size()));
    }
    void flush() {
        if (!partial.empty()) onLine(partial);
        partial.clear();
    }
};

}  // namespace plughost::child
