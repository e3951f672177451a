/*
 * Helpers the patch tests share. runTool starts the built plughost. Scratch gives each test its
 * own temp folder and deletes it when the object goes out of scope. writeText and readText move
 * whole files as bytes through plughost's UTF-8 path functions, and deliverables() turns
 * deliverableFiles() into name stems once. Scratch keeps its folder as a UTF-8 string, and each
 * filesystem call converts it back with pathFromUtf8.
 */
#include "patch_test_support.h"

#include <doctest/doctest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "child/child_process.h"
#include "plughost/paths.h"
#include "deliverables.h"
#include "tool_paths.h"

#if defined(_WIN32)
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace patch_test {

namespace fs = std::filesystem;

Outcome runTool(const std::vector<std::string>& args) { return ::runTool(kPlughost, args, 300.0); }

Scratch::Scratch() {
    static std::atomic<int> counter{0};
    // The pid keeps concurrent test processes apart, and the counter keeps Scratches within one
    // process apart. For example, the third Scratch in pid 4120 is plughost_patch_4120_2.
    const fs::path folder = fs::temp_directory_path() /
                            ("plughost_patch_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // Clears any folder an earlier process with the same pid left behind, so a test never sees
    // stale files.
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = plughost::utf8FromPath(folder);
}

Scratch::~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
    // A missing file reads as empty, the same as an empty file.
    if (!file) return data;
    char buffer[65536];
    // Appends 64 KiB chunks until fread returns 0, so a file of any size is read whole.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) data.append(buffer, got);
    std::fclose(file);
    return data;
}

bool exists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(plughost::pathFromUtf8(path), ignored);
}

plughost::patch::Patch patchOf(const nlohmann::json& json) {
    // Goes through the JSON text parser, under the name patch.json, just as a file would.
    return plughost::patch::resolvePatch(plughost::patch::parsePatch(json.dump(), "patch.json"));
}

std::string deliverable(const std::string& name) { return kDist + "/" + name + ".sem"; }
std::string fixture(const std::string& name) { return kFixtures + "/" + name + ".sem"; }

const std::vector<std::string>& deliverables() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> stems;
        // Cuts at the last ".sem", so "Ombrel Latch.sem" gives "Ombrel Latch".
        for (const std::string& file : deliverableFiles()) stems.push_back(file.substr(0, file.rfind(".sem")));
        return stems;
    }();
    return names;
}

}  // namespace patch_test
