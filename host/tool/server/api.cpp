#include "server/api.h"

#include <boost/asio/post.hpp>

#include "plughost/paths.h"
#include "server/api_error.h"
#include "tool_error.h"
#include "version.h"

namespace plughost::server {

using Json = nlohmann::ordered_json;
using http::status;

Answer emptyAnswer(http::status code) { return {code, {}, {}, {}}; }

Answer jsonAnswer(const Json& document, http::status code) {
    return {code, "application/json; charset=utf-8", document.dump(-1, ' ', false, Json::error_handler_t::replace), {}};
}

Answer errorAnswer(http::status code, const std::string& message, const Json& extra) {
    Json document = {{"error", message}};
    if (extra.is_object()) document.update(extra);
    return jsonAnswer(document, code);
}

namespace fs = std::filesystem;

namespace {

constexpr size_t kGuideCap = 64 * 1024 * 1024;  // far beyond the guide of every module there is

// A request body's JSON object; 400 when it is not one.
nlohmann::json bodyObject(const Request& request) {
    nlohmann::json body = nlohmann::json::parse(request.body(), nullptr, false);
    if (!body.is_object()) throw ApiError(status::bad_request, "the body is not a JSON object");
    return body;
}

std::string stringField(const nlohmann::json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) throw ApiError(status::bad_request, std::string("\"") + key + "\" must be a string");
    return found->get<std::string>();
}

int64_t wholeField(const Target& target, const char* key) {
    const auto found = target.query.find(key);
    try {
        size_t used = 0;
        if (found != target.query.end()) {
            const long long value = std::stoll(found->second, &used);
            if (used == found->second.size()) return value;
        }
    } catch (const std::exception&) {
    }
    throw ApiError(status::bad_request, std::string("\"") + key + "\" must be a whole number");
}

// attachment; filename="NAME", and beside it the UTF-8 name percent-encoded
// when NAME holds what a quoted ASCII string cannot.
std::string attachmentHeader(const std::string& name) {
    std::string quoted, encoded;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '%';
        quoted += plain ? c : '_';
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        encoded += plain && c != ' ' && c != ';' && c != '\'' ? std::string(1, c) : std::string(escape);
    }
    const std::string header = "attachment; filename=\"" + quoted + "\"";
    return quoted == name ? header : header + "; filename*=UTF-8''" + encoded;
}

}  // namespace

Api::Api(boost::asio::io_context& io, const ServeSettings& settings, const std::string& temporaryFolder)
    : io(io),
      settings(settings),
      folder(settings.folder),
      recovery(folder.path(), settings.stateFolder),
      temporaryFolder(temporaryFolder),
      setup{settings.self, settings.timeoutSeconds, folder.path()},
      progress(io) {
    modules.folder = &folder;
    const std::string programFolder = utf8FromPath(pathFromUtf8(settings.self).parent_path());
    std::error_code error;
    if (!std::filesystem::equivalent(pathFromUtf8(programFolder), pathFromUtf8(folder.path()), error))
        modules.programFolder.emplace(programFolder);
}

Api::~Api() { stop(); }

void Api::stop() {
    if (running) {
        running->control.stop = true;
        running->task.reset();
        running.reset();
    }
    progress.cancel();
    tasks.clear();
}

void Api::offThread(std::function<Answer()> work, std::shared_ptr<Reply> reply) {
    tasks.emplace_back();
    const auto task = std::prev(tasks.end());
    *task = std::make_unique<BackgroundTask>([this, work = std::move(work), reply, task] {
        Answer answer;
        try {
            answer = work();
        } catch (const ApiError& error) {
            answer = errorAnswer(error.status, error.what(), error.extra);
        } catch (const std::exception& error) {
            answer = errorAnswer(status::internal_server_error, error.what());
        }
        boost::asio::post(io, [this, answer = std::move(answer), reply, task]() mutable {
            reply->answer(std::move(answer));
            tasks.erase(task);  // its thread has done its work: joining is at once
        });
    });
}

