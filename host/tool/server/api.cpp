/*
 * Answers the server's /api requests: handle picks a handler by path and method and turns every
 * exception into a JSON error answer. Slow work (describing modules, checking a patch) goes to a
 * BackgroundTask through offThread, whose answer is posted back to io before it reaches the reply.
 * A run holds the single running slot and streams a progress line every 100 ms from the progress
 * timer, then a final line from finishRun. A run that produces stored results becomes lastRun,
 * which alone serves views, change searches and file downloads. Saving and keeping patches go
 * through the patch folder and the recovery store.
 */
#include "server/api.h"

#include <boost/asio/post.hpp>

#include "plughost/paths.h"
#include "server/api_error.h"
#include "server/body_fields.h"
#include "tool_error.h"
#include "version.h"

namespace plughost::server {

using Json = nlohmann::ordered_json;
using http::status;

// An empty answer has no content type, body, headers or stream.
Answer emptyAnswer(http::status code) { return {code, {}, {}, {}, {}}; }

Answer jsonAnswer(const Json& document, http::status code) {
    // The replace handler swaps invalid UTF-8 in strings instead of letting dump throw.
    return {code, contentTypeOf("json"), document.dump(-1, ' ', false, Json::error_handler_t::replace), {}, {}};
}

Answer errorAnswer(http::status code, const std::string& message, const Json& extra) {
    Json document = {{"error", message}};
    // update overwrites keys, so an "error" key in extra would replace the message.
    if (extra.is_object()) document.update(extra);
    return jsonAnswer(document, code);
}

namespace fs = std::filesystem;

namespace {

// A query's whole number within [min, max]; 400 naming it otherwise.
int64_t queryNumber(const Target& target, const char* key, int64_t min, int64_t max) {
    const auto found = target.query.find(key);
    // A missing key and a value wholeNumber rejects give the same 400 naming the key and its
    // range.
    const std::optional<int64_t> value = found == target.query.end() ? std::nullopt : wholeNumber(found->second, min, max);
    if (!value)
        throw ApiError(status::bad_request, std::string("\"") + key + "\" must be a whole number from " + std::to_string(min) +
                                                " to " + std::to_string(max));
    return *value;
}

// What a handler's failure that is not an ApiError says: one line, and the
// server goes on.
Answer internalError(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return errorAnswer(status::internal_server_error, "out of memory");
    std::string line = error.what();
    // Only the text before the first newline is kept; with no newline, find gives npos and the
    // whole text stays.
    line = line.substr(0, line.find('\n'));
    return errorAnswer(status::internal_server_error, "internal error: " + line);
}

// attachment; filename="NAME", and beside it the UTF-8 name percent-encoded
// when NAME holds what a quoted ASCII string cannot.
std::string attachmentHeader(const std::string& name) {
    std::string quoted, encoded;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // Plain means printable ASCII other than the quote, backslash and percent sign; every
        // other byte becomes '_' in the quoted name.
        const bool plain = byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '%';
        quoted += plain ? c : '_';
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", byte);
        // The encoded form also escapes space, ';' and the apostrophe, byte by byte. "é.csv" gives
        // filename="__.csv"; filename*=UTF-8''%C3%A9.csv.
        encoded += plain && c != ' ' && c != ';' && c != '\'' ? std::string(1, c) : std::string(escape);
    }
    const std::string header = "attachment; filename=\"" + quoted + "\"";
    // filename* is added only when a byte had to be replaced, so "a b.csv" gets the quoted form
    // alone.
    return quoted == name ? header : header + "; filename*=UTF-8''" + encoded;
}

}  // namespace

Api::Api(boost::asio::io_context& io, const ServeSettings& settings, const std::string& temporaryFolder)
    : io(io),
      settings(settings),
      folder(settings.folder),
      recovery(folder.path(), settings.stateFolder),
      temporaryFolder(temporaryFolder),
      setup{settings.self, settings.timeoutSeconds, &modules},
      progress(io) {
    // The module list reads patches through the folder member it now points to.
    modules.folder = &folder;
    folder.removeLeftovers();  // of saves killed before their rename
    const std::string programFolder = utf8FromPath(pathFromUtf8(settings.self).parent_path());
    std::error_code error;
    // The program's own folder is offered separately only when it is not the patch folder; if the
    // check fails with an error, it counts as different.
    if (!std::filesystem::equivalent(pathFromUtf8(programFolder), pathFromUtf8(folder.path()), error))
        modules.programFolder.emplace(programFolder);
}

Api::~Api() { stop(); }

