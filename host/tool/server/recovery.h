// Unsaved edits kept for the page, as editors keep swap and autosave files:
// outside FOLDER, in the user's own state folder (userStateFolder()), under
// plughost/recovery/ in one folder per FOLDER (its name and a hash of its
// resolved path, so that a server on another port, or started again, finds
// the same edits), one file per patch name. A file is written whole through
// a temporary file renamed into place (the tool's output rules), is at most
// the body limit, and is removed when its patch is saved or its edits
// discarded; the folder goes with its last file.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plughost::server {

constexpr size_t kRecoveryCap = 32;  // patches with unsaved edits kept per FOLDER

class RecoveryStore {
public:
    // `folder`: FOLDER, resolved; `stateFolder`: the user's state folder,
    // empty when there is none (then nothing can be kept, and keep() says so).
    RecoveryStore(const std::string& folder, const std::string& stateFolder);

    // Where this FOLDER's files go (it may not exist yet); empty when nowhere.
    const std::string& place() const { return where; }

    struct Entry {
        std::string name;                    // the patch, a plain name in FOLDER
        std::string text;                    // its unsaved text
        std::optional<std::string> version;  // of the file the edits started from; null for a new patch
        std::string time;                    // when kept, UTC, ISO 8601
    };
    // Every patch's kept edits, the newest first; a file that is not one of
    // ours (unreadable, too large, another FOLDER's) is passed over.
    std::vector<Entry> list() const;
    // Keeps `text` as NAME's unsaved edits, replacing what was kept; returns
    // the time stamped. ApiError: 400 for a name that is not plain, 413 beyond
    // the body limit, 409 when kRecoveryCap other patches are kept already,
    // 500 when nothing can be written.
    std::string keep(const std::string& name, const std::string& text, const std::optional<std::string>& version) const;
    // Removes NAME's kept edits; false when there were none.
    bool discard(const std::string& name) const;

private:
    std::string fileOf(const std::string& name) const;
    std::string root;   // FOLDER
    std::string where;  // stateFolder/plughost/recovery/KEY
};

}  // namespace plughost::server
