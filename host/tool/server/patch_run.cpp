#include "server/patch_run.h"

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>

#include "child/isolation.h"
#include "describe/describe.h"
#include "plughost/library.h"
#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/body_fields.h"
#include "server/request_checks.h"
#include "sources/file_readers.h"
#include "sources/text_values.h"
#include "writers/output_file.h"

namespace plughost::server {

using Json = nlohmann::ordered_json;
using http::status;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw ApiError(status::bad_request, message); }

// "NAME: the one line", as plughost patch prints it, without "plughost: ".
std::string oneLine(std::string text) {
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') text.pop_back();  // win32's text-mode standard error
    if (text.rfind("plughost: ", 0) == 0) text.erase(0, 10);
    return text;
}

std::string stemOf(const std::string& name) { return name.substr(0, name.size() - 5); }  // without ".json"

// The patch's own check before a child starts, as `plughost patch` makes it:
// each library a whole library of this build's kind.
std::optional<Json> libraryFailure(const PatchRequest& request) {
    for (const auto& [instance, path] : request.libraries) {
        try {
            Library::checkFile(path);
        } catch (const LoadError& error) {
            return Json{{"ok", false},
                        {"exitCode", static_cast<int>(exitCodeOf(error))},
                        {"message", request.name + ": modules." + instance + ": " + error.what()}};
        }
    }
    return std::nullopt;
}

Json failure(const child::IsolatedResult& result) {
    const std::string message = result.message.empty() ? oneLine(result.errors) : result.message;
    // "instance shot (Crash.sem)" names the instance the page marks.
    Json instance;
    if (result.who.rfind("instance ", 0) == 0) instance = result.who.substr(9, result.who.find(' ', 9) - 9);
    return {{"ok", false}, {"exitCode", result.exitCode}, {"message", message.empty() ? "the patch failed" : message},
            {"instance", instance}};
}

child::IsolatedOptions isolatedOptions(const PatchRequest& request, const RunSetup& setup) {
    child::IsolatedOptions options;
    options.library = request.name;
    options.timeoutSeconds = setup.timeoutSeconds;
    options.handedText = request.text;
    options.workingFolder = setup.folder;
    return options;
}

// Each recorded pin and whether it is an output, from its library's own description.
Json tracesOf(const PatchRequest& request, const RunSetup& setup) {
    std::map<std::string, Json> described;
    Json traces = Json::array();
    for (const std::string& pin : request.record) {
        const std::string instance = pin.substr(0, pin.find('.'));
        const auto library = request.libraries.find(instance);
        bool output = false;
        if (library != request.libraries.end()) {
            Json& info = described[library->second];
            if (info.is_null()) info = describeModule(instance, library->second, setup.self, setup.timeoutSeconds)["info"];
            for (const Json& described : info.value("pins", Json::array()))
                if (described.value("name", "") == pin.substr(pin.find('.') + 1))
                    output = described.value("directionName", "") == "output";
        }
        traces.push_back({{"name", pin}, {"output", output}});
    }
    return traces;
}

}  // namespace

PatchRequest readPatchRequest(const nlohmann::json& body, const PatchFolder& folder, const ModulePlaces& modules) {
    PatchRequest request;
    const RunBody run = readRunBody(body);
    request.name = run.name;
    request.text = run.text;
    if (const std::string problem = nameProblem(request.name, ".json"); !problem.empty()) refuse(problem);

    // What the text names outside itself; the rest the child checks as plughost patch does.
    const nlohmann::json patch = nlohmann::json::parse(request.text, nullptr, false);
    const std::map<std::string, std::string> listed = modules.listed();
    if (patch.is_object() && patch.contains("modules") && patch["modules"].is_object())
        for (const auto& [instance, library] : patch["modules"].items()) {
            const auto found = library.is_string() ? listed.find(library.get<std::string>()) : listed.end();
            if (found == listed.end()) refuse(request.name + ": modules." + instance + ": not the plain name of a listed module");
            request.libraries[instance] = found->second;
        }
    if (patch.is_object() && patch.contains("inputs") && patch["inputs"].is_object())
        for (const auto& [pin, source] : patch["inputs"].items()) {
            if (!source.is_string()) continue;
            const std::optional<sources::FileReference> file = sources::fileReference(source.get<std::string>());
            if (!file) continue;
            if (!isPlainName(file->path, file->audio ? ".wav" : ".csv"))
                refuse(request.name + ": inputs." + pin + ": '" + file->path + "' is not a plain file name in the folder");
            folder.regularFile(file->path, file->audio ? ".wav" : ".csv");
        }
    if (patch.is_object() && patch.contains("record") && patch["record"].is_array())
        for (const auto& pin : patch["record"])
            if (pin.is_string()) request.record.push_back(pin.get<std::string>());

    const std::optional<int64_t> frames = run.frames;
    if (frames) request.options.insert(request.options.end(), {"--frames", std::to_string(*frames)});
    if (run.block) request.options.insert(request.options.end(), {"--block", std::to_string(*run.block)});
    if (run.rate) request.options.insert(request.options.end(), {"--rate", sources::formatDouble(*run.rate)});
    if (!run.sleep) request.options.push_back("--no-sleep");
    if (run.verify) request.options.push_back("--verify");

    request.frames = frames ? *frames
                            : patch.is_object() && patch.contains("frames") && patch["frames"].is_number_integer()
                                  ? patch["frames"].get<int64_t>()
                                  : 48000;
    if (request.frames > kFrameCap)
        refuse(request.name + ": " + std::to_string(request.frames) + " frames, more than a run here may have (" +
               std::to_string(kFrameCap) + ")");
    if (request.frames * static_cast<int64_t>(request.record.size()) > kSampleCap)
        refuse(request.name + ": " + std::to_string(request.frames) + " frames of " + std::to_string(request.record.size()) +
               " recorded pins, more samples than a run here may have (" + std::to_string(kSampleCap) + ")");
    // The child holds the caps too: without "frames" the longest input file sets the length.
    const int64_t limit = request.record.empty() ? kFrameCap
                                                 : std::min(kFrameCap, kSampleCap / static_cast<int64_t>(request.record.size()));
    request.options.insert(request.options.end(), {"--frame-limit", std::to_string(limit)});
    return request;
}

