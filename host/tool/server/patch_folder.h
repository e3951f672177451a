// FOLDER, the one place the page's requests reach the file system: patches
// listed, read and saved there, modules and source files found there. Every
// name is a plain file name (request_checks.h); a name that is a link is
// taken only when it leads to a file of its kind directly in the folder, a
// file that is not regular is refused without being opened, and a save never
// follows a link. Failures throw ApiError.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/platform.h"

namespace plughost::server {


class PatchFolder {
public:
    // `folder` must exist; it is resolved once, links included.
    explicit PatchFolder(const std::string& folder);
    const std::string& path() const { return root; }

    struct Entry {
        std::string name;
        uint64_t size = 0;
    };
    // Regular files whose names are plain and end in `extension`, sorted by name.
    std::vector<Entry> list(const std::string& extension) const;
    // The full path of the regular file NAME (400 for a name that is not
    // plain, 404 when absent, 403 for a link to anything but a file of its
    // kind in the folder, or a file that is not regular).
    std::string regularFile(const std::string& name, const std::string& extension) const;

    struct Patch {
        std::string text;
        std::string version;
    };
    Patch readPatch(const std::string& name) const;
    // Writes a temporary file in the folder, flushed to the disk, renamed
    // onto NAME; 403 when NAME is a link or not a regular file, 409 with
    // "conflict" when the file changed since `version` (null: since it did not
    // exist) and `overwrite` is false. Returns the new version.
    std::string savePatch(const std::string& name, const std::string& text, const std::optional<std::string>& version,
                          bool overwrite) const;
    // Removes what saves killed before their rename left (".plughost-*.tmp").
    void removeLeftovers() const { files.removeLeftovers(); }

    // An opaque text that changes whenever a file's bytes do.
    static std::string versionOf(const std::string& text);

    // Runs between a save's look at its file and its write: tests change the
    // folder there, where a race would.
    std::function<void()> afterSaveCheck;

private:
    // The name in the folder that NAME's file has (NAME, or the file a link
    // leads to); nullopt when absent.
    std::optional<std::string> existing(const std::string& name, const std::string& extension) const;
    std::string read(const std::string& name, const std::string& shownAs) const;
    std::string root;
    FolderFiles files;
};

}  // namespace plughost::server
