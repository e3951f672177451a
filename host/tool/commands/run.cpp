// plughost run: one instance driven over signal sources (a patch of one, on
// the patch engine), reported, and written out block by block.
#include <cstdio>
#include <limits>
#include <memory>

#include "child/child_process.h"
#include "child/isolation.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "describe/describe.h"
#include "run/engine.h"
#include "sources/file_readers.h"
#include "writers/json.h"

namespace plughost::commands {
namespace {

// Filled by registerRun's parser; the *Given flags are set from each option's count just before
// run is called, so an option given with an empty name still counts as given.
struct RunOptions {
    std::string library;
    std::vector<std::string> inputs;  // PIN=SOURCE
    RunSettings settings;
    std::string wav, csv, svg;
    bool wavGiven = false, csvGiven = false, svgGiven = false;
    bool json = false;
};

// The run's files, in one order in the parent that writes them and in the
// child that makes their bytes.
RunOutputs addOutputs(const RunOptions& options, writers::OutputSet& files) {
    files.addInput(options.library);
    // Only inputs whose source is a file reference are registered; a number or a generated signal
    // adds nothing here.
    for (const std::string& input : options.inputs)
        if (const auto file = sources::fileReference(pinAndSource(input).second)) files.addInput(file->path);
    RunOutputs outputs;
    if (options.wavGiven) outputs.wav = &files.add("-o", options.wav);
    if (options.csvGiven) outputs.csv = &files.add("--csv", options.csv);
    if (options.svgGiven) outputs.svg = &files.add("--plot", options.svg);
    return outputs;
}

int run(const RunOptions& options, const Invocation& invocation) {
    // Without isolation this process is the parent: it checks what needs no module, opens the
    // outputs and reruns the same arguments in a child. With isolation it loads the module and
    // does the work itself.
    if (!invocation.isolated) {
        // What needs no module is checked here, before a child starts.
        if (options.settings.frames) checkSettings(options.settings, *options.settings.frames);
        try {
            // A load failure becomes a ToolError with the exit code exitCodeOf picks for its kind.
            Library::checkFile(options.library);
        } catch (const LoadError& error) {
            throw ToolError(exitCodeOf(error), error.what());
        }
        writers::OutputSet files;
        addOutputs(options, files);
        // The files are opened here, before the child starts, so an output that cannot be opened
        // stops the command before any module code runs.
        files.open();
        child::IsolatedOptions isolated;
        isolated.library = options.library;
        isolated.timeoutSeconds = invocation.timeout;
        isolated.outputs = &files;
        // Turns a call number reported from the child into a name via nameInstanceCall for this
        // library.
        isolated.nameCall = [&options](uint32_t call) { return nameInstanceCall(options.library, call); };
        return child::runIsolatedCommand(invocation.self, invocation.args, isolated);
    }

    // In the child the files live in the parent that opened them; addOutputs must add them in the
    // same order the parent did, which is why both sides call it.
    writers::OutputSet files(writers::OutputSet::Placement::InParent);
    const RunOutputs outputs = addOutputs(options, files);
    const auto library = std::make_shared<const Library>(loadLibrary(options.library));
    const ModuleInfo module = describeModule(*library);
    // Sources are built at the run's sample rate, so time-based sources such as sine: follow
    // --rate.
    InputSources sources = inputSources(module, options.inputs, options.settings.sampleRate);
    // The summary is built before the outputs are sent in full: a failure there leaves none behind.
    std::string text;
    // Only the summary is kept from the finished run, as JSON or as text depending on --json.
    runIntoFiles(library, module, std::move(sources), options.settings, files, outputs, [&](const InstanceRun& run) {
        text = options.json ? writers::jsonText(summaryJson(run)) : summaryText(run);
    });
    child::say(text);
    return 0;
}

}  // namespace

// The options sit in a shared_ptr captured by the returned action, because CLI11 writes into them
// while parsing, after registerRun has returned.
Command registerRun(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<RunOptions>();
    CLI::App* command = app.add_subcommand("run", "drive one instance over signals and report what it does");
    command->add_option("library", options->library, "the .sem file")->required();
    command->add_option("-i,--input", options->inputs,
                        "PIN=SOURCE; SOURCE is a number (3.33V for volts), step:at=N,from=A,to=B, "
                        "pulse:period=P,width=W[,high,low,delay], square:freq=F[,high,low,duty], "
                        "sine:freq=F[,amp,offset,phase], ramp:from=A,to=B,frames=N, noise:seed=S[,min,max], "
                        "FILE.wav[#CH] or FILE.csv#COLUMN");
    command
        ->add_option("--frames", options->settings.frames, "frames to run (default: the longest input file, else 48000)")
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    // capture_default_str puts the RunSettings default into the help text.
    command->add_option("--rate", options->settings.sampleRate, "sample rate in Hz")
        ->capture_default_str()
        ->transform(decimalNumber());
    command->add_option("--block", options->settings.blockSize, "block size in frames")
        ->capture_default_str()
        ->transform(wholeNumber(static_cast<uint64_t>(std::numeric_limits<int32_t>::max())));
    CLI::Option* wav =
        command->add_option("-o,--output", options->wav, "WAV file, one float channel per output pin (- for stdout)");
    CLI::Option* csv = command->add_option("--csv", options->csv, "CSV file, one column per pin (- for stdout)");
    CLI::Option* svg = command->add_option("--plot", options->svg, "SVG plot of every pin (- for stdout)");
    command->add_flag("--json", options->json, "JSON summary");
    addTimeoutOption(*command, invocation.timeout);
    // count() is read only when the command runs, after parsing, when it knows whether each output
    // option appeared.
    return {command, [options, &invocation, wav, csv, svg] {
                options->wavGiven = wav->count() > 0;
                options->csvGiven = csv->count() > 0;
                options->svgGiven = svg->count() > 0;
                return run(*options, invocation);
            }};
}

}  // namespace plughost::commands
