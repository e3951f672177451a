// plughost: describe, run, plot and validate module libraries.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands/commands.h"
#include "tool_error.h"

using namespace plughost;

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "__check") == 0) return runValidateChild(argc, argv);

    CLI::App app{"plughost: describe, run, plot and validate module libraries (.sem)"};
    app.require_subcommand(1);
    app.allow_windows_style_options(false);  // an absolute path under Wine starts with '/'

    commands::InfoOptions infoOptions;
    CLI::App* info = app.add_subcommand("info", "print a module's texts and pin descriptions");
    info->add_option("library", infoOptions.library, "the .sem file")->required();
    info->add_flag("--json", infoOptions.json, "JSON with stable keys");

    commands::RunOptions runOptions;
    CLI::App* run = app.add_subcommand("run", "drive one instance over signals and report what it does");
    run->add_option("library", runOptions.library, "the .sem file")->required();
    run->add_option("-i,--input", runOptions.inputs,
                    "PIN=SOURCE; SOURCE is a number (3.33V for volts), step:at=N,from=A,to=B, "
                    "pulse:period=P,width=W[,high,low,delay], square:freq=F[,high,low,duty], "
                    "sine:freq=F[,amp,offset,phase], ramp:from=A,to=B,frames=N, noise:seed=S[,min,max], "
                    "FILE.wav[#CH] or FILE.csv#COLUMN");
    run->add_option("--frames", runOptions.settings.frames, "frames to run")->capture_default_str();
    run->add_option("--rate", runOptions.settings.sampleRate, "sample rate in Hz")->capture_default_str();
    run->add_option("--block", runOptions.settings.blockSize, "block size in frames")->capture_default_str();
    run->add_option("-o,--output", runOptions.wav, "WAV file with one float channel per output pin");
    run->add_option("--csv", runOptions.csv, "CSV file with one column per pin");
    run->add_option("--plot", runOptions.svg, "SVG plot of every pin");
    run->add_flag("--json", runOptions.json, "JSON summary");

    commands::DemoOptions demoOptions;
    CLI::App* demo = app.add_subcommand("demo", "run every .sem of a folder on built-in signals and plot it");
    demo->add_option("dir", demoOptions.dir, "folder of .sem files (default: this program's folder)");
    demo->add_option("--out", demoOptions.out, "where the plots go")->capture_default_str();

    ValidateOptions validate;
    uint64_t seed = 0;
    CLI::App* check = app.add_subcommand("validate", "run the battery of checks on each library");
    check->add_option("library", validate.libraries, "the .sem files")->required();
    CLI::Option* seedOption = check->add_option("--seed", seed, "reproduce a run");
    check->add_option("--only", validate.only, "run only the checks whose names match this regex");
    check->add_flag("--json", validate.json, "JSON report");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "plughost: %s (see plughost -h)\n", e.what());
        return static_cast<int>(ExitCode::Usage);
    }

    try {
        if (*info) return commands::info(infoOptions);
        if (*run) return commands::run(runOptions);
        if (*demo) return commands::demo(demoOptions, argv[0]);
        if (*check) {
            if (*seedOption) validate.seed = seed;
            return commands::validate(validate, argv[0]);
        }
    } catch (const ToolError& error) {
        std::fprintf(stderr, "plughost: %s\n", error.what());
        return static_cast<int>(error.code);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "plughost: %s\n", error.what());
        return static_cast<int>(ExitCode::Usage);
    }
    return 0;
}
