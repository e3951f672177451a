// What the server does differently on each system, in one place: a thread
// for work that blocks (std::thread is missing from mingw's win32 thread
// model), random bytes, sockets kept from the child processes, and where
// temporary files and kept state go.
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

// The user's own folder for state a program keeps between its runs (on
// win32 the local application data folder; elsewhere $XDG_STATE_HOME, else
// ~/.local/state); empty when the environment names none.
std::string userStateFolder();

}  // namespace plughost::server
