#include "server/patch_run.h"

#include <algorithm>
#include <optional>

#include "patch/limits.h"
#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/body_fields.h"
#include "server/request_checks.h"
#include "sources/text_values.h"
#include "writers/json.h"
#include "writers/output_file.h"

namespace plughost::server {

using Json = nlohmann::ordered_json;
using http::status;

namespace {

[[noreturn]] void refuse(const std::string& message) { throw ApiError(status::bad_request, message); }


std::string stemOf(const std::string& name) { return name.substr(0, name.size() - 5); }  // without ".json"

// A file a place found for NAME, as the child (which runs in FOLDER) is
// handed it: the name itself when that is the file, else the file's path.
std::string handedAs(const std::string& found, const PatchFolder& place, const PatchFolder& folder, const std::string& name) {
    const bool plain = &place == &folder && pathFromUtf8(found) == pathFromUtf8(folder.path()) / pathFromUtf8(name);
    return plain ? name : found;
}

Json verdictJson(const patch::JobResult& result) {
    if (!result.verify) return nullptr;
    return {{"identical", result.verify->identical}, {"renders", result.verify->renders}, {"message", result.verify->message}};
}

// What a failed job tells the page: the place to mark is data, never words to read.
Json failureJson(const patch::JobResult& result) {
    Json failure = {{"ok", false},
                    {"exitCode", result.exitCode},
                    {"message", result.message},
                    {"problem", result.problem.empty() ? result.message : result.problem},
                    {"path", result.path ? Json(result.path->json()) : Json()},
                    {"instance", result.instance ? Json(*result.instance) : Json()}};
    if (!result.loop.empty()) failure["loop"] = result.loop;
    return failure;
}

// The caps of a run here, which the child holds, as without "frames" the
// longest input file sets the length: frames, and frames x recorded pins.
int64_t servedFrameLimit(const patch::PreparedJob& job) {
    const auto recorded = static_cast<int64_t>(job.file.record.size());
    return recorded ? std::min(kServedFrameCap, kServedSampleCap / recorded) : kServedFrameCap;
}

// The job, or the failure that prepares none.
std::optional<patch::PreparedJob> prepared(PatchRequest& request, const RunSetup& setup,
                                           std::vector<std::pair<patch::JobOutput, std::string>> outputs, Json& failure) {
    try {
        return patch::prepareJob(std::move(request.text), request.name, ServedFiles(*setup.places),
                                 setup.places->folder->path(), request.settings, std::move(outputs));
    } catch (...) {
        failure = failureJson(patch::JobResult::failure(std::current_exception()));
        return std::nullopt;
    }
}

}  // namespace

std::string ServedFiles::library(const std::string& written) const {
    if (!isPlainName(written, ".sem"))
        throw ToolError(ExitCode::LibraryNotFound,
                        ticked(written) + " is not the plain file name of a module in the folder or beside plughost");
    // A listed module: FOLDER's, else the one beside plughost (a link out of FOLDER is not listed).
    const PatchFolder& folder = *places.folder;
    for (const PatchFolder* place : {&folder, places.programFolder ? &*places.programFolder : nullptr}) {
        if (!place) continue;
        try {
            return handedAs(place->regularFile(written, ".sem"), *place, folder, written);
        } catch (const ApiError&) {
            // absent, a link out of its folder, a file that is not regular: not listed
        }
    }
    // As the command says it, which looks in the same two places.
    patch::libraryNotFound(written, {folder.path(), utf8FromPath(patch::programFolder())});
}

std::string ServedFiles::inputFile(const std::string& written) const {
    const char* extension = isPlainName(written, ".wav") ? ".wav" : isPlainName(written, ".csv") ? ".csv" : nullptr;
    if (!extension) throw ToolError(ExitCode::BadAudioFile, ticked(written) + " is not the plain name of a file in the folder");
    try {
        return handedAs(places.folder->regularFile(written, extension), *places.folder, *places.folder, written);
    } catch (const ApiError& error) {
        if (error.status == status::not_found) return written;  // the run says it is missing, as the command does
        throw ToolError(ExitCode::BadAudioFile, error.what());  // a link out of the folder, a file that is not regular
    }
}

PatchRequest readPatchRequest(const nlohmann::json& body) {
    PatchRequest request;
    const RunBody run = readRunBody(body);
    request.name = run.name;
    request.text = run.text;
    if (const std::string problem = nameProblem(request.name, ".json"); !problem.empty()) refuse(problem);
    request.settings.frames = run.frames;
    if (run.block) request.settings.block = static_cast<int32_t>(*run.block);
    if (run.rate) request.settings.rate = *run.rate;
    request.settings.sleep = run.sleep;
    request.settings.verify = run.verify;
    return request;
}

RunOutcome runPatch(PatchRequest request, const RunSetup& setup, const std::string& id, const std::string& runFolder,
                    RunControl& control) {
    RunOutcome outcome;
    outcome.last = {{"done", true}};
    request.settings.timeoutSeconds = setup.timeoutSeconds;
    const std::string stem = utf8FromPath(pathFromUtf8(runFolder) / pathFromUtf8(stemOf(request.name)));
    Json failure;
    const std::optional<patch::PreparedJob> job =
        prepared(request, setup,
                 {{patch::JobOutput::Wav, stem + ".wav"},
                  {patch::JobOutput::Csv, stem + ".csv"},
                  {patch::JobOutput::Plot, stem + ".svg"},
                  {patch::JobOutput::Graph, stem + ".dot"}},
                 failure);
    if (!job) {
        outcome.last.update(failure);
        outcome.last["verify"] = nullptr;
        return outcome;
    }
    writers::OutputSet outputs;
    for (size_t i = 0; i < job->outputs.size(); ++i) outputs.add(patch::outputOption(job->outputs[i]), job->outputNames[i]);
    outputs.open();

    patch::JobControl jobControl;
    jobControl.frameLimit = servedFrameLimit(*job);
    jobControl.onProgress = [&control](int64_t done, int64_t total) {
        control.framesDone = done;
        control.framesTotal = total;
    };
    jobControl.stopRequested = [&control] { return control.stop.load(); };
    const patch::JobResult result = patch::runJob(*job, setup.self, &outputs, jobControl);
    if (result.cancelled) {
        outcome.last = {{"done", true}, {"ok", false}, {"cancelled", true}};
        return outcome;
    }
    if (!result.ok()) {
        outcome.last.update(failureJson(result));
        outcome.last["verify"] = verdictJson(result);
        return outcome;
    }
    outputs.commit();
    writers::OutputSet summaryFile;
    writers::OutputFile& json = summaryFile.add("--json", stem + ".json");
    summaryFile.open();
    json.write(result.summary);
    summaryFile.commit();

    const Json summary = Json::parse(result.summary);
    Json traces = Json::array();
    std::vector<RunTrace> lanes;
    for (const Json& recordedPin : summary.at("recorded")) {
        lanes.push_back({recordedPin.at("pin"), recordedPin.at("output")});
        traces.push_back({{"name", recordedPin.at("pin")}, {"output", recordedPin.at("output")}});
    }
    outcome.stored = std::make_shared<StoredRun>(id, runFolder, stemOf(request.name), lanes);
    outcome.last = {{"done", true},
                    {"ok", true},
                    {"run", id},
                    {"frames", summary.at("frames")},
                    {"rate", summary.at("sampleRate")},
                    {"block", summary.at("blockSize")},
                    {"traces", traces},
                    {"summary", summary},
                    {"verify", verdictJson(result)}};
    return outcome;
}

Json checkPatch(PatchRequest request, const RunSetup& setup) {
    request.settings.timeoutSeconds = setup.timeoutSeconds;
    request.settings.checkOnly = true;
    Json failure;
    const std::optional<patch::PreparedJob> job = prepared(request, setup, {}, failure);
    if (!job) return failure;
    patch::JobControl control;
    control.frameLimit = servedFrameLimit(*job);
    const patch::JobResult result = patch::runJob(*job, setup.self, nullptr, control);
    return result.ok() ? Json{{"ok", true}} : failureJson(result);
}

}  // namespace plughost::server
