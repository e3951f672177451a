#include "server/patch_folder.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/request_checks.h"

namespace plughost::server {

namespace fs = std::filesystem;
using http::status;

PatchFolder::PatchFolder(const std::string& folder)
    : root(utf8FromPath(fs::canonical(pathFromUtf8(folder)))), files(root) {}

std::optional<std::string> PatchFolder::existing(const std::string& name, const std::string& extension) const {
    if (const std::string problem = nameProblem(name, extension); !problem.empty()) throw ApiError(status::bad_request, problem);
    switch (files.kindOf(name)) {
    case FolderFiles::Kind::Absent: return std::nullopt;
    case FolderFiles::Kind::Regular: return name;
    case FolderFiles::Kind::Other: throw ApiError(status::forbidden, name + ": not a regular file");
    case FolderFiles::Kind::Link: break;
    }
    // A link is taken only as far as a file of its kind directly in the folder.
    std::error_code error;
    const fs::path resolved = fs::canonical(pathFromUtf8(root) / pathFromUtf8(name), error);
    const std::string target = utf8FromPath(resolved.filename());
    if (error || resolved.parent_path() != pathFromUtf8(root) || !isPlainName(target, extension) ||
        files.kindOf(target) != FolderFiles::Kind::Regular)
        throw ApiError(status::forbidden, name + ": a link to something other than a " + extension + " file in the folder");
    return target;
}

std::string PatchFolder::regularFile(const std::string& name, const std::string& extension) const {
    const std::optional<std::string> found = existing(name, extension);
    if (!found) throw ApiError(status::not_found, name + ": no such file in the folder");
    return utf8FromPath(pathFromUtf8(root) / pathFromUtf8(*found));
}

std::vector<PatchFolder::Entry> PatchFolder::list(const std::string& extension) const {
    std::vector<Entry> entries;
    std::error_code error;
    for (fs::directory_iterator it(pathFromUtf8(root), error), end; !error && it != end; it.increment(error)) {
        const std::string name = utf8FromPath(it->path().filename());
        if (!isPlainName(name, extension)) continue;
        try {
            const std::optional<std::string> found = existing(name, extension);
            std::error_code sizeError;
            const uintmax_t size = found ? fs::file_size(pathFromUtf8(root) / pathFromUtf8(*found), sizeError) : 0;
            if (found && !sizeError) entries.push_back({name, static_cast<uint64_t>(size)});
        } catch (const std::exception&) {
            // Links out and files that are not regular are not listed.
        }
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

std::string PatchFolder::read(const std::string& name, const std::string& shownAs) const {
    std::optional<std::string> text;
    try {
        text = files.readRegular(name, kBodyCap);
    } catch (const std::runtime_error& error) {
        throw ApiError(status::forbidden, shownAs + ": cannot be read (" + error.what() + ")");
    }
    if (!text) throw ApiError(status::forbidden, shownAs + ": not a regular file");
    if (text->size() > kBodyCap) throw ApiError(status::payload_too_large, shownAs + ": larger than a patch may be");
    return *text;
}

PatchFolder::Patch PatchFolder::readPatch(const std::string& name) const {
    const std::optional<std::string> found = existing(name, ".json");
    if (!found) throw ApiError(status::not_found, name + ": no such file in the folder");
    const std::string text = read(*found, name);
    return {text, versionOf(text)};
}

std::string PatchFolder::savePatch(const std::string& name, const std::string& text,
                                   const std::optional<std::string>& version, bool overwrite) const {
    if (const std::string problem = nameProblem(name, ".json"); !problem.empty()) throw ApiError(status::bad_request, problem);
    const FolderFiles::Kind kind = files.kindOf(name);
    if (kind == FolderFiles::Kind::Link)
        throw ApiError(status::forbidden, name + ": a link; a save replaces only a regular file, never what a link leads to");
    if (kind == FolderFiles::Kind::Other) throw ApiError(status::forbidden, name + ": not a regular file");
    if (kind == FolderFiles::Kind::Regular && !overwrite) {
        const std::string now = versionOf(read(name, name));
        if (!version || *version != now)
            throw ApiError(status::conflict, name + ": changed on disk since it was opened", {{"conflict", true}});
    }
    if (afterSaveCheck) afterSaveCheck();
    try {
        files.replace(name, text);
    } catch (const std::runtime_error& error) {
        throw ApiError(status::internal_server_error, std::string("cannot save ") + error.what());
    }
    return versionOf(text);
}

std::string PatchFolder::versionOf(const std::string& text) {
    // FNV-1a over the bytes, with the length: any edit changes it in practice.
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    char out[40];
    std::snprintf(out, sizeof out, "%llx-%zx", static_cast<unsigned long long>(hash), text.size());
    return out;
}

}  // namespace plughost::server
