// plughost demo: every .sem of a folder on built-in signals, plotted.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "child/child_process.h"
#include "child/isolation.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "commands/places.h"
#include "describe/describe.h"
#include "sources/text_values.h"
#include "plughost/paths.h"
#include "run/engine.h"
#include "tool_error.h"

namespace plughost::commands {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDemoFrames = 9600;
constexpr double kDemoRate = 48000.0;
constexpr int32_t kDemoBlock = 256;

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A signal that shows what a flip-flop input does: set and reset pulses that
// interleave and at frames 3940 and 6820 rise on the same sample (where
// KestrineN's reset wins and pSKestrineN's set does), and a threshold that
// drifts across the pulses' height so that some pulses cross and some do not.
std::string demoSourceFor(const PinInfo& pin) {
    const std::string name = upper(pin.name);
    if (name.find("RESET") != std::string::npos) return "pulse:period=1440,width=240,delay=1060,high=0.45";
    if (name.find("SET") != std::string::npos) return "pulse:period=960,width=240,delay=100,high=0.45";
    if (name.find("THRESHOLD") != std::string::npos) return "sine:freq=10,amp=0.12,offset=0.35";
    return {};
}

// The folder this program lives in, links resolved: demo finds the modules
// beside it however it was started.
std::string ownFolder(const Invocation& invocation) {
    std::error_code error;
    const fs::path self = fs::canonical(pathFromUtf8(invocation.self), error);
    return utf8FromPath((error ? pathFromUtf8(invocation.self) : self).parent_path());
}

// Where one library's plot, CSV and WAV go: outDir/NAME.svg and the like.
std::string stemIn(const std::string& outDir, const std::string& path) {
    return utf8FromPath(pathFromUtf8(outDir) / pathFromUtf8(path).stem());
}

// The three files, in one order in the parent that writes them and in the
// child that makes their bytes.
RunOutputs addOutputs(const std::string& stem, writers::OutputSet& files) {
    RunOutputs outputs;
    outputs.svg = &files.add("svg", stem + ".svg");
    outputs.csv = &files.add("csv", stem + ".csv");
    outputs.wav = &files.add("wav", stem + ".wav");
    return outputs;
}

// One library, in the isolated child.
void demoOne(const std::string& path, const std::string& outDir) {
    const std::string stem = stemIn(outDir, path);
    writers::OutputSet files(writers::OutputSet::Placement::InParent);
    const RunOutputs outputs = addOutputs(stem, files);
    const auto library = std::make_shared<const Library>(loadLibrary(path));
    const ModuleInfo module = describeModule(*library);
    std::vector<std::string> inputs;
    for (const PinInfo& pin : module.pins) {
        const std::string text = pin.direction == wire::direction::kOutput ? std::string() : demoSourceFor(pin);
        if (!text.empty()) inputs.push_back(pin.name + "=" + text);
    }
    RunSettings settings;
    settings.frames = kDemoFrames;
    settings.sampleRate = kDemoRate;
    settings.blockSize = kDemoBlock;
    const InstanceRun run =
        runIntoFiles(library, module, inputSources(module, inputs, settings.sampleRate), settings, files, outputs);
    int64_t changes = 0;
    for (const patch::RecordedPin& pin : run.pins)
        if (pin.output) changes += pin.changeCount;
    child::say(module.id + ": " + std::to_string(changes) + " output changes, " + std::to_string(run.reportCount) +
               " state reports\n  wrote " + stem + ".svg, " + stem + ".csv, " + stem + ".wav\n");
}

// A library's files are named after it: two libraries of one name, from
// different folders, would overwrite each other's, so that is a usage error
// before anything runs. Names compare as the file system does.
void refuseSharedNames(const std::vector<std::string>& libraries, const std::string& outDir) {
    std::map<std::string, const std::string*> seen;
    for (const std::string& library : libraries) {
        std::string stem = utf8FromPath(pathFromUtf8(library).stem());
#if defined(_WIN32)
        stem = upper(stem);
#endif
        const auto [at, fresh] = seen.emplace(stem, &library);
        if (fresh) continue;
        const std::string files = stemIn(outDir, library);
        throw ToolError(ExitCode::Usage, ticked(*at->second) + " and " + ticked(library) + " would both write " +
                                             ticked(files + ".svg") + ", .csv and .wav; give them distinct names");
    }
}

struct DemoOptions {
    std::vector<std::string> places;  // folders or .sem files; empty: this program's folder
    std::string out = "out";
};

int demo(const DemoOptions& options, const Invocation& invocation) {
    if (invocation.isolated) {
        demoOne(options.places.at(0), options.out);
        return 0;
    }
    const std::vector<std::string> libraries =
        librariesIn(options.places.empty() ? std::vector<std::string>{ownFolder(invocation)} : options.places);
    refuseSharedNames(libraries, options.out);
    std::error_code error;
    fs::create_directories(pathFromUtf8(options.out), error);
    if (error) throw ToolError(ExitCode::OutputNotWritable, "cannot create folder " + options.out + ": " + error.message());
    // Each library in a child of its own: a broken one is reported and the rest still run.
    int status = 0;
    for (const std::string& path : libraries) {
        int code = 0;
        try {
            Library::checkFile(path);
            writers::OutputSet files;
            files.addInput(path);
            addOutputs(stemIn(options.out, path), files);
            files.open();
            child::IsolatedOptions isolated;
            isolated.library = path;
            isolated.timeoutSeconds = invocation.timeout;
            isolated.outputs = &files;
            isolated.nameCall = [&path](uint32_t call) { return nameInstanceCall(path, call); };
            code = child::runIsolatedCommand(
                invocation.self, {"demo", "--out", options.out, "--timeout", sources::formatDouble(invocation.timeout), "--", path},
                isolated);
        } catch (const LoadError& loadError) {
            std::fflush(stdout);
            std::fprintf(stderr, "plughost: %s\n", loadError.what());
            code = static_cast<int>(exitCodeOf(loadError));
        }
        if (status == 0) status = code;
    }
    return status;
}

}  // namespace

Command registerDemo(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<DemoOptions>();
    CLI::App* command =
        app.add_subcommand("demo", "run every .sem on built-in signals and write a plot, CSV and WAV of each");
    command->add_option("places", options->places,
                        "folders of .sem files or .sem files (default: this program's folder)");
    command->add_option("--out", options->out, "where the files go")->capture_default_str();
    addTimeoutOption(*command, invocation.timeout);
    return {command, [options, &invocation] { return demo(*options, invocation); }};
}

}  // namespace plughost::commands
