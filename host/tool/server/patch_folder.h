// FOLDER, the one place the page's requests reach the file system: patches
// listed, read and saved there, modules and source files found there. Every
// name is a plain file name (request_checks.h); a link is followed only when
// it stays inside the folder, and a file that is not regular is refused
// without being opened. Failures throw ApiError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plughost::server {

// Writes `text` to `path` through a temporary file beside it renamed into
// place (the tool's output rules); ApiError 500, `failure` then the cause.
void writeWhole(const std::string& path, const std::string& text, const std::string& failure = "");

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
    // plain, 404 when absent, 403 for a link out or a file that is not regular).
    std::string regularFile(const std::string& name, const std::string& extension) const;

    struct Patch {
        std::string text;
        std::string version;
    };
    Patch readPatch(const std::string& name) const;
    // Writes through a temporary file in the folder renamed into place; 409
    // with "conflict" when the file changed since `version` (null: since it
    // did not exist) and `overwrite` is false. Returns the new version.
    std::string savePatch(const std::string& name, const std::string& text, const std::optional<std::string>& version,
                          bool overwrite) const;

    // An opaque text that changes whenever a file's bytes do.
    static std::string versionOf(const std::string& text);

private:
    // NAME's full path when it exists inside the folder; nullopt when absent.
    std::optional<std::string> existing(const std::string& name, const std::string& extension) const;
    std::string root;
};

}  // namespace plughost::server
