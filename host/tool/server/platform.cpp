#include "server/platform.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "plughost/paths.h"

#if defined(_WIN32)
#include <stdlib.h>
#include <winsock2.h>
#include <windows.h>
#else
#include <cerrno>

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
void keepFromChildren(std::uintptr_t socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}
#else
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

}  // namespace plughost::server
