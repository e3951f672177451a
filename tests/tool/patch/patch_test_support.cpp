#include "patch_test_support.h"

#include <doctest/doctest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "child/child_process.h"
#include "plughost/paths.h"
#include "tool_paths.h"

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace patch_test {

namespace fs = std::filesystem;

Outcome runTool(const std::vector<std::string>& args) {
    Outcome outcome;
    plughost::child::ChildOptions options;
    options.onLine = [&](const std::string& line) { outcome.out += line + "\n"; };
    options.silenceLimit = [] { return std::optional<double>(300.0); };
    const plughost::child::ChildOutcome child = plughost::child::runChild(kPlughost, args, options);
    REQUIRE_MESSAGE(child.started, child.startError);
    REQUIRE_MESSAGE(!child.timedOut, "plughost did not finish");
    REQUIRE_MESSAGE(!child.crashed, child.crashText);
    outcome.exitCode = child.exitCode;
    outcome.err = child.errorOutput;
    return outcome;
}

Scratch::Scratch() {
    static std::atomic<int> counter{0};
    const fs::path folder = fs::temp_directory_path() /
                            ("plughost_patch_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = plughost::utf8FromPath(folder);
}

Scratch::~Scratch() {
    std::error_code ignored;
    fs::remove_all(plughost::pathFromUtf8(path), ignored);
}

std::string Scratch::at(const std::string& name) const { return native(path + "/" + name); }

void writeText(const std::string& path, const std::string& text) {
    std::FILE* file = plughost::openFile(path, "wb");
    REQUIRE(file);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
}

std::string readText(const std::string& path) {
    std::string data;
    std::FILE* file = plughost::openFile(path, "rb");
    if (!file) return data;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) data.append(buffer, got);
    std::fclose(file);
    return data;
}

bool exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(plughost::pathFromUtf8(path), ignored);
}

std::string deliverable(const std::string& name) { return kDist + "/" + name + ".sem"; }
std::string fixture(const std::string& name) { return kFixtures + "/" + name + ".sem"; }

const std::vector<std::string>& deliverables() {
    static const std::vector<std::string> names = {"Ombrel Latch", "KestrineN", "pSKestrineN", "Ombrel_Latch2", "Kestrine"};
    return names;
}

}  // namespace patch_test
