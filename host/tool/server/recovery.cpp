/*
 * RecoveryStore keeps each patch's unsaved text as a JSON file "NAME.recovery" in one folder per
 * FOLDER under the user's state folder. keep() writes a document holding folder, name, time,
 * version and text; list() reads the files back and accepts only those whose stored folder and
 * name match this FOLDER and the file's own name; discard() removes one file and then the folder
 * if it is empty. The target folder `where` is fixed at construction, and an empty `where` turns
 * keep() into a 500 and list() and discard() into no-ops. Failures reach the page as ApiError with
 * an HTTP status.
 */
#include "server/recovery.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/patch_folder.h"
#include "server/request_checks.h"
#include "tool_error.h"
#include "writers/output_file.h"

namespace plughost::server {

namespace fs = std::filesystem;
using http::status;
using Json = nlohmann::ordered_json;

namespace {

const std::string kSuffix = ".recovery";

// Through a temporary file renamed into place, as the tool writes its outputs.
void writeWhole(const std::string& path, const std::string& text, const std::string& failure) {
    try {
        writers::OutputSet files;
        writers::OutputFile& file = files.add("kept", path);
        files.open();
        file.write(text);
        files.commit();
    } catch (const ToolError& error) {
        throw ApiError(status::internal_server_error, failure + error.what());
    }
}

// FOLDER's last name, in letters a file name takes anywhere, and a hash of
// the whole resolved path: readable, and one folder per FOLDER.
std::string keyOf(const std::string& folder) {
    // Each byte that is not a letter, digit, '-' or '_' becomes '_', and the result is cut to 32
    // bytes; for example a FOLDER ending "My Patches" gives "My_Patches-" followed by versionOf's
    // value, and a path with no last name gives "folder-...".
    std::string stem = utf8FromPath(pathFromUtf8(folder).filename());
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    if (stem.size() > 32) stem.resize(32);
    return (stem.empty() ? std::string("folder") : stem) + "-" + PatchFolder::versionOf(folder);
}

// Second resolution in a fixed-width ISO form of 20 characters, so comparing the strings orders
// them in time, which list()'s sort relies on.
std::string utcNow() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
#if defined(_WIN32)
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// Makes each missing folder down to `path`, private to the user.
void makePrivateFolders(const fs::path& path) {
    std::error_code error;
    // Recurses up to the first folder that exists, then creates each missing one on the way down;
    // only folders made here get owner-only permissions.
    if (path.empty() || fs::is_directory(path, error)) return;
    makePrivateFolders(path.parent_path());
    if (fs::create_directory(path, error)) fs::permissions(path, fs::perms::owner_all, error);
    // A folder made meanwhile by another process still passes; a non-folder in the way, or a
    // failed create, throws a 500.
    if (!fs::is_directory(path, error))
        throw ApiError(status::internal_server_error,
                       "unsaved edits cannot be kept: cannot make the folder " + utf8FromPath(path));
}

}  // namespace

RecoveryStore::RecoveryStore(const std::string& folder, const std::string& stateFolder) : root(folder) {
    // Without a state folder `where` stays empty.
    if (!stateFolder.empty())
        where = utf8FromPath(pathFromUtf8(stateFolder) / "plughost" / "recovery" / pathFromUtf8(keyOf(folder)));
}

std::string RecoveryStore::fileOf(const std::string& name) const {
    // The plain-name check comes before the join, so the result always lies directly inside
    // `where`; "a.json" maps to "a.json.recovery".
    if (!isPlainName(name, ".json")) throw ApiError(status::bad_request, "'" + name + "' is not a plain .json file name");
    return utf8FromPath(pathFromUtf8(where) / pathFromUtf8(name + kSuffix));
}

std::vector<RecoveryStore::Entry> RecoveryStore::list() const {
    std::vector<Entry> entries;
    if (where.empty()) return entries;
    std::error_code error;
    // The listing stops quietly at the first iteration error, so a missing folder simply yields no
    // entries.
    for (fs::directory_iterator it(pathFromUtf8(where), error), end; !error && it != end; it.increment(error)) {
        const std::string file = utf8FromPath(it->path().filename());
        if (file.size() <= kSuffix.size() || file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) continue;
        std::error_code statError;
        // Files larger than kBodyCap are skipped before reading, and the extra byte read below
        // still lets a file that grew in between fail to parse.
        if (!it->is_regular_file(statError) || it->file_size(statError) > kBodyCap || statError) continue;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(openFile(utf8FromPath(it->path()), "rb"), &std::fclose);
        if (!stream) continue;
        std::string bytes(kBodyCap + 1, '\0');
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), stream.get()));
        // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object()
        // and is skipped.
        const Json kept = Json::parse(bytes, nullptr, false);
        const std::string name = file.substr(0, file.size() - kSuffix.size());
        // The stored name must equal the one in the file name, so a renamed or copied file is
        // ignored; version may be a string or null and nothing else.
        if (!kept.is_object() || kept.value("folder", Json()) != root || kept.value("name", Json()) != name ||
            !kept.value("text", Json()).is_string() || !kept.value("time", Json()).is_string() ||
            !(kept.value("version", Json()).is_string() || kept.value("version", Json()).is_null()) ||
            !isPlainName(name, ".json"))
            continue;
        Entry entry{name, kept["text"], std::nullopt, kept["time"]};
        if (kept["version"].is_string()) entry.version = kept["version"].get<std::string>();
        entries.push_back(std::move(entry));
    }
    // Newest first by the ISO time strings; equal times fall back to name order so the list is
    // stable.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.time != b.time ? a.time > b.time : a.name < b.name; });
    return entries;
}