void Api::handle(const Request& request, const Target& target, const std::shared_ptr<Reply>& reply) {
    const bool post = request.method() == http::verb::post;
    const std::string& path = target.path;
    try {
        const auto expect = [&](bool wantPost) {
            if (post != wantPost) throw ApiError(status::method_not_allowed, path + " takes " + (wantPost ? "POST" : "GET"));
        };
        if (path == "/api/session") {
            expect(false);
            reply->answer(session());
        } else if (path == "/api/modules") {
            expect(false);
            offThread([this] { return jsonAnswer(describeModules(modules, settings.self, settings.timeoutSeconds)); }, reply);
        } else if (path == "/api/patches") {
            expect(false);
            reply->answer(patches());
        } else if (path == "/api/patch") {
            expect(false);
            reply->answer(patch(target));
        } else if (path == "/api/save") {
            expect(true);
            reply->answer(save(bodyObject(request)));
        } else if (path == "/api/check") {
            expect(true);
            check(bodyObject(request), reply);
        } else if (path == "/api/run") {
            expect(true);
            run(bodyObject(request), reply);
        } else if (path == "/api/recovery") {
            if (post) reply->answer(keep(bodyObject(request)));
            else reply->answer(recovered());
        } else if (path == "/api/cancel") {
            expect(true);
            reply->answer(cancel());
        } else if (path.rfind("/api/run/", 0) == 0) {
            expect(false);
            reply->answer(runData(target));
        } else {
            throw ApiError(status::not_found, path + ": no such request");
        }
    } catch (const ApiError& error) {
        reply->answer(errorAnswer(error.status, error.what(), error.extra));
    }
}

Answer Api::session() const {
    return jsonAnswer({{"version", toolVersion()},
                       {"target", toolTarget()},
                       {"folder", folder.path()},
                       {"open", settings.open ? Json(*settings.open) : Json()},
                       {"frameCap", kFrameCap},
                       {"sampleCap", kSampleCap},
                       {"bodyCap", kBodyCap},
                       {"limits",
                        {{"frames", kFrameCap},
                         {"samples", kSampleCap},
                         {"body", kBodyCap},
                         {"delay", kDelayCap},
                         {"instanceName", kInstanceNamePattern},
                         {"viewColumns", kViewColumns}}},
                       {"recovery", recovery.place().empty() ? Json() : Json(recovery.place())},
                       {"guide", !guidePath().empty()}});
}

Answer Api::patches() const {
    Json list = Json::array();
    for (const PatchFolder::Entry& entry : folder.list(".json")) list.push_back({{"name", entry.name}, {"size", entry.size}});
    return jsonAnswer({{"patches", list}});
}

Answer Api::patch(const Target& target) const {
    const auto name = target.query.find("name");
    if (name == target.query.end()) throw ApiError(status::bad_request, "\"name\" is missing");
    const PatchFolder::Patch read = folder.readPatch(name->second);
    return jsonAnswer({{"name", name->second}, {"text", read.text}, {"version", read.version}});
}

Answer Api::save(const nlohmann::json& body) const {
    const std::string name = stringField(body, "name");
    const std::string text = stringField(body, "text");
    std::optional<std::string> version;
    if (body.contains("version") && !body["version"].is_null()) version = stringField(body, "version");
    const bool overwrite = body.value("overwrite", false);
    const std::string saved = folder.savePatch(name, text, version, overwrite);
    // Saved, the edits kept for it are no longer unsaved.
    recovery.discard(name);
    return jsonAnswer({{"name", name}, {"version", saved}});
}

Answer Api::recovered() const {
    Json list = Json::array();
    for (const RecoveryStore::Entry& entry : recovery.list())
        list.push_back({{"name", entry.name}, {"text", entry.text}, {"version", entry.version ? Json(*entry.version) : Json()},
                        {"time", entry.time}});
    return jsonAnswer({{"recovered", list}});
}

// {"name", "text", "version"} keeps the text as NAME's unsaved edits; a null text discards them.
Answer Api::keep(const nlohmann::json& body) const {
    const std::string name = stringField(body, "name");
    if (body.contains("text") && body["text"].is_null()) return jsonAnswer({{"discarded", recovery.discard(name)}});
    const std::string text = stringField(body, "text");
    std::optional<std::string> version;
    if (body.contains("version") && !body["version"].is_null()) version = stringField(body, "version");
    return jsonAnswer({{"kept", true}, {"time", recovery.keep(name, text, version)}});
}

std::string Api::guidePath() const {
    const fs::path path = pathFromUtf8(settings.self).parent_path() / "Guide.html";
    std::error_code error;
    return fs::is_regular_file(path, error) ? utf8FromPath(path) : std::string();
}

Answer Api::guidePage() const {
    const std::string path = guidePath();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(path.empty() ? nullptr : openFile(path, "rb"), &std::fclose);
    if (!stream) return emptyAnswer(status::not_found);
    Answer answer{status::ok, "text/html; charset=utf-8", {},
                  // The guide is one file: its style inline, its pictures data.
                  {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                                               "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"}}};
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0;) {
        answer.body.append(buffer, got);
        if (answer.body.size() > kGuideCap) return emptyAnswer(status::not_found);
    }
    return answer;
}

