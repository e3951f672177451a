// plughost serve: a local page to build, run, see and hear patches. The
// server (server/) is a thin layer over the patch engine: a run goes through
// the same child process as `plughost patch`.
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "child/isolation.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "plughost/paths.h"
#include "server/server.h"
#include "tool_error.h"

namespace plughost::commands {

namespace {

struct ServeOptions {
    std::string place = ".";  // FOLDER or PATCH.json
    uint16_t port = 0;
    int requestSeconds = kRequestSeconds;
    int writeSeconds = kWriteSeconds;
};

int serve(const ServeOptions& options, const Invocation& invocation) {
    namespace fs = std::filesystem;
    server::ServeSettings settings;
    std::error_code error;
    const fs::path place = pathFromUtf8(options.place);
    if (fs::is_directory(place, error)) {
        settings.folder = options.place;
    } else if (fs::is_regular_file(place, error) && place.extension() == ".json") {
        settings.folder = utf8FromPath(fs::absolute(place, error).parent_path());
        settings.open = utf8FromPath(place.filename());
    } else {
        throw ToolError(ExitCode::Usage, options.place + ": neither a folder nor a patch file (.json)");
    }
    settings.port = options.port;
    settings.requestSeconds = options.requestSeconds;
    settings.writeSeconds = options.writeSeconds;
    settings.timeoutSeconds = invocation.timeout;
    settings.self = invocation.self;
    settings.stateFolder = server::userStateFolder();
    server::serve(settings, stdout);
    child::throwIfInterrupted();
    return 0;
}

}  // namespace

Command registerServe(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<ServeOptions>();
    CLI::App* command = app.add_subcommand("serve", "serve a local page to build, run, see and hear patches");
    command->add_option("place", options->place, "FOLDER of patches and modules, or a PATCH.json to open (default: .)");
    command->add_option("--port", options->port, "port on 127.0.0.1 (default 0: a free one)")
        ->transform(wholeNumber(std::numeric_limits<uint16_t>::max()));
    addTimeoutOption(*command, invocation.timeout);
    // Not for users: the tests set a client's time limits apart from each other.
    command->add_option("--request-seconds", options->requestSeconds)->group("")->transform(wholeNumber(86400));
    command->add_option("--write-seconds", options->writeSeconds)->group("")->transform(wholeNumber(86400));
    return {command, [options, &invocation] { return serve(*options, invocation); }};
}

}  // namespace plughost::commands