std::string RecoveryStore::keep(const std::string& name, const std::string& text,
                                const std::optional<std::string>& version) const {
    if (where.empty())
        throw ApiError(status::internal_server_error, "unsaved edits cannot be kept: this user has no state folder");
    const std::string path = fileOf(name);
    const std::string time = utcNow();
    // The replace handler turns invalid UTF-8 in the text into U+FFFD instead of throwing from
    // dump.
    const std::string document = Json{{"folder", root}, {"name", name}, {"time", time},
                                      {"version", version ? Json(*version) : Json()}, {"text", text}}
                                     .dump(-1, ' ', false, Json::error_handler_t::replace);
    // The cap applies to the whole document with its fields, so text slightly under kBodyCap can
    // still be refused with 413.
    if (document.size() > kBodyCap)
        throw ApiError(status::payload_too_large, name + ": larger than a patch may be");
    std::error_code error;
    // The cap is checked only for a patch with nothing kept yet, so updating one already kept is
    // not blocked by it; every file ending in ".recovery" counts, even ones list() would pass
    // over.
    if (!fs::exists(pathFromUtf8(path), error)) {
        size_t kept = 0;
        for (fs::directory_iterator it(pathFromUtf8(where), error), end; !error && it != end; it.increment(error)) {
            const std::string file = utf8FromPath(it->path().filename());
            kept += file.size() > kSuffix.size() && file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
        }
        if (kept >= kRecoveryCap)
            throw ApiError(status::conflict, "unsaved edits of " + std::to_string(kRecoveryCap) +
                                                 " patches are kept for this folder already: save or discard some");
    }
    makePrivateFolders(pathFromUtf8(where));
    writeWhole(path, document, "unsaved edits cannot be kept: ");
    return time;
}

bool RecoveryStore::discard(const std::string& name) const {
    if (where.empty()) return false;
    std::error_code error;
    // fileOf throws 400 for a name that is not plain, even before anything is removed.
    const bool removed = fs::remove(pathFromUtf8(fileOf(name)), error);
    // fs::remove deletes only an empty folder, and its error is ignored, so the folder goes only
    // with its last file.
    fs::remove(pathFromUtf8(where), error);  // only when it is empty
    return removed;
}

}  // namespace plughost::server
