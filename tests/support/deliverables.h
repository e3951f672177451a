// The shipped .sem files as the build names them, and its version: tests
// take both from the build rather than writing them out again.
#pragma once

#include <string>
#include <vector>

inline std::vector<std::string> deliverableFiles() {
    const std::string joined = SEM_DELIVERABLE_FILES;
    std::vector<std::string> files;
    size_t start = 0;
    for (size_t end; (end = joined.find('|', start)) != std::string::npos; start = end + 1)
        files.push_back(joined.substr(start, end - start));
    files.push_back(joined.substr(start));
    return files;
}

inline const std::string kVersion = SEM_VERSION;
