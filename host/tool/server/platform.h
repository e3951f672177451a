// What the server does differently on each system, in one place: a thread
// for work that blocks (std::thread is missing from mingw's win32 thread
// model), random bytes, and sockets kept from the child processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plughost::server {

// Runs `work` on a thread of its own; the destructor waits for it to end.
class BackgroundTask {
public:
    explicit BackgroundTask(std::function<void()> work);
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

private:
    struct Thread;
    std::unique_ptr<Thread> thread;
};

// `length` URL-safe characters from the system's random source.
std::string randomToken(size_t length);

// A socket (Asio's native handle) no child process inherits, so that module
// code can neither accept on our port nor hold a connection open.
void keepFromChildren(std::uintptr_t socket);

// The folder for this server's temporary files, created fresh; empty on failure.
std::string makeTemporaryFolder();

}  // namespace plughost::server