void Api::stop() {
    if (running) {
        // The stop flag is raised before the task is released, so a run still in progress can see
        // it.
        running->control.stop = true;
        running->task.reset();
        running.reset();
    }
    progress.cancel();
    // Pending off-thread tasks are dropped along with the progress timer.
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
            answer = internalError(error);
        }
        // The answer and the erase happen on io, so the reply and tasks are changed from io's
        // handlers.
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
            // A wrong method gets 405, naming the method the path takes.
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
            reply->answer(save(bodyObject(request.body())));
        } else if (path == "/api/check") {
            expect(true);
            check(bodyObject(request.body()), reply);
        } else if (path == "/api/run") {
            expect(true);
            run(bodyObject(request.body()), reply);
        } else if (path == "/api/recovery") {
            // Recovery takes both methods: POST keeps or discards edits, GET lists them.
            if (post) reply->answer(keep(bodyObject(request.body())));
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
        // Failures thrown before any off-thread work starts answer the reply at once.
        reply->answer(errorAnswer(error.status, error.what(), error.extra));
    } catch (const std::exception& error) {
        reply->answer(internalError(error));
    }
}

Answer Api::session() const {
    return jsonAnswer({{"version", toolVersion()},
                       {"target", toolTarget()},
                       {"folder", folder.path()},
                       {"open", settings.open ? Json(*settings.open) : Json()},
                       {"limits",
                        {{"frames", kServedFrameCap},
                         {"samples", kServedSampleCap},
                         {"block", kMaxBlock},
                         {"delay", kMaxDelay},
                         {"body", kBodyCap},
                         {"viewColumns", kViewColumns},
                         {"viewBytes", kViewBytes},
                         {"viewValueBytes", kViewValueBytes},
                         {"instanceName", kInstanceNamePattern}}},
                       {"recovery", recovery.place().empty() ? Json() : Json(recovery.place())},
                       {"guide", !guidePath().empty()},
                       // The names of the page before it read "limits".
                       {"frameCap", kServedFrameCap},
                       {"sampleCap", kServedSampleCap},
                       {"bodyCap", kBodyCap}});
}

Answer Api::patches() const {
    Json list = Json::array();
    // Only entries ending in ".json" are listed, each with its name and size.
    for (const PatchFolder::Entry& entry : folder.list(".json")) list.push_back({{"name", entry.name}, {"size", entry.size}});
    return jsonAnswer({{"patches", list}});
}

Answer Api::patch(const Target& target) const {
    const auto name = target.query.find("name");
    // A missing name is 400; errors from reading the patch go on to handle's catch.
    if (name == target.query.end()) throw ApiError(status::bad_request, "\"name\" is missing");
    const PatchFolder::Patch read = folder.readPatch(name->second);
    return jsonAnswer({{"name", name->second}, {"text", read.text}, {"version", read.version}});
}

Answer Api::save(const nlohmann::json& body) const {
    const SaveBody save = readSaveBody(body);
    // recovery.discard runs only after the save returns, so a failed save keeps the unsaved edits.
    const std::string saved = folder.savePatch(save.name, save.text, save.version, save.overwrite);
    // Saved, the edits kept for it are no longer unsaved.
    recovery.discard(save.name);
    return jsonAnswer({{"name", save.name}, {"version", saved}});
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
    const KeepBody keep = readKeepBody(body);
    // The answer says whether there was anything to discard.
    if (!keep.text) return jsonAnswer({{"discarded", recovery.discard(keep.name)}});
    return jsonAnswer({{"kept", true}, {"time", recovery.keep(keep.name, *keep.text, keep.version)}});
}

std::string Api::guidePath() const {
    const fs::path path = pathFromUtf8(settings.self).parent_path() / "Guide.html";
    std::error_code error;
    // The guide sits beside the program; an empty path means it is absent or not a regular file.
    return fs::is_regular_file(path, error) ? utf8FromPath(path) : std::string();
}

Answer Api::guidePage() const {
    const std::string path = guidePath();
    // Streamed from its file as the client takes it, as a run's downloads are.
    std::shared_ptr<std::FILE> stream(path.empty() ? nullptr : openFile(path, "rb"), [](std::FILE* opened) {
        if (opened) std::fclose(opened);
    });
    std::error_code error;
    const uintmax_t size = path.empty() ? 0 : fs::file_size(pathFromUtf8(path), error);
    // A missing guide, or one whose size cannot be read, is an empty 404.
    if (!stream || error) return emptyAnswer(status::not_found);
    // The guide is one file: its style inline, its pictures data.
    return {status::ok, contentTypeOf("html"), {},
            {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                                         "frame-ancestors 'none'; base-uri 'none'; form-action 'none'"}},
            stream, size};
}

void Api::check(const nlohmann::json& body, const std::shared_ptr<Reply>& reply) {
    // The body is parsed before the task starts, so a bad request fails synchronously through
    // handle.
    const PatchRequest request = readPatchRequest(body);
    offThread([this, request] { return jsonAnswer(checkPatch(request, setup)); }, reply);
}

