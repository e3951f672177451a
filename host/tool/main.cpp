// plughost: describe, run, plot and validate module libraries. This file only
// registers the commands (commands/) and turns their failures into exit codes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "child/child_process.h"
#include "child/entry.h"
#include "child/isolation.h"
#include "commands/commands.h"
#include "tool_error.h"
#include "version.h"

#if defined(_WIN32)
#include <windows.h>

#include "plughost/paths.h"
#else
#include <csignal>
#endif

using namespace plughost;

namespace {

const char* const kCommands = "info, run, demo, guide, validate, patch, serve, help";

// The arguments as UTF-8: on win32 from the wide command line, so that any
// file name survives.
std::vector<std::string> argumentsOf(int argc, char** argv) {
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.push_back(utf8FromWide(wide[i]));
    LocalFree(wide);
    return args;
#else
    return std::vector<std::string>(argv, argv + argc);
#endif
}

CLI::App* findCommand(CLI::App& app, const std::string& name) {
    for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; }))
        if (command->get_name() == name) return command;
    return nullptr;
}

int fail(const ToolError& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "plughost: %s\n", error.what());
    return static_cast<int>(error.code);
}

// Whatever a command printed must have reached standard output. A command
// that failed has said its one line already.
int finish(int code) {
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && code == 0) {
        const int cause = errno;
        std::fprintf(stderr, "plughost: cannot write standard output: %s\n", std::strerror(cause));
        return static_cast<int>(ExitCode::OutputNotWritable);
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    SetConsoleOutputCP(CP_UTF8);
#else
    // A closed pipe on standard output and a file past the size limit are
    // errors to report, naming the file, not signals to die of.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    std::vector<std::string> args = argumentsOf(argc, argv);
    commands::Invocation invocation;
    invocation.isolated = child::enterChild(args);
    invocation.self = child::selfPath(args.empty() ? "plughost" : args[0]);
    if (!invocation.isolated) child::stopChildrenOnInterrupt();
    invocation.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());

    CLI::App app{"plughost: describe, run, plot and validate module libraries (.sem)", "plughost"};
    app.allow_windows_style_options(false);  // an absolute path under Wine starts with '/'
    app.set_version_flag("--version", std::string("plughost ") + toolVersion() + " (" + toolTarget() + ")");
    app.footer(std::string("commands: ") + kCommands + "; plughost help COMMAND tells more");

    std::vector<commands::Command> registered = {
        commands::registerInfo(app, invocation),
        commands::registerRun(app, invocation),
        commands::registerDemo(app, invocation),
        commands::registerGuide(app, invocation),
    };
    for (commands::Command& command : commands::registerPatch(app, invocation)) registered.push_back(command);
    registered.push_back(commands::registerServe(app, invocation));
    for (commands::Command& command : commands::registerValidate(app, invocation)) registered.push_back(command);
    app.add_subcommand("help", "print help on plughost or one of its commands: plughost help [COMMAND]");

    // The first word names a command: an unknown one is named before anything else.
    if (invocation.args.empty())
        return fail(ToolError(ExitCode::Usage, std::string("a command is required (") + kCommands + "; see plughost --help)"));
    const std::string& first = invocation.args[0];
    if (first.empty() || first[0] != '-') {
        if (!findCommand(app, first))
            return fail(ToolError(ExitCode::Usage, "unknown command '" + first + "' (commands: " + kCommands + ")"));
    }

    // help [COMMAND] before parsing: its word may be any command's name.
    if (first == "help") {
        if (invocation.args.size() > 2) return fail(ToolError(ExitCode::Usage, "help takes one command at most"));
        if (invocation.args.size() == 1) {
            std::fputs(app.help().c_str(), stdout);
            return finish(0);
        }
        const CLI::App* topic = findCommand(app, invocation.args[1]);
        if (!topic)
            return fail(ToolError(ExitCode::Usage, "unknown command '" + invocation.args[1] + "' (commands: " + kCommands + ")"));
        std::fputs(topic->help("plughost").c_str(), stdout);  // help() adds the command's own name
        return finish(0);
    }

    std::vector<std::string> reversed(invocation.args.rbegin(), invocation.args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return finish(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return finish(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return finish(app.exit(e));
    } catch (const CLI::ParseError& e) {
        const CLI::App* where = nullptr;
        for (CLI::App* command : app.get_subcommands()) where = command;
        const std::string helpText = where ? "plughost " + where->get_name() + " --help" : "plughost --help";
        std::fprintf(stderr, "plughost%s: %s (see %s)\n", where ? (" " + where->get_name()).c_str() : "", e.what(),
                     helpText.c_str());
        return static_cast<int>(ExitCode::Usage);
    }

    const auto dispatch = [&]() -> int {
        for (const commands::Command& command : registered)
            if (command.app->parsed()) return command.run();
        return 0;
    };
    int code = 0;
    try {
        code = dispatch();
    } catch (const std::exception&) {
        code = fail(toolErrorOf(std::current_exception()));
    }
    code = finish(code);
    // A child that ends on its own says so: any other end is a crash.
    if (invocation.isolated) child::noteFinished(code);
    return code;
}
