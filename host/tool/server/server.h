// plughost serve's HTTP server: Boost.Beast's HTTP parser over Asio, one
// thread, listening on 127.0.0.1 only. Every request passes request_checks
// first; the page's files are served from the binary, the rest by the Api.
#pragma once

#include <cstdio>

#include "server/api.h"

namespace plughost::server {

// Binds the port (exclusively), prints the address to open with its token as
// `address`'s first line, and serves until an interrupt; removes the
// temporary folder and returns 128 + the signal. Throws ToolError when the
// port cannot be bound.
int serve(ServeSettings settings, std::FILE* address);

}  // namespace plughost::server
