// What the server does differently on each system, in one place: a thread
// for work that blocks (threads/threads.h), random bytes, sockets kept from
// the child processes, files reached by their names in one folder without
// following a link, and where temporary files and kept state go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "threads/threads.h"

namespace plughost::server {

// Runs `work` on a thread of its own; the destructor waits for it to end.
using BackgroundTask = threads::Thread;

// `length` URL-safe characters from the system's random source.
std::string randomToken(size_t length);

// A socket (Asio's native handle) no child process inherits, so that module
// code can neither accept on our port nor hold a connection open.
void keepFromChildren(std::uintptr_t socket);

// The folder for this server's temporary files, created fresh; empty on failure.
std::string makeTemporaryFolder();

// A folder's files by their plain names in it (no separator). What a name
// is, is looked at without following a link; only a regular file is ever
// opened, and through the name that was looked at (openat with O_NOFOLLOW in
// the folder opened once on linux32; a handle that does not follow a
// reparse point on win32), so that a link swapped in after a look is never
// followed. Failures are std::runtime_error with the system's reason.
class FolderFiles {
public:
    explicit FolderFiles(const std::string& folder);
    ~FolderFiles();
    FolderFiles(const FolderFiles&) = delete;
    FolderFiles& operator=(const FolderFiles&) = delete;

    enum class Kind { Absent, Regular, Link, Other };
    Kind kindOf(const std::string& name) const;
    // The regular file's bytes, up to `limit` + 1 of them (more means too
    // large); nullopt when NAME is not a regular file as it is opened.
    std::optional<std::string> readRegular(const std::string& name, size_t limit) const;
    // Writes `bytes` to a new temporary file in the folder (".plughost-*.tmp"),
    // flushes it to the disk and renames it onto NAME, which a rename replaces
    // whatever it is by then; a regular file there lends its permission bits.
    void replace(const std::string& name, const std::string& bytes) const;
    // Removes the temporary files of writers killed before their rename
    // (".plughost-*.tmp", regular files that no live writer holds).
    void removeLeftovers() const;

private:
    struct Handle;
    std::unique_ptr<Handle> folder;
};

// The user's own folder for state a program keeps between its runs (on
// win32 the local application data folder; elsewhere $XDG_STATE_HOME, else
// ~/.local/state); empty when the environment names none.
std::string userStateFolder();

}  // namespace plughost::server
