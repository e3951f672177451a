#include "writers/output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "child/child_process.h"
#include "plughost/paths.h"

namespace plughost::writers {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBufferBytes = 1 << 16;
// Opened for writing, never inherited by a child process.
#if defined(_WIN32)
constexpr const char* kWriteMode = "wbN";
#else
constexpr const char* kWriteMode = "wbe";
#endif

std::string describeError(int error) { return std::strerror(error); }

#if !defined(_WIN32)
// Written through the descriptor where it stands, appending when it was
// opened to append: opening the name again would truncate what the shell
// opened, and following it to the file behind would replace that file.
std::FILE* streamOnDescriptor(int fd) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return nullptr;
    std::FILE* stream = fdopen(copy, "wb");
    if (!stream) close(copy);
    return stream;
}
#endif

// A name the system gives a device of its own, written in place whatever
// lies behind it: a descriptor on linux32, a reserved name on win32.
bool namesDevice(const std::string& name) {
#if defined(_WIN32)
    return isWindowsDeviceName(utf8FromPath(pathFromUtf8(name).filename()));
#else
    return child::descriptorNamed(name) >= 0;
#endif
}

// Follows symbolic links to the file finally written, which need not exist;
// the error names the link that cannot be read, or is set to ELOOP.
fs::path followLinks(fs::path path, std::error_code& error) {
    for (int hops = 0; hops < 40; ++hops) {
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            error.clear();
            return path;
        }
        const fs::path next = fs::read_symlink(path, error);
        if (error) return path;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    return path;
}

fs::path resolveLinks(const std::string& option, const fs::path& path) {
    std::error_code error;
    const fs::path target = followLinks(path, error);
    if (error == std::errc::too_many_symbolic_link_levels) fail(option, "too many levels of symbolic links");
    if (error) fail(utf8FromPath(target), "cannot read the link: " + error.message());
    return target;
}

// Whether two names lead to one file. Files are compared by what the system
// opens (device and inode, or the file's ID on win32), never by their text,
// which an absolute form could make longer than a path may be: relative names
// work however deep the folder. A new name is its folder and its last part.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code errorA, errorB;
    const bool aExists = fs::exists(a, errorA), bExists = fs::exists(b, errorB);
    if (errorA || errorB) return false;  // what cannot be looked at is no proof of sameness
    if (aExists || bExists) return aExists && bExists && fs::equivalent(a, b, errorA);
    const fs::path x = followLinks(a, errorA), y = followLinks(b, errorB);
    if (errorA || errorB) return false;
#if defined(_WIN32)
    if (_wcsicmp(x.filename().wstring().c_str(), y.filename().wstring().c_str()) != 0) return false;
#else
    if (x.filename() != y.filename()) return false;
#endif
    const auto folderOf = [](const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); };
    const bool folderExists = fs::exists(folderOf(x), errorA) && fs::exists(folderOf(y), errorB);
    if (!folderExists) return folderOf(x).lexically_normal() == folderOf(y).lexically_normal();
    return fs::equivalent(folderOf(x), folderOf(y), errorA);
}

bool mayWrite(const fs::path& path, fs::perms perms) {
    constexpr fs::perms anyWrite = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((perms & anyWrite) == fs::perms::none) return false;
#if defined(_WIN32)
    (void)path;
    return true;
#else
    return access(path.c_str(), W_OK) == 0;
#endif
}

#if defined(_WIN32)
// The name Windows opens: it drops trailing dots and spaces from every part
// of a path ("x.csv. " is x.csv), so two spellings that differ only there are one file.
fs::path windowsName(const fs::path& path) {
    fs::path out;
    for (const fs::path& part : path) {
        std::wstring text = part.wstring();
        if (text != L"." && text != L"..")
            while (!text.empty() && (text.back() == L'.' || text.back() == L' ')) text.pop_back();
        out /= text;
    }
    return out;
}
#endif

// The file a name opens.
fs::path openedName(const std::string& name) {
#if defined(_WIN32)
    return windowsName(pathFromUtf8(name));
#else
    return pathFromUtf8(name);
#endif
}

// What an output names, for telling whether two name the same file.
fs::path identityOf(const OutputFile& file) {
#if defined(_WIN32)
    return file.toStandardOutput() ? fs::path(L"CONOUT$") : openedName(file.name());
#else
    return file.toStandardOutput() ? fs::path("/dev/stdout") : openedName(file.name());
#endif
}

