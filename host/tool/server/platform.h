// What the server does differently on each system, in one place: a thread
// for work that blocks (threads/threads.h), random bytes, and sockets kept
// from the child processes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

}  // namespace plughost::server
