// plughost: describe, run, plot and validate module libraries. This file only
// wires the command line to the subcommands in commands/.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "child/child_process.h"
#include "child/isolation.h"
#include "commands/commands.h"
#include "sources/text_values.h"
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

const char* const kCommands = "info, run, demo, guide, validate, patch, help";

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
    // A closed pipe on standard output is an error to report, not a signal to die of.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string> args = argumentsOf(argc, argv);
    if (args.size() > 1 && args[1] == "__check") return finish(runValidateChild(args));

    commands::Invocation invocation;
    invocation.self = child::selfPath(args.empty() ? "plughost" : args[0]);
    if (args.size() > 2 && args[1] == "__isolated" && args.back().rfind("--report=", 0) == 0) {
        child::openReportChannel(args.back().substr(9));
        child::prepareChildProcess();
        invocation.isolated = true;
        args.pop_back();
        args.erase(args.begin() + 1);
    }
    invocation.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());

    CLI::App app{"plughost: describe, run, plot and validate module libraries (.sem)", "plughost"};
    app.allow_windows_style_options(false);  // an absolute path under Wine starts with '/'
    app.set_version_flag("--version", std::string("plughost ") + toolVersion() + " (" + toolTarget() + ")");
    app.footer(std::string("commands: ") + kCommands + "; plughost help COMMAND tells more");

    commands::InfoOptions infoOptions;
    CLI::App* info = app.add_subcommand("info", "print each library's texts and pin descriptions");
    info->add_option("library", infoOptions.libraries, "the .sem files")->required();
    info->add_flag("--json", infoOptions.json, "JSON with stable keys (an array for several libraries)");

    commands::RunOptions runOptions;
    int64_t frames = 0;
    CLI::App* run = app.add_subcommand("run", "drive one instance over signals and report what it does");
    run->add_option("library", runOptions.library, "the .sem file")->required();
    run->add_option("-i,--input", runOptions.inputs,
                    "PIN=SOURCE; SOURCE is a number (3.33V for volts), step:at=N,from=A,to=B, "
                    "pulse:period=P,width=W[,high,low,delay], square:freq=F[,high,low,duty], "
                    "sine:freq=F[,amp,offset,phase], ramp:from=A,to=B,frames=N, noise:seed=S[,min,max], "
                    "FILE.wav[#CH] or FILE.csv#COLUMN");
    CLI::Option* framesOption =
        run->add_option("--frames", frames, "frames to run (default: the longest input file, else 48000)");
    run->add_option("--rate", runOptions.settings.sampleRate, "sample rate in Hz")->capture_default_str();
    run->add_option("--block", runOptions.settings.blockSize, "block size in frames")->capture_default_str();
    CLI::Option* wavOption = run->add_option("-o,--output", runOptions.wav, "WAV file, one float channel per output pin (- for stdout)");
    CLI::Option* csvOption = run->add_option("--csv", runOptions.csv, "CSV file, one column per pin (- for stdout)");
    CLI::Option* svgOption = run->add_option("--plot", runOptions.svg, "SVG plot of every pin (- for stdout)");
    run->add_flag("--json", runOptions.json, "JSON summary");

    commands::DemoOptions demoOptions;
    CLI::App* demo = app.add_subcommand("demo", "run every .sem on built-in signals and write a plot, CSV and WAV of each");
    demo->add_option("places", demoOptions.places, "folders of .sem files or .sem files (default: this program's folder)");
    demo->add_option("--out", demoOptions.out, "where the files go")->capture_default_str();

    commands::GuideOptions guideOptions;
    CLI::App* guide = app.add_subcommand("guide", "write one HTML page on the modules, with timing diagrams run through each");
    guide->add_option("places", guideOptions.places, "folders of .sem files, .sem files or patch files (.json)")->required();
    guide->add_option("--out", guideOptions.out, "the HTML page to write (- for stdout)")->required();
    guide->add_option("--index", guideOptions.index)->group("");  // the isolated child's module number

    commands::PatchOptions patchOptions;
    CLI::App* patch = commands::addPatchCommand(app, patchOptions);

    const CLI::Validator timeoutSeconds(
        [](std::string& text) -> std::string {
            double seconds = 0;
            return sources::timeoutProblem(text, seconds);
        },
        "SECONDS");
    for (CLI::App* isolated : {info, run, demo, guide, patch})
        isolated->add_option("--timeout", invocation.timeout, "seconds a module call may take before it counts as hung")
            ->capture_default_str()
            ->check(timeoutSeconds);

    ValidateOptions validate;
    uint64_t seed = 0;
    CLI::App* check = app.add_subcommand("validate", "run the battery of checks on each library");
    check->add_option("library", validate.libraries, "the .sem files");
    CLI::Option* seedOption = check->add_option("--seed", seed, "reproduce a run");
    check->add_option("--only", validate.only, "run only the checks whose names match this regex");
    check->add_option("--timeout", validate.timeout,
                      "seconds a check may take before it counts as hung (default 5, or PLUGHOST_CHECK_TIMEOUT)")
        ->check(timeoutSeconds);
    check->add_flag("--list", validate.list, "print every check's name and what it proves");
    check->add_flag("--json", validate.json, "JSON report");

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
        std::fputs(topic->help("plughost " + topic->get_name()).c_str(), stdout);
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
        if (*info) return commands::info(infoOptions, invocation);
        if (*run) {
            if (*framesOption) runOptions.settings.frames = frames;
            runOptions.wavGiven = wavOption->count() > 0;
            runOptions.csvGiven = csvOption->count() > 0;
            runOptions.svgGiven = svgOption->count() > 0;
            return commands::run(runOptions, invocation);
        }
        if (*demo) return commands::demo(demoOptions, invocation);
        if (*guide) return commands::guide(guideOptions, invocation);
        if (*patch) return commands::patch(patchOptions, invocation);
        if (*check) {
            if (*seedOption) validate.seed = seed;
            if (!validate.list && validate.libraries.empty())
                throw ToolError(ExitCode::Usage, "validate needs a library (see plughost validate --help)");
            return commands::validate(validate, invocation);
        }
        return 0;
    };
    int code = 0;
    try {
        code = dispatch();
    } catch (const ToolError& error) {
        code = fail(error);
    } catch (const std::bad_alloc&) {
        code = fail(ToolError(ExitCode::Usage, "out of memory"));
    } catch (const std::exception& error) {
        code = fail(ToolError(ExitCode::Usage, error.what()));
    }
    code = finish(code);
    // A child that ends on its own says so: any other end is a crash.
    if (invocation.isolated) child::noteFinished();
    return code;
}