RunOutcome runPatch(const PatchRequest& request, const RunSetup& setup, const std::string& id, const std::string& runFolder,
                    RunControl& control) {
    RunOutcome outcome;
    if (std::optional<Json> failed = libraryFailure(request)) {
        outcome.last = {{"done", true}};
        outcome.last.update(*failed);
        outcome.last["instance"] = nullptr;
        return outcome;
    }
    const std::string stem = utf8FromPath(pathFromUtf8(runFolder) / pathFromUtf8(stemOf(request.name)));
    // In the order plughost patch adds them.
    writers::OutputSet outputs;
    std::vector<std::string> args = {"patch", request.name};
    for (const auto& [option, extension] : std::vector<std::pair<std::string, std::string>>{
             {"-o", ".wav"}, {"--csv", ".csv"}, {"--plot", ".svg"}, {"--graph", ".dot"}}) {
        outputs.add(option, stem + extension);
        args.insert(args.end(), {option, stem + extension});
    }
    args.insert(args.end(), {"--json", "--timeout", sources::formatDouble(setup.timeoutSeconds)});
    args.insert(args.end(), request.options.begin(), request.options.end());
    outputs.open();

    child::IsolatedOptions options = isolatedOptions(request, setup);
    options.outputs = &outputs;
    options.onProgress = [&control](int64_t frames) { control.framesDone = frames; };
    options.stopRequested = [&control] { return control.stop.load(); };
    const child::IsolatedResult result = child::runIsolated(setup.self, args, options);
    if (result.cancelled) {
        outcome.last = {{"done", true}, {"ok", false}, {"cancelled", true}};
        return outcome;
    }
    if (result.exitCode != 0) {
        outcome.last = {{"done", true}};
        outcome.last.update(failure(result));
        return outcome;
    }
    outputs.commit();
    writers::OutputSet summaryFile;
    writers::OutputFile& json = summaryFile.add("--json", stem + ".json");
    summaryFile.open();
    json.write(result.output);
    summaryFile.commit();

    const Json summary = Json::parse(result.output);
    const Json traces = tracesOf(request, setup);
    std::vector<RunTrace> lanes;
    for (const Json& trace : traces) lanes.push_back({trace["name"], trace["output"]});
    outcome.stored = std::make_shared<StoredRun>(id, runFolder, stemOf(request.name), lanes);
    // With --json, the verdict of --verify is on the child's standard error.
    const std::string errors = result.errors;
    const size_t verdict = errors.find("verify: ");
    outcome.last = {{"done", true},
                    {"ok", true},
                    {"run", id},
                    {"frames", summary["frames"]},
                    {"rate", summary["sampleRate"]},
                    {"block", summary["blockSize"]},
                    {"traces", traces},
                    {"summary", summary},
                    {"verify", verdict == std::string::npos ? Json() : Json(oneLine(errors.substr(verdict)))}};
    return outcome;
}

Json checkPatch(const PatchRequest& request, const RunSetup& setup) {
    if (std::optional<Json> failed = libraryFailure(request)) return *failed;
    const child::IsolatedResult result = child::runIsolated(setup.self, {"patch", request.name, "--check"}, isolatedOptions(request, setup));
    if (result.exitCode == 0) return {{"ok", true}};
    Json answer = failure(result);
    answer.erase("instance");
    return answer;
}

}  // namespace plughost::server