void Api::check(const nlohmann::json& body, const std::shared_ptr<Reply>& reply) {
    const PatchRequest request = readPatchRequest(body, folder, modules);
    offThread([this, request] { return jsonAnswer(checkPatch(request, setup)); }, reply);
}

void Api::run(const nlohmann::json& body, const std::shared_ptr<Reply>& reply) {
    if (running) throw ApiError(status::conflict, "a run is in progress");
    const PatchRequest request = readPatchRequest(body, folder, modules);
    const std::string id = std::to_string(++runCount);
    const std::string runFolder = utf8FromPath(pathFromUtf8(temporaryFolder) / pathFromUtf8(id));
    std::error_code error;
    if (!std::filesystem::create_directory(pathFromUtf8(runFolder), error))
        throw ApiError(status::internal_server_error, "cannot make a folder for the run: " + error.message());
    running = std::make_unique<Running>();
    running->id = id;
    running->frames = request.frames;
    running->reply = reply;
    // The page going away stops its run.
    reply->onGone([this, id] {
        if (running && running->id == id) running->control.stop = true;
    });
    reply->streamLine(Json{{"progress", 0}, {"frames", 0}}.dump());
    RunControl& control = running->control;
    running->task = std::make_unique<BackgroundTask>([this, request, id, runFolder, &control] {
        RunOutcome outcome;
        try {
            outcome = runPatch(request, setup, id, runFolder, control);
        } catch (const std::exception&) {
            const ToolError error = toolErrorOf(std::current_exception());
            outcome.last = {{"done", true}, {"ok", false}, {"exitCode", static_cast<int>(error.code)},
                            {"message", error.what()}, {"instance", nullptr}};
        }
        boost::asio::post(io, [this, outcome = std::move(outcome)]() mutable { finishRun(std::move(outcome)); });
    });
    sendProgress();
}

// A progress line about every 100 ms while the run goes.
void Api::sendProgress() {
    progress.expires_after(std::chrono::milliseconds(100));
    progress.async_wait([this](const boost::system::error_code& error) {
        if (error || !running) return;
        const int64_t done = running->control.framesDone;
        const double fraction = running->frames > 0 ? std::min(1.0, static_cast<double>(done) / running->frames) : 0.0;
        running->reply->streamLine(Json{{"progress", fraction}, {"frames", done}}.dump());
        sendProgress();
    });
}

void Api::finishRun(RunOutcome outcome) {
    running->task.reset();  // its work is done: at once
    progress.cancel();
    running->reply->streamLine(outcome.last.dump(-1, ' ', false, Json::error_handler_t::replace));
    running->reply->streamEnd();
    std::error_code ignored;
    // Only the last run that did well is kept.
    const std::string dropped = outcome.stored ? (lastRun ? lastRun->id() : std::string()) : running->id;
    if (outcome.stored) lastRun = std::move(outcome.stored);
    if (!dropped.empty()) std::filesystem::remove_all(pathFromUtf8(temporaryFolder) / pathFromUtf8(dropped), ignored);
    running.reset();
}

Answer Api::cancel() {
    if (running) running->control.stop = true;
    return jsonAnswer({{"cancelled", running != nullptr}});
}

Answer Api::runData(const Target& target) const {
    // /api/run/ID/view, /api/run/ID/change, /api/run/ID/file/KIND
    const std::string rest = target.path.substr(9);
    const size_t slash = rest.find('/');
    if (!lastRun || slash == std::string::npos || rest.substr(0, slash) != lastRun->id())
        throw ApiError(status::not_found, "no such run: only the last run is kept");
    const std::string what = rest.substr(slash + 1);
    if (what == "view")
        return jsonAnswer(lastRun->view(wholeField(target, "from"), wholeField(target, "to"), wholeField(target, "columns")));
    if (what == "change") {
        const auto dir = target.query.find("dir");
        if (dir == target.query.end() || (dir->second != "next" && dir->second != "prev"))
            throw ApiError(status::bad_request, "\"dir\" must be next or prev");
        return jsonAnswer(lastRun->change(static_cast<size_t>(wholeField(target, "lane")), wholeField(target, "from"),
                                          dir->second == "next"));
    }
    const std::optional<StoredRun::File> file = what.rfind("file/", 0) == 0 ? lastRun->file(what.substr(5)) : std::nullopt;
    if (!file) throw ApiError(status::not_found, target.path + ": no such request");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(openFile(file->path, "rb"), &std::fclose);
    if (!stream) throw ApiError(status::not_found, file->downloadName + ": this run did not write it");
    Answer answer{status::ok, file->contentType, {}, {{"Content-Disposition", attachmentHeader(file->downloadName)}}};
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0;) answer.body.append(buffer, got);
    return answer;
}

}  // namespace plughost::server
