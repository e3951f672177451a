// The page's API (/api/...): one handler per path, each answering JSON (or,
// for a run, a stream of JSON lines). Handlers see only requests that passed
// request_checks; their failures are ApiErrors, answered as {"error":...}.
// Work that blocks (module descriptions, checks, runs) goes to a background
// task whose result comes back to the server's one thread through Asio.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "server/module_list.h"
#include "server/patch_folder.h"
#include "server/patch_run.h"
#include "server/platform.h"
#include "server/recovery.h"
#include "server/request_checks.h"
#include "server/run_store.h"

namespace plughost::server {

struct ServeSettings {
    std::string folder;               // FOLDER
    std::optional<std::string> open;  // the patch the page opens, a name in FOLDER
    uint16_t port = 0;
    double timeoutSeconds = 5;
    std::string self;  // this program, to start children from
    // How long a client may take to send a request and to take each piece
    // of an answer (request_checks.h); tests set them apart.
    int requestSeconds = kRequestSeconds;
    int writeSeconds = kWriteSeconds;
    std::string stateFolder;  // the user's state folder, where unsaved edits are kept; empty: nowhere
};

struct Answer {
    http::status status = http::status::ok;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this file's bytes from its current position to
    // its end, read as the client takes them (`body` is then empty).
    std::shared_ptr<std::FILE> file;
    uint64_t fileSize = 0;
};
// An answer with no body, for requests not proven to come from the page.
Answer emptyAnswer(http::status status);
Answer jsonAnswer(const nlohmann::ordered_json& document, http::status status = http::status::ok);
Answer errorAnswer(http::status status, const std::string& message, const nlohmann::ordered_json& extra = {});

// How a handler answers its connection, at once or later.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void answer(Answer answer) = 0;
    // A streamed answer (application/x-ndjson): lines, then the end.
    virtual void streamLine(const std::string& line) = 0;
    virtual void streamEnd() = 0;
    // Called once should the client go away before the answer ends.
    virtual void onGone(std::function<void()> gone) = 0;
};

class Api {
public:
    Api(boost::asio::io_context& io, const ServeSettings& settings, const std::string& temporaryFolder);
    ~Api();
    void handle(const Request& request, const Target& target, const std::shared_ptr<Reply>& reply);
    // Stops the run in progress and waits for every background task.
    void stop();
    // GET /guide.html: Guide.html beside this program, which needs no token
    // (it is the package's own, made from the shipped modules); 404 without one.
    Answer guidePage() const;
    const std::string& folderPath() const { return folder.path(); }
    // Where unsaved edits are kept; empty when nowhere.
    const std::string& recoveryPlace() const { return recovery.place(); }

private:
    // Runs `work` on a background task; `reply` gets its answer on the server's thread.
    void offThread(std::function<Answer()> work, std::shared_ptr<Reply> reply);
    Answer session() const;
    Answer patches() const;
    Answer patch(const Target& target) const;
    Answer save(const nlohmann::json& body) const;
    Answer recovered() const;
    Answer keep(const nlohmann::json& body) const;
    std::string guidePath() const;
    Answer runData(const Target& target) const;
    void check(const nlohmann::json& body, const std::shared_ptr<Reply>& reply);
    void run(const nlohmann::json& body, const std::shared_ptr<Reply>& reply);
    void sendProgress();
    void finishRun(RunOutcome outcome);
    Answer cancel();

    boost::asio::io_context& io;
    ServeSettings settings;
    PatchFolder folder;
    RecoveryStore recovery;
    ModulePlaces modules;
    std::string temporaryFolder;  // runs' outputs, ours alone
    RunSetup setup;
    // The one run at a time: its stream, its control and the task that runs it.
    struct Running {
        std::string id;
        std::shared_ptr<Reply> reply;
        RunControl control;
        std::unique_ptr<BackgroundTask> task;
    };
    std::unique_ptr<Running> running;
    boost::asio::steady_timer progress;
    int runCount = 0;
    std::shared_ptr<const StoredRun> lastRun;
    std::list<std::unique_ptr<BackgroundTask>> tasks;
};

}  // namespace plughost::server
