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
#include <unistd.h>
#endif

#include "plughost/paths.h"

namespace plughost::writers {
namespace fs = std::filesystem;
namespace {

constexpr size_t kBufferBytes = 1 << 16;

std::string describeError(int error) { return std::strerror(error); }

#if defined(_WIN32)
// NUL and CON are devices in every folder.
bool isWindowsDevice(const fs::path& path) {
    std::wstring stem = path.stem().wstring();
    for (wchar_t& c : stem) c = static_cast<wchar_t>(towupper(c));
    return stem == L"NUL" || stem == L"CON";
}
#endif

// Follows symbolic links to the file finally written, which need not exist.
fs::path resolveLinks(const std::string& option, fs::path path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) return path;
        const fs::path next = fs::read_symlink(path, error);
        if (error) fail(utf8FromPath(path), "cannot read the link: " + error.message());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    fail(option, "too many levels of symbolic links");
}

bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    if (fs::exists(a, error) && fs::exists(b, error)) return fs::equivalent(a, b, error);
    const fs::path x = fs::weakly_canonical(fs::absolute(a, error), error);
    const fs::path y = fs::weakly_canonical(fs::absolute(b, error), error);
#if defined(_WIN32)
    return _wcsicmp(x.wstring().c_str(), y.wstring().c_str()) == 0;
#else
    return x == y;
#endif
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

// What an output names, for telling whether two name the same file.
fs::path identityOf(const OutputFile& file) {
#if defined(_WIN32)
    const fs::path standardOutput(L"CONOUT$");
#else
    const fs::path standardOutput("/dev/stdout");
#endif
    return file.toStandardOutput() ? standardOutput : pathFromUtf8(file.name());
}

std::string temporaryBeside(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::error_code error;
    std::string candidate;
    do {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%llx-%x.tmp", now & 0xffffffffffull, counter++);
        candidate = target + suffix;
    } while (fs::exists(pathFromUtf8(candidate), error));
    return candidate;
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
    if (std::fwrite(data, 1, size, stream) != size) fail(requested, describeError(errno));
}

OutputSet::OutputSet(TemporaryNotice temporaryNotice) : notice(std::move(temporaryNotice)) {}

OutputSet::~OutputSet() {
    for (auto& file : files) {
        if (file->stream && file->stream != stdout) std::fclose(file->stream);
        if (!file->temporary.empty()) removeFile(file->temporary);
    }
}

OutputFile& OutputSet::add(const std::string& option, const std::string& path) {
    if (path.empty()) throw ToolError(ExitCode::Usage, option + " needs a file name (or - for standard output)");
    auto file = std::make_unique<OutputFile>();
    file->option = option;
    file->requested = path;
    file->standardOutput = path == "-";
    for (const auto& other : files)
        if (sameFile(identityOf(*file), identityOf(*other)))
            throw ToolError(ExitCode::Usage, option + " " + ticked(path) + " names the same file as " +
                                                 ticked(other->requested) + "; give each output its own file");
    for (const std::string& input : inputs) refuseInput(*file, input);
    files.push_back(std::move(file));
    return *files.back();
}

void OutputSet::addInput(const std::string& path) {
    for (const auto& file : files) refuseInput(*file, path);
    inputs.push_back(path);
}

void OutputSet::refuseInput(const OutputFile& file, const std::string& input) const {
    if (!file.toStandardOutput() && sameFile(identityOf(file), pathFromUtf8(input)))
        throw ToolError(ExitCode::Usage, file.option + " " + ticked(file.requested) + " names the input " +
                                             ticked(input) + "; writing it would destroy what is read");
}

void OutputSet::open() {
    for (auto& file : files) {
        const std::string& name = file->requested;
        if (file->standardOutput) {
#if defined(_WIN32)
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            file->stream = stdout;
            continue;
        }
        // Whatever the name leads to decides; only a regular file or a new name
        // is written beside its final target, links resolved.
        std::error_code error;
        const fs::file_status status = fs::status(pathFromUtf8(name), error);
        bool inPlace = false;
        switch (status.type()) {
        case fs::file_type::not_found:
        case fs::file_type::regular: break;
        case fs::file_type::directory: fail(name, "is a folder");
        case fs::file_type::character:
        case fs::file_type::fifo: inPlace = true; break;
        case fs::file_type::block: fail(name, "is a block device; plughost writes files, character devices and FIFOs");
        case fs::file_type::socket: fail(name, "is a socket");
        default:
#if defined(_WIN32)
            if (isWindowsDevice(pathFromUtf8(name))) {
                inPlace = true;
                break;
            }
#endif
            fail(name, error ? error.message() : "is not a file plughost can write");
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
            file->stream = openFile(file->target, "wb");
            if (!file->stream) fail(name, describeError(errno));
        } else {
            file->temporary = temporaryBeside(file->target);
            file->stream = openFile(file->temporary, "wb");
            if (!file->stream) {
                const int cause = errno;
                file->temporary.clear();
                fail(name, "cannot create a file beside it: " + describeError(cause));
            }
            if (notice) notice(file->temporary);
        }
        std::setvbuf(file->stream, nullptr, _IOFBF, kBufferBytes);
    }
}

void OutputSet::close(OutputFile& file) {
    std::FILE* stream = std::exchange(file.stream, nullptr);
    if (!stream) return;
    const bool flushed = std::fflush(stream) == 0 && !std::ferror(stream);
    const int cause = errno;
    const bool closed = stream == stdout || std::fclose(stream) == 0;
    if (!flushed || !closed) fail(file.requested, describeError(flushed ? errno : cause));
}

void OutputSet::commit() {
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
