/*
 * Keeps file access under one canonical root. existing resolves a plain name, links included, and
 * accepts it only if the result stays under the root and is a regular file; regularFile, list,
 * readPatch and savePatch all go through it. Versions are content hashes, so before replacing a
 * file a save compares the bytes now on disk with the version the page opened.
 */
#include "server/patch_folder.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>

#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/request_checks.h"
#include "writers/output_file.h"

namespace plughost::server {

namespace fs = std::filesystem;
using http::status;

namespace {

bool isInside(const fs::path& path, const fs::path& root) {
    // Compares path components: root /a/b holds /a/b/c.json but not /a/bc, nor /a/b itself, since
    // the path needs a component past the root.
    const auto [rootEnd, pathAt] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return rootEnd == root.end() && pathAt != path.end();
}

std::string readWhole(const std::string& path, const std::string& name) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openFile(path, "rb"), &std::fclose);
    if (!file) throw ApiError(status::forbidden, name + ": cannot be read");
    std::string text;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        text.append(buffer, got);
        // The size check runs after each 64 KiB chunk, so an oversized file is refused without
        // being read whole; the unique_ptr closes the file on every throw.
        if (text.size() > kBodyCap) throw ApiError(status::payload_too_large, name + ": larger than a patch may be");
    }
    if (std::ferror(file.get())) throw ApiError(status::forbidden, name + ": cannot be read");
    return text;
}

}  // namespace

void writeWhole(const std::string& path, const std::string& text, const std::string& failure) {
    try {
        writers::OutputSet files;
        writers::OutputFile& file = files.add("save", path);
        files.open();
        file.write(text);
        files.commit();
    } catch (const ToolError& error) {
        // Only ToolError is translated, into a 500 whose message starts with `failure`; other
        // exceptions pass through unchanged.
        throw ApiError(status::internal_server_error, failure + error.what());
    }
}

// fs::canonical throws std::filesystem::filesystem_error when the folder does not exist.
PatchFolder::PatchFolder(const std::string& folder) : root(utf8FromPath(fs::canonical(pathFromUtf8(folder)))) {}

std::optional<std::string> PatchFolder::existing(const std::string& name, const std::string& extension) const {
    if (!isPlainName(name, extension)) throw ApiError(status::bad_request, "'" + name + "' is not a plain " + extension + " file name");
    const fs::path path = pathFromUtf8(root) / pathFromUtf8(name);
    std::error_code error;
    // symlink_status counts a dangling link as existing, so such a link goes on to canonical,
    // fails there and is refused with a 403 rather than reported absent.
    const fs::file_status own = fs::symlink_status(path, error);
    if (!fs::exists(own)) return std::nullopt;
    const fs::path resolved = fs::canonical(path, error);
    if (error || !isInside(resolved, pathFromUtf8(root)))
        throw ApiError(status::forbidden, name + ": a link out of the folder");
    // stat only: a FIFO or a device is never opened.
    if (!fs::is_regular_file(fs::status(resolved, error)))
        throw ApiError(status::forbidden, name + ": not a regular file");
    // The resolved path is returned, so a link to another file in the folder yields that file's
    // path.
    return utf8FromPath(resolved);
}

std::string PatchFolder::regularFile(const std::string& name, const std::string& extension) const {
    const std::optional<std::string> found = existing(name, extension);
    if (!found) throw ApiError(status::not_found, name + ": no such file in the folder");
    return *found;
}

std::vector<PatchFolder::Entry> PatchFolder::list(const std::string& extension) const {
    std::vector<Entry> entries;
    std::error_code error;
    // Iteration stops quietly at the first error; the entries are sorted below because directory
    // order is unspecified.
    for (fs::directory_iterator it(pathFromUtf8(root), error), end; !error && it != end; it.increment(error)) {
        const std::string name = utf8FromPath(it->path().filename());
        if (!isPlainName(name, extension)) continue;
        try {
            const std::optional<std::string> found = existing(name, extension);
            if (found) entries.push_back({name, static_cast<uint64_t>(fs::file_size(pathFromUtf8(*found)))});
        } catch (const std::exception&) {
            // Links out and files that are not regular are not listed.
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

PatchFolder::Patch PatchFolder::readPatch(const std::string& name) const {
    const std::string text = readWhole(regularFile(name, ".json"), name);
    return {text, versionOf(text)};
}

std::string PatchFolder::savePatch(const std::string& name, const std::string& text,
                                   const std::optional<std::string>& version, bool overwrite) const {
    const std::optional<std::string> found = existing(name, ".json");
    if (found && !overwrite) {
        // The conflict check runs only for an existing file when overwrite is false: a null
        // version, or one that differs from the hash of the bytes now on disk, gives a 409.
        const std::string now = versionOf(readWhole(*found, name));
        if (!version || *version != now)
            throw ApiError(status::conflict, name + ": changed on disk since it was opened", {{"conflict", true}});
    }
    // An existing name is written at its resolved path, a new one at root/name.
    const std::string target = found ? *found : utf8FromPath(pathFromUtf8(root) / pathFromUtf8(name));
    writeWhole(target, text);
    return versionOf(text);
}

std::string PatchFolder::versionOf(const std::string& text) {
    // FNV-1a over the bytes, with the length: any edit changes it in practice.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    char out[40];
    // Example: a 255-byte text ends in "-ff"; 16 hash digits, the dash and at most 16 length
    // digits fit in the 40 bytes.
    std::snprintf(out, sizeof out, "%llx-%zx", static_cast<unsigned long long>(hash), text.size());
    return out;
}

}  // namespace plughost::server
