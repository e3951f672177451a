// plughost guide: one HTML page on every module given, with timing diagrams
// of the standard scenarios run through each, and on every example patch
// given (a .json file), with its recorded pins drawn from a run of it.
//
// Each library or patch is described and run in a child of its own (guide
// --index N -- FILE), which sends its part of the page back as its output;
// this process writes the page only when every part is there.

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>

#include "child/child_process.h"
#include "child/isolation.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "commands/places.h"
#include "describe/describe.h"
#include "sources/text_values.h"
#include "guide/page.h"
#include "guide/patch_example.h"
#include "patch/job.h"
#include "patch/patch_file.h"
#include "plughost/paths.h"
#include "run/engine.h"
#include "sources/file_readers.h"
#include "version.h"
#include "writers/output_file.h"

namespace plughost::commands {
namespace {

namespace fs = std::filesystem;

// Separates a part's contents entry from its section; escaped text never holds it.
constexpr char kPartSeparator = '\x1E';

// A place that names a patch rather than a module or a folder of them.
bool isPatch(const std::string& place) {
    std::string extension = utf8FromPath(pathFromUtf8(place).extension());
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".json";
}

guide::ModulePart partFor(const std::string& file, size_t index) {
    if (isPatch(file)) return guide::patchPart(guide::runExample(file), index);
    const Library loaded = loadLibrary(file);
    return guide::modulePart(guide::guideFor(loaded, utf8FromPath(pathFromUtf8(file).filename())), index);
}

guide::ModulePart partFrom(const std::string& text, const std::string& place) {
    const auto separator = text.find(kPartSeparator);
    if (separator == std::string::npos)
        throw ToolError(ExitCode::Usage, "the part of the guide on " + ticked(place) + " did not come back whole");
    return {text.substr(0, separator), text.substr(separator + 1)};
}

struct GuideOptions {
    std::vector<std::string> places;  // folders of .sem files or .sem files
    std::string out;                  // the HTML page (- for stdout); in the isolated child, the part goes back
    size_t index = 0;                 // in the isolated child: the module's number on the page
};

int guide(const GuideOptions& options, const Invocation& invocation) {
    if (invocation.isolated) {
        const guide::ModulePart part = partFor(options.places.at(0), options.index);
        child::say(part.contents + kPartSeparator + part.section);
        return 0;
    }
    std::vector<std::string> places, patches;
    for (const std::string& place : options.places) (isPatch(place) ? patches : places).push_back(place);
    const std::vector<std::string> libraries = librariesIn(places);
    writers::OutputSet files;
    for (const std::string& library : libraries) files.addInput(library);
    // The page may replace no file a patch reads: the patch, its libraries, its input files.
    std::map<std::string, patch::PatchFile> patchFiles;
    for (const std::string& patch : patches) {
        const patch::PatchFile& file = patchFiles[patch] = patch::readPatch(patch);
        for (const std::string& read : patch::filesRead(file)) files.addInput(read);
    }
    writers::OutputFile& page = files.add("--out", options.out);
    std::vector<guide::ModulePart> modules, examples;
    size_t diagrams = 0;
    // Each part is made in a child; a part numbered N is the N-th of its kind on the page.
    const auto addPart = [&](const std::string& file, std::vector<guide::ModulePart>& parts) {
        child::IsolatedOptions isolated;
        isolated.library = file;
        isolated.timeoutSeconds = invocation.timeout;
        // A call that crashed, hung or ended the process: an instance of the patch, or the module's own.
        const auto patchFile = patchFiles.find(file);
        isolated.nameCall = [&](uint32_t call) {
            return patchFile != patchFiles.end() ? patch::nameCall(patchFile->second, call) : nameInstanceCall(file, call);
        };
        const child::IsolatedResult result = child::runIsolated(
            invocation.self,
            {"guide", "--out", "-", "--index", std::to_string(parts.size()), "--timeout", sources::formatDouble(invocation.timeout), "--", file},
            isolated);
        if (result.exitCode != 0) return child::finishIsolated(result, nullptr);  // says why; the page is not written
        std::fputs(result.errors.c_str(), stderr);
        parts.push_back(partFrom(result.output, file));
        for (size_t at = 0; (at = parts.back().section.find("<figure", at)) != std::string::npos; ++at) ++diagrams;
        return 0;
    };
    for (const std::string& library : libraries) {
        try {
            Library::checkFile(library);
        } catch (const LoadError& error) {
            throw ToolError(exitCodeOf(error), error.what());
        }
        if (const int code = addPart(library, modules)) return code;
    }
    for (const std::string& patch : patches)
        if (const int code = addPart(patch, examples)) return code;
    files.open();
    page.write(guide::guidePage(modules, examples, std::string("plughost ") + toolVersion() + " (" + toolTarget() + ")"));
    files.commit();
    if (!page.toStandardOutput())
        std::printf("wrote %s: %zu modules, %zu example patches, %zu timing diagrams\n", options.out.c_str(),
                    modules.size(), examples.size(), diagrams);
    return 0;
}

}  // namespace

Command registerGuide(CLI::App& app, Invocation& invocation) {
    auto options = std::make_shared<GuideOptions>();
    CLI::App* command = app.add_subcommand(
        "guide", "write one HTML page on the modules, with timing diagrams run through each");
    command->add_option("places", options->places, "folders of .sem files, .sem files or patch files (.json)")->required();
    command->add_option("--out", options->out, "the HTML page to write (- for stdout)")->required();
    command->add_option("--index", options->index)  // the isolated child's module number
        ->group("")
        ->transform(wholeNumber(std::numeric_limits<size_t>::max()));
    addTimeoutOption(*command, invocation.timeout);
    return {command, [options, &invocation] { return guide(*options, invocation); }};
}

}  // namespace plughost::commands
