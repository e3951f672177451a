// The server's side of a patch job (patch/job.h): its rule for the files a
// page's patch may name (ServedFiles), and a check or a run of the page's
// text, answered as data as the page's API says. The job runs in the same
// isolated child as `plughost patch`, in FOLDER under the page's name for
// it, so that its outputs are byte for byte those of `plughost patch NAME`
// run there. A run blocks, and belongs on a background task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "patch/job.h"
#include "server/module_list.h"
#include "server/run_store.h"

namespace plughost::server {

// The files a page's patch may name: a module by the plain name of a
// regular file in FOLDER or beside plughost (FOLDER's first), an input file
// by the plain name of a regular file in FOLDER; a link is followed only
// while it stays inside its folder, and what is checked is what the child
// is handed. A name found nowhere fails as `plughost patch` says it.
class ServedFiles : public patch::FileResolver {
public:
    explicit ServedFiles(const ModulePlaces& places) : places(places) {}
    std::string library(const std::string& written) const override;
    std::string inputFile(const std::string& written) const override;

private:
    const ModulePlaces& places;
};

struct PatchRequest {
    std::string name;  // NAME.json in FOLDER
    std::string text;
    patch::JobSettings settings;
};

// Reads a POST /api/run or /api/check body; ApiError 400 for a name that is
// not a plain .json file name or a field of the wrong kind or out of range.
PatchRequest readPatchRequest(const nlohmann::json& body);

// What a run shares with the server's thread while it goes.
struct RunControl {
    std::atomic<int64_t> framesDone{0};
    std::atomic<int64_t> framesTotal{0};  // 0 until the child knows the run's length
    std::atomic<bool> stop{false};
};

struct RunSetup {
    std::string self;  // this program
    double timeoutSeconds = 5;
    const ModulePlaces* places = nullptr;
};

struct RunOutcome {
    nlohmann::ordered_json last;        // the stream's last line
    std::shared_ptr<StoredRun> stored;  // set when the run did well
};

// Runs the patch into `runFolder` (NAME's stem .wav/.csv/.svg/.dot/.json).
RunOutcome runPatch(PatchRequest request, const RunSetup& setup, const std::string& id, const std::string& runFolder,
                    RunControl& control);
// {"ok":true} or {"ok":false,"exitCode":N,"message":...,"path":P,"instance":I}: `plughost patch --check`.
nlohmann::ordered_json checkPatch(PatchRequest request, const RunSetup& setup);

}  // namespace plughost::server
