// The checks a library file meets before any loader sees it, made directly
// on the host library: each failure one line naming the file and the problem.
#include <doctest/doctest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "library_bytes.h"
#include "plughost/library.h"
#include "plughost/paths.h"

using namespace plughost;
namespace fs = std::filesystem;

namespace {

// The library the build placed in SEM_DIST_DIR; its bytes supply the valid case and every
// truncated case below, so this test needs the build to have run first.
const std::string kBuiltLibrary = std::string(SEM_DIST_DIR) + "/KestrineN.sem";

// Reads the file as raw bytes, with the path converted from UTF-8; a file that cannot be opened
// yields an empty string, which the size REQUIRE in the test then rejects.
std::string readAll(const std::string& path) {
    std::ifstream file(pathFromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Binary mode writes the bytes exactly as given, with no newline translation on Windows.
void writeAll(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A folder of the test's own.
struct Folder {
    // The name comes from the steady clock's tick count, so folders made one after another get
    // distinct names.
    fs::path path = fs::temp_directory_path() /
                    ("plughost_library_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        // Removal errors are swallowed so that a leftover folder never makes the destructor throw.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// What checkFile throws, as kind and message; an empty kind when it passes.
std::pair<std::string, std::string> outcomeOf(const std::string& path) {
    // Only LoadError is caught: NotFound maps to "not found" and every other kind maps to "not
    // loadable"; any other exception escapes to the test.
    try {
        Library::checkFile(path);
        return {"", ""};
    } catch (const LoadError& error) {
        return {error.kind == LoadError::Kind::NotFound ? "not found" : "not loadable", error.what()};
    }
}

}  // namespace

TEST_CASE("a library file is checked whole before it is loaded") {
#if defined(_WIN32)
    // Each platform is given the other platform's header, and the expected message names the
    // plughost that can load it.
    const std::string otherPlatform = elfHeader(1);
    const char* otherSaid = " is a Linux library (ELF); use the Linux plughost";
#else
    const std::string otherPlatform = peHeader(0x14C, 0x10B);
    const char* otherSaid = " is a Windows library (PE); use plughost.exe";
#endif
    const std::string built = readAll(kBuiltLibrary);
    // The 20000-byte prefix case is only a truncation if the whole file is longer, so this guards
    // that case as well as a failed read.
    REQUIRE(built.size() > 20000);
    // Each maker captures its content by value, so every case writes its own bytes however the
    // table is built.
    const auto bytes = [](std::string content) { return [content](const fs::path& p) { writeAll(p, content); }; };
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // makes the file; none: it is absent
        const char* kind;
        const char* said;  // in the message
    };
    const Case cases[] = {
        {"the built library", bytes(built), "", ""},
        {"absent", {}, "not found", "library not found: "},
        {"empty", bytes(""), "not loadable", " is empty (0 bytes)"},
        {"its first 1000 bytes", bytes(built.substr(0, 1000)), "not loadable",
         " is truncated: 1000 bytes, its headers need "},
        {"its first 20000 bytes", bytes(built.substr(0, 20000)), "not loadable",
         " is truncated: 20000 bytes, its headers need "},
        {"all but its last byte", bytes(built.substr(0, built.size() - 1)), "not loadable", " is truncated: "},
        {"text", bytes("hello\n"), "not loadable", " is not a library (neither ELF nor PE)"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not loadable", " is a folder, not a library"},
        {"a 64-bit ELF library", bytes(elfHeader(2)), "not loadable", " is a 64-bit library; plughost loads 32-bit ones"},
        {"a 64-bit PE library", bytes(peHeader(0x8664, 0x20B)), "not loadable",
         " is a 64-bit library; plughost loads 32-bit ones"},
        {"the other platform's library", bytes(otherPlatform), "not loadable", otherSaid},
    };
    // Each case gets a fresh folder but the same file name, lib.sem, so the only thing that
    // differs between cases is what was written there.
    for (const Case& c : cases) {
        const std::string name = c.name;
        CAPTURE(name);
        Folder folder;
        const fs::path file = folder.path / "lib.sem";
        if (c.make) c.make(file);
        // The path goes in as UTF-8, and that same UTF-8 form is what the message must contain on
        // every failure.
        const auto [kind, message] = outcomeOf(utf8FromPath(file));
        CAPTURE(message);
        CHECK(kind == c.kind);
        CHECK(message.find(c.said) != std::string::npos);
        if (!kind.empty()) CHECK(message.find(utf8FromPath(file)) != std::string::npos);
    }
}

#if !defined(_WIN32)
TEST_CASE("a file that cannot be read is named as such, not as missing") {
    // Root bypasses permission bits, so the read would succeed and the check would prove nothing;
    // the test returns without checking.
    if (geteuid() == 0) return;  // root reads every file
    Folder folder;
    const fs::path file = folder.path / "locked.sem";
    writeAll(file, readAll(kBuiltLibrary));
    // No permission bits at all, so the owner can no longer read the file, which still exists.
    fs::permissions(file, fs::perms::none);
    const auto [kind, message] = outcomeOf(file.string());
    CHECK(kind == "not loadable");
    CHECK(message.find("cannot be read: Permission denied") != std::string::npos);
}
#endif
