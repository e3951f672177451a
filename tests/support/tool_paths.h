// Paths handed to the built plughost by tests that run it as a program.
#pragma once

#include <string>

// Under Wine the tool reads an argument starting with '/' as a Windows-style
// option, so paths are handed over through drive Z:, which is the root there.
inline std::string native(const std::string& path) {
#if defined(_WIN32)
    if (!path.empty() && path[0] == '/') return "Z:" + path;
#endif
    return path;
}

// The built tool, its fixtures and the built deliverables, as the build names them.
inline const std::string kPlughost = PLUGHOST_PATH;
inline const std::string kFixtures = native(FIXTURE_DIR);
inline const std::string kDist = native(SEM_DIST_DIR);