void Api::run(const nlohmann::json& body, const std::shared_ptr<Reply>& reply) {
    // Only one run at a time: a second one gets 409.
    if (running) throw ApiError(status::conflict, "a run is in progress");
    const PatchRequest request = readPatchRequest(body);
    // Run IDs count up from 1, and each run gets its own folder temporaryFolder/ID.
    // create_directory also returns false when the folder already exists, which is reported as 500
    // here.
    const std::string id = std::to_string(++runCount);
    const std::string runFolder = utf8FromPath(pathFromUtf8(temporaryFolder) / pathFromUtf8(id));
    std::error_code error;
    if (!std::filesystem::create_directory(pathFromUtf8(runFolder), error))
        throw ApiError(status::internal_server_error, "cannot make a folder for the run: " + error.message());
    running = std::make_unique<Running>();
    running->id = id;
    running->reply = reply;
    // The page going away stops its run.
    reply->onGone([this, id] {
        if (running && running->id == id) running->control.stop = true;
    });
    // A first line of zero progress goes out before any work starts.
    reply->streamLine(Json{{"progress", 0}, {"frames", 0}}.dump());
    RunControl& control = running->control;
    // The task holds a reference to control inside running; finishRun and stop both reset the task
    // before running, so control outlives the task.
    running->task = std::make_unique<BackgroundTask>([this, request, id, runFolder, &control] {
        RunOutcome outcome;
        try {
            outcome = runPatch(request, setup, id, runFolder, control);
        } catch (const std::exception&) {
            // Any failure becomes a final line with done true, ok false, the ToolError's exit code
            // and one-line message, and null path, instance and verify.
            const ToolError error = toolErrorOf(std::current_exception());
            outcome.last = {{"done", true}, {"ok", false}, {"exitCode", static_cast<int>(error.code)},
                            {"message", oneLine(error.what())}, {"path", nullptr}, {"instance", nullptr}, {"verify", nullptr}};
        }
        boost::asio::post(io, [this, outcome = std::move(outcome)]() mutable { finishRun(std::move(outcome)); });
    });
    sendProgress();
}

// A progress line about every 100 ms while the run goes.
void Api::sendProgress() {
    progress.expires_after(std::chrono::milliseconds(100));
    progress.async_wait([this](const boost::system::error_code& error) {
        // A cancelled timer or a finished run ends the chain of progress lines.
        if (error || !running) return;
        const int64_t done = running->control.framesDone, total = running->control.framesTotal;
        // At 12000 of 48000 frames, the fraction is 0.25; it is capped at 1 and is 0 while the
        // total is unknown.
        const double fraction = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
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
    // Removal errors are ignored: the run is finished either way.
    if (!dropped.empty()) std::filesystem::remove_all(pathFromUtf8(temporaryFolder) / pathFromUtf8(dropped), ignored);
    running.reset();
}

Answer Api::cancel() {
    // Cancel only raises the flag; the run still ends through finishRun with its own final line.
    if (running) running->control.stop = true;
    return jsonAnswer({{"cancelled", running != nullptr}});
}

Answer Api::runData(const Target& target) const {
    // /api/run/ID/view, /api/run/ID/change, /api/run/ID/file/KIND
    const std::string rest = target.path.substr(9);
    const size_t slash = rest.find('/');
    // Any ID but the last stored run's, including earlier ones, is 404.
    if (!lastRun || slash == std::string::npos || rest.substr(0, slash) != lastRun->id())
        throw ApiError(status::not_found, "no such run: only the last run is kept");
    const std::string what = rest.substr(slash + 1);
    const int64_t frames = lastRun->frames();
    if (what == "view") {
        // from and to must each lie in 0..frames, and columns in 1..kViewColumns; view's text goes
        // out as the JSON body as it is.
        const int64_t from = queryNumber(target, "from", 0, frames), to = queryNumber(target, "to", 0, frames);
        const int64_t columns = queryNumber(target, "columns", 1, kViewColumns);
        return {status::ok, contentTypeOf("json"), lastRun->view(from, to, columns), {}, {}};
    }
    if (what == "change") {
        const auto dir = target.query.find("dir");
        if (dir == target.query.end() || (dir->second != "next" && dir->second != "prev"))
            throw ApiError(status::bad_request, "\"dir\" must be next or prev");
        const int64_t lanes = static_cast<int64_t>(lastRun->traces().size());
        // lane must be an index into the run's traces.
        return jsonAnswer(lastRun->change(static_cast<size_t>(queryNumber(target, "lane", 0, lanes - 1)),
                                          queryNumber(target, "from", 0, frames), dir->second == "next"));
    }
    // Only "file/KIND" asks the stored run for a file; any other rest is 404.
    const std::optional<StoredRun::File> file = what.rfind("file/", 0) == 0 ? lastRun->file(what.substr(5)) : std::nullopt;
    if (!file) throw ApiError(status::not_found, target.path + ": no such request");
    // Streamed from its file as the client takes it: memory stays bounded whatever its size.
    std::shared_ptr<std::FILE> stream(openFile(file->path, "rb"), [](std::FILE* opened) {
        if (opened) std::fclose(opened);
    });
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(pathFromUtf8(file->path), error);
    // A kind the run lists but never wrote, or whose size cannot be read, is 404 naming its
    // download name.
    if (!stream || error) throw ApiError(status::not_found, file->downloadName + ": this run did not write it");
    return {status::ok, file->contentType, {}, {{"Content-Disposition", attachmentHeader(file->downloadName)}}, stream, size};
}

}  // namespace plughost::server
