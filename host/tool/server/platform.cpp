/*
 * Wraps the calls that differ between Windows and POSIX behind one set of functions: random words
 * and tokens, closing sockets to children, a private temporary folder, a per-user state folder,
 * and FolderFiles, which reaches files by name inside one folder. FolderFiles resolves the folder
 * once and looks at, reads or replaces a name without following a link put there. replace() writes
 * into a ".plughost-*.tmp" file beside the target, flushes it and renames it over the name. While
 * a writer is alive its temporary file is protected (held without delete sharing on Windows,
 * flock-locked elsewhere), so removeLeftovers() deletes only files left by writers that died
 * before their rename.
 */
#include "server/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "plughost/paths.h"

#if defined(_WIN32)
#include <stdlib.h>
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace plughost::server {

namespace {

// Exactly 64 characters before the terminating NUL, so an index of 0..63 from randomToken never
// reaches the NUL.
const char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Throws std::runtime_error when the system gives no random bytes; nothing falls back to a weaker
// source.
uint32_t randomWord() {
    uint32_t value = 0;
#if defined(_WIN32)
    unsigned int got = 0;
    if (rand_s(&got) != 0) throw std::runtime_error("no random source");
    value = got;
#else
    // getrandom may return fewer bytes than asked, so the loop fills the word piece by piece;
    // EINTR retries, and a zero or negative result throws rather than looping forever.
    for (size_t done = 0; done < sizeof value;) {
        const ssize_t n = getrandom(reinterpret_cast<unsigned char*>(&value) + done, sizeof value - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random source");
        done += static_cast<size_t>(n);
    }
#endif
    return value;
}

// A temporary file's name: short, fixed in form, and one that no other
// writer picks.
std::string temporaryName() {
    // ".plughost-" (10) plus 16 hex digits plus ".tmp" (4) is 30 characters, so 40 always fits;
    // the two words give 64 random bits.
    char name[40];
    std::snprintf(name, sizeof name, ".plughost-%08x%08x.tmp", static_cast<unsigned>(randomWord()),
                  static_cast<unsigned>(randomWord()));
    return name;
}

// The strict ">" requires at least one character between prefix and suffix, so ".plughost-.tmp"
// (14 characters) is not taken as a leftover; the middle is not checked to be hex.
bool isTemporaryName(const std::string& name) {
    const std::string prefix = ".plughost-", suffix = ".tmp";
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

[[noreturn]] void failWith(const std::string& what, const std::string& reason) {
    throw std::runtime_error(what + ": " + reason);
}

}  // namespace

#if defined(_WIN32)
// Clearing HANDLE_FLAG_INHERIT keeps a process started later from receiving this socket handle.
void keepFromChildren(std::uintptr_t socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}
#else
// FD_CLOEXEC closes the descriptor in any child at exec; the existing descriptor flags are kept by
// OR-ing into them.
void keepFromChildren(std::uintptr_t socket) {
    const int fd = static_cast<int>(socket);
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}
#endif

std::string randomToken(size_t length) {
    std::string token;
    // 64 symbols: six bits of each word, no bias.
    while (token.size() < length) token += kUrlSafe[randomWord() % 64];
    return token;
}

// Returns empty when the system temporary directory is unknown or all 16 attempts fail;
// create_directory returns false for a name that already exists, so another process's folder is
// never reused.
std::string makeTemporaryFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return {};
    for (int attempt = 0; attempt < 16; ++attempt) {
        // 12 token characters carry 72 random bits, which makes a collision across the 16 attempts
        // unlikely.
        const fs::path folder = base / pathFromUtf8("plughost-serve-" + randomToken(12));
        if (fs::create_directory(folder, error) && !error) {
            // owner_all replaces the permission bits with rwx for the owner only; a failure here
            // is ignored and the folder is still returned.
            fs::permissions(folder, fs::perms::owner_all, error);  // private to us
            return utf8FromPath(folder);
        }
    }
    return {};
}

#if defined(_WIN32)

namespace {

std::string systemReason(DWORD code) { return std::error_code(static_cast<int>(code), std::system_category()).message(); }

struct Closer {
    HANDLE handle;
    ~Closer() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

}  // namespace

// Windows has no folder descriptor, so names are rebuilt as full paths each time and checked when
// opened instead.
struct FolderFiles::Handle {
    std::wstring path;  // the folder, resolved once
    // Joins with a backslash and assumes the name holds no separator, as the header requires.
    std::wstring of(const std::string& name) const { return path + L"\\" + wideFromUtf8(name); }
};

FolderFiles::FolderFiles(const std::string& path) : folder(new Handle{wideFromUtf8(path)}) {}

FolderFiles::~FolderFiles() = default;

// Any failure of GetFileAttributesW counts as Absent, not only a missing name; the reparse-point
// test comes before the directory test, so a junction is a Link, not Other.
FolderFiles::Kind FolderFiles::kindOf(const std::string& name) const {
    const DWORD attributes = GetFileAttributesW(folder->of(name).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Kind::Absent;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return Kind::Other;
    return Kind::Regular;
}

// An open failure, including a name that has vanished, throws; a name that opens but is a reparse
// point, a directory or not a disk file gives nullopt.
std::optional<std::string> FolderFiles::readRegular(const std::string& name, size_t limit) const {
    // The name itself, never what a reparse point leads to.
    const Closer file{CreateFileW(folder->of(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) failWith(name, systemReason(GetLastError()));
    BY_HANDLE_FILE_INFORMATION information;
    if (GetFileType(file.handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.handle, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
        return std::nullopt;
    std::string bytes;
    char buffer[65536];
    // Stops at end of file or once more than `limit` bytes are held, so a caller sees size > limit
    // as too large without reading the whole file.
    for (DWORD got = 0; bytes.size() <= limit;) {
        if (!ReadFile(file.handle, buffer, sizeof buffer, &got, nullptr)) failWith(name, systemReason(GetLastError()));
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

void FolderFiles::replace(const std::string& name, const std::string& bytes) const {
    const std::wstring temporary = folder->of(temporaryName());
    // CREATE_NEW fails if the name exists, and share mode 0 keeps any other opener out, which is
    // what lets removeLeftovers fail to delete a live writer's file.
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) failWith(name, "cannot create a file beside it: " + systemReason(GetLastError()));
    bool written = true;
    for (size_t done = 0; done < bytes.size() && written;) {
        DWORD wrote = 0;
        // WriteFile takes a DWORD length, so the bytes go in parts of at most 1 MiB (1 << 20);
        // requiring wrote > 0 keeps a stalled write from looping.
        const DWORD part = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
        written = WriteFile(file, bytes.data() + done, part, &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    // On the disk before it takes the name: a crash leaves the old file or the new, whole.
    written = written && FlushFileBuffers(file);
    // Read before CloseHandle, which may overwrite the last error, so a failed write or flush
    // reports its own reason.
    const DWORD cause = GetLastError();
    CloseHandle(file);
    // A rename replaces the name itself, a reparse point put there since the look included.
    if (!written || !MoveFileExW(temporary.c_str(), folder->of(name).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // On failure the temporary file is deleted and the original name is left as it was.
        const DWORD failed = written ? GetLastError() : cause;
        DeleteFileW(temporary.c_str());
        failWith(name, systemReason(failed));
    }
}

// Returns quietly when nothing matches or the search cannot start.
void FolderFiles::removeLeftovers() const {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder->path + L"\\.plughost-*.tmp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        // The wildcard match is checked again with isTemporaryName's exact prefix and suffix, and
        // directories and reparse points are never deleted.
        const std::string name = utf8FromWide(found.cFileName);
        // A live writer's file is open without delete sharing: its deletion fails.
        if (isTemporaryName(name) && !(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            DeleteFileW(folder->of(name).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

#else

namespace {

std::string reasonOf(int error) { return std::strerror(error); }

// Closes its descriptor on scope exit; -1, a failed open, is skipped.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// Loops over short writes and EINTR; a zero-byte write counts as failure so the loop cannot spin.
bool writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace

struct FolderFiles::Handle {
    int fd = -1;  // the folder, opened once: its names are reached through it
};

// O_DIRECTORY makes a non-folder fail here; the constructor throws, so the destructor only ever
// closes a valid descriptor.
FolderFiles::FolderFiles(const std::string& path) : folder(new Handle) {
    folder->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder->fd < 0) failWith(path, reasonOf(errno));
}

FolderFiles::~FolderFiles() { close(folder->fd); }

FolderFiles::Kind FolderFiles::kindOf(const std::string& name) const {
    struct stat status {};
    // Looks at the name itself relative to the folder's descriptor; any fstatat failure counts as
    // Absent.
    if (fstatat(folder->fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Absent;
    if (S_ISLNK(status.st_mode)) return Kind::Link;
    return S_ISREG(status.st_mode) ? Kind::Regular : Kind::Other;
}

std::optional<std::string> FolderFiles::readRegular(const std::string& name, size_t limit) const {
    // O_NONBLOCK: a FIFO put there since the look is not waited on, and then refused.
    const Descriptor file{openat(folder->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0 && errno == ELOOP) return std::nullopt;
    if (file.fd < 0) failWith(name, reasonOf(errno));
    struct stat status {};
    // fstat looks at what was actually opened, so a directory or device swapped in after kindOf
    // gives nullopt.
    if (fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= limit) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failWith(name, reasonOf(errno));
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

void FolderFiles::replace(const std::string& name, const std::string& bytes) const {
    const std::string temporary = temporaryName();
    // O_EXCL with O_NOFOLLOW demands a fresh file and refuses anything already at the temporary
    // name; 0666 is narrowed by the umask.
    const Descriptor file{openat(folder->fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (file.fd < 0) failWith(name, "cannot create a file beside it: " + reasonOf(errno));
    // Held while it is written: a server starting meanwhile leaves it be.
    flock(file.fd, LOCK_EX);
    struct stat old {};
    if (fstatat(folder->fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
        // Best effort: only root may give a file away.
        [[maybe_unused]] const int owned = fchown(file.fd, old.st_uid, old.st_gid);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        fchmod(file.fd, old.st_mode & 07777);
    }
    // On the disk before it takes the name: a crash leaves the old file or the new, whole.
    const bool written = writeAll(file.fd, bytes) && fsync(file.fd) == 0;
    // Taken before renameat can change errno, so a failed write or fsync reports its own reason.
    const int cause = errno;
    // A rename replaces the name itself, a link put there since the look included.
    if (!written || renameat(folder->fd, temporary.c_str(), folder->fd, name.c_str()) != 0) {
        const int failed = written ? errno : cause;
        unlinkat(folder->fd, temporary.c_str(), 0);
        failWith(name, reasonOf(failed));
    }
    // Syncs the folder so the renamed entry survives a crash too; its result is not checked.
    fsync(folder->fd);  // and the new name with it
}

void FolderFiles::removeLeftovers() const {
    // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate
    // (the lowest free number from 3 up) is handed over and folder->fd stays open; if the
    // duplicate fails, fdopendir gets -1 and the function returns.
    DIR* listing = fdopendir(fcntl(folder->fd, F_DUPFD_CLOEXEC, 3));
    if (!listing) return;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        // kindOf looks without following, so links and non-regular entries with a temporary name
        // are skipped.
        if (!isTemporaryName(name) || kindOf(name) != Kind::Regular) continue;
        const Descriptor file{openat(folder->fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        // A live writer holds its lock: only a file nobody writes goes.
        if (file.fd >= 0 && flock(file.fd, LOCK_EX | LOCK_NB) == 0) unlinkat(folder->fd, name.c_str(), 0);
    }
    closedir(listing);
}

#endif

// Returns a UTF-8 path or empty; on Windows an unset or empty LOCALAPPDATA gives empty.
std::string userStateFolder() {
    namespace fs = std::filesystem;
#if defined(_WIN32)
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    const fs::path folder = local && *local ? fs::path(local) : fs::path();
#else
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // The base directory rules: a relative XDG path is ignored.
    const fs::path folder = state && *state == '/' ? fs::path(state)
                            : home && *home == '/' ? fs::path(home) / ".local" / "state"
                                                   : fs::path();
#endif
    return folder.empty() ? std::string() : utf8FromPath(folder);
}

}  // namespace plughost::server
