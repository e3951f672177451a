#include "server/platform.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "plughost/paths.h"

#if defined(_WIN32)
#include <stdlib.h>
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/random.h>
#endif

namespace plughost::server {

namespace {

const char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

uint32_t randomWord() {
    uint32_t value = 0;
#if defined(_WIN32)
    unsigned int got = 0;
    if (rand_s(&got) != 0) throw std::runtime_error("no random source");
    value = got;
#else
    for (size_t done = 0; done < sizeof value;) {
        const ssize_t n = getrandom(reinterpret_cast<unsigned char*>(&value) + done, sizeof value - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random source");
        done += static_cast<size_t>(n);
    }
#endif
    return value;
}

}  // namespace

#if defined(_WIN32)
struct BackgroundTask::Thread {
    std::function<void()> work;
    HANDLE handle = nullptr;
    static DWORD WINAPI start(void* self) {
        static_cast<Thread*>(self)->work();
        return 0;
    }
};

BackgroundTask::BackgroundTask(std::function<void()> work) : thread(new Thread{std::move(work)}) {
    thread->handle = CreateThread(nullptr, 0, &Thread::start, thread.get(), 0, nullptr);
    if (!thread->handle) throw std::runtime_error("cannot start a thread");
}

BackgroundTask::~BackgroundTask() {
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
}

void keepFromChildren(std::uintptr_t socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}
#else
struct BackgroundTask::Thread {
    std::thread thread;
};

BackgroundTask::BackgroundTask(std::function<void()> work) : thread(new Thread{std::thread(std::move(work))}) {}

BackgroundTask::~BackgroundTask() { thread->thread.join(); }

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

std::string makeTemporaryFolder() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return {};
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path folder = base / pathFromUtf8("plughost-serve-" + randomToken(12));
        if (fs::create_directory(folder, error) && !error) {
            fs::permissions(folder, fs::perms::owner_all, error);  // private to us
            return utf8FromPath(folder);
        }
    }
    return {};
}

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