// The descriptor an output is written through when it names one ("-" is
// standard output); -1 for a file.
int descriptorOf(const OutputFile& file) {
    if (file.toStandardOutput()) return 1;
#if defined(_WIN32)
    return -1;
#else
    return child::descriptorNamed(file.name());
#endif
}

// Two outputs on one descriptor are one output whatever lies behind it (a
// pipe, a file, a terminal, or nothing the file system can look at);
// otherwise they are one when what they name is.
bool sameOutput(const OutputFile& a, const OutputFile& b) {
    return (descriptorOf(a) >= 0 && descriptorOf(a) == descriptorOf(b)) || sameFile(identityOf(a), identityOf(b));
}

// A new name in the target's folder, short and of fixed length whatever the
// target's name is, so that a target of the longest name a folder holds
// still has one.
std::string temporaryBeside(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    const fs::path folder = pathFromUtf8(target).parent_path();
    std::error_code error;
    fs::path candidate;
    do {
        char name[64];
        std::snprintf(name, sizeof name, ".plughost-%08llx-%04x.tmp", now & 0xffffffffull, counter++ & 0xffffu);
        candidate = folder / name;
    } while (fs::exists(candidate, error));
    return utf8FromPath(candidate);
}

// A replaced file keeps its permission bits (and, where the system lets us,
// its owner and group): the temporary file takes them before it is written.
void keepOwnerAndMode(const fs::path& target, const std::string& temporary) {
#if defined(_WIN32)
    (void)target;
    (void)temporary;
#else
    struct stat old {};
    if (stat(target.c_str(), &old) != 0) return;
    // Best effort: only root may give a file away.
    [[maybe_unused]] const int owned = chown(temporary.c_str(), old.st_uid, old.st_gid);
    chmod(temporary.c_str(), old.st_mode & 0777);
#endif
}

void removeFile(const std::string& path) {
    std::error_code error;
    fs::remove(pathFromUtf8(path), error);
}

bool renameOver(const std::string& from, const std::string& to, std::string& reason) {
#if defined(_WIN32)
    if (MoveFileExW(wideFromUtf8(from).c_str(), wideFromUtf8(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    reason = std::error_code(static_cast<int>(GetLastError()), std::system_category()).message();
    return false;
#else
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    reason = describeError(errno);
    return false;
#endif
}

}  // namespace

void fail(const std::string& path, const std::string& reason) {
    throw WriteError("cannot write " + ticked(path) + ": " + reason);
}

void OutputFile::write(const void* data, size_t size) {
    if (size == 0) return;
    if (sentAs >= 0) {
        pending.append(static_cast<const char*>(data), size);
        if (pending.size() >= kBufferBytes) sendPending();
        return;
    }
    if (std::fwrite(data, 1, size, stream) != size) fail(requested, describeError(errno));
}

void OutputFile::sendPending() {
    child::sendOutputBytes(static_cast<size_t>(sentAs), pending.data(), pending.size());
    pending.clear();
}

OutputSet::OutputSet(Placement placement) : placement(placement) {}

OutputSet::~OutputSet() {
    for (auto& file : files) {
        if (file->stream && !file->standardOutput) std::fclose(file->stream);
        if (!file->temporary.empty()) removeFile(file->temporary);
    }
}

OutputFile& OutputSet::add(const std::string& option, const std::string& path) {
    if (path.empty()) throw ToolError(ExitCode::Usage, option + " needs a file name (or - for standard output)");
    auto file = std::make_unique<OutputFile>();
    file->option = option;
    file->requested = path;
    file->standardOutput = path == "-";
    if (placement == Placement::InParent) {
        // The parent has checked the names; the child only numbers them.
        file->sentAs = static_cast<long>(files.size());
        files.push_back(std::move(file));
        return *files.back();
    }
    for (const auto& other : files)
        if (sameOutput(*file, *other))
            throw ToolError(ExitCode::Usage, option + " " + ticked(path) + " names the same file as " +
                                                 ticked(other->requested) + "; give each output its own file");
    for (const std::string& input : inputs) refuseInput(*file, input);
    files.push_back(std::move(file));
    return *files.back();
}

void OutputSet::addInput(const std::string& path) {
    if (placement == Placement::InParent) return;
    for (const auto& file : files) refuseInput(*file, path);
    inputs.push_back(path);
}

void OutputSet::refuseInput(const OutputFile& file, const std::string& input) const {
    if (!file.toStandardOutput() && sameFile(identityOf(file), openedName(input)))
        throw ToolError(ExitCode::Usage, file.option + " " + ticked(file.requested) + " names the input " +
                                             ticked(input) + "; writing it would destroy what is read");
}

void OutputSet::open() {
    if (placement == Placement::InParent) return;
    for (auto& file : files) {
        const std::string& name = file->requested;
        if (file->standardOutput) {
            file->stream = stdout;
#if defined(_WIN32)
            _setmode(_fileno(file->stream), _O_BINARY);
#endif
            continue;
        }
        // A device name is what it is, whatever the file system says of it
        // (Wine calls NUL missing: a rename would then fail). Otherwise whatever
        // the name leads to decides; only a regular file or a new name is
        // written beside its final target, links resolved.
        std::error_code error;
        const bool device = namesDevice(name);
        const fs::file_status status = device ? fs::file_status(fs::file_type::character) : fs::status(pathFromUtf8(name), error);
        bool inPlace = false;
        switch (status.type()) {
        case fs::file_type::not_found:
        case fs::file_type::regular: break;
        case fs::file_type::directory: fail(name, "is a folder");
        case fs::file_type::character:
        case fs::file_type::fifo: inPlace = true; break;
        case fs::file_type::block: fail(name, "is a block device; plughost writes files, character devices and FIFOs");
        case fs::file_type::socket: fail(name, "is a socket");
        default: fail(name, error ? error.message() : "is not a file plughost can write");
        }
        if (inPlace) {
            file->target = name;
        } else {
            const fs::path target = resolveLinks(name, pathFromUtf8(name));
            file->target = utf8FromPath(target);
            if (status.type() == fs::file_type::regular) {
                if (!mayWrite(target, status.permissions())) fail(name, "the file is read-only; it is left as it is");
            } else {
                const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
                const fs::file_status folderStatus = fs::status(folder, error);
                if (folderStatus.type() == fs::file_type::not_found)
                    fail(name, "folder " + ticked(utf8FromPath(folder)) + " does not exist");
                if (folderStatus.type() != fs::file_type::directory)
                    fail(name, ticked(utf8FromPath(folder)) + " is not a folder");
            }
        }
        if (inPlace) {
#if defined(_WIN32)
            file->stream = openFile(file->target, kWriteMode);
#else
            file->stream = device ? streamOnDescriptor(child::descriptorNamed(name)) : openFile(file->target, kWriteMode);
#endif
            if (!file->stream) fail(name, describeError(errno));
        } else {
            file->temporary = temporaryBeside(file->target);
            file->stream = openFile(file->temporary, kWriteMode);
            if (!file->stream) {
                const int cause = errno;
                file->temporary.clear();
                fail(name, "cannot create a file beside it: " + describeError(cause));
            }
            if (status.type() == fs::file_type::regular) keepOwnerAndMode(pathFromUtf8(file->target), file->temporary);
#if !defined(_WIN32)
            // Held while it is written: a server cleaning its folder of the
            // temporary files of killed writers leaves it be (on win32 an open
            // file cannot be deleted).
            flock(fileno(file->stream), LOCK_EX);
#endif
        }
        std::setvbuf(file->stream, nullptr, _IOFBF, kBufferBytes);
    }
}

void OutputSet::close(OutputFile& file) {
    std::FILE* stream = std::exchange(file.stream, nullptr);
    if (!stream) return;
    const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
    const int cause = errno;
    const bool closed = file.standardOutput || std::fclose(stream) == 0;
    if (!flushed || !closed) fail(file.requested, describeError(flushed ? errno : cause));
}

void OutputSet::commit() {
    if (placement == Placement::InParent) {
        for (auto& file : files)
            if (!file->pending.empty()) file->sendPending();
        return;
    }
    for (auto& file : files) close(*file);
    // Every file is complete: only now does any target change.
    std::vector<std::string> placed;
    for (auto& file : files) {
        if (file->temporary.empty()) continue;
        std::error_code error;
        const bool existed = fs::exists(pathFromUtf8(file->target), error);
        std::string reason;
        if (!renameOver(file->temporary, file->target, reason)) {
            for (const std::string& path : placed) removeFile(path);
            fail(file->requested, "cannot put the file in place: " + reason);
        }
        file->temporary.clear();
        if (!existed) placed.push_back(file->target);
    }
}

bool OutputSet::anyToStandardOutput() const {
    for (const auto& file : files) {
        if (file->standardOutput) return true;
#if !defined(_WIN32)
        if (sameFile(pathFromUtf8(file->requested), "/dev/stdout")) return true;
#endif
    }
    return false;
}

}  // namespace plughost::writers
