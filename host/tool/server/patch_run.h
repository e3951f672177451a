// A patch the page runs or checks, through the same isolated child as
// `plughost patch` with the page's text handed over under its name in FOLDER,
// so that its outputs are byte for byte what `plughost patch NAME` writes
// there. What the page sends is checked first (plain names of listed modules
// and of regular source files in FOLDER, the frame caps); the run itself
// blocks, and belongs on a background task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/module_list.h"
#include "server/run_store.h"

namespace plughost::server {

struct PatchRequest {
    std::string name;  // NAME.json in FOLDER
    std::string text;
    std::vector<std::string> options;                  // --frames, --rate, --block, --no-sleep, --verify
    int64_t frames = 0;                                // as far as the page's text tells; for progress
    std::vector<std::string> record;                   // instance.pin
    std::map<std::string, std::string> libraries;      // instance to its listed library's path
};

// Reads and checks a POST /api/run or /api/check body; ApiError 400 when it
// names anything outside FOLDER and its listed modules, or asks for more
// than the caps.
PatchRequest readPatchRequest(const nlohmann::json& body, const PatchFolder& folder, const ModulePlaces& modules);

// What a run shares with the server's thread while it goes.
struct RunControl {
    std::atomic<int64_t> framesDone{0};
    std::atomic<bool> stop{false};
};

struct RunSetup {
    std::string self;            // this program
    double timeoutSeconds = 5;
    std::string folder;          // FOLDER, the child's current folder
};

struct RunOutcome {
    nlohmann::ordered_json last;          // the stream's last line
    std::shared_ptr<StoredRun> stored;    // set when the run did well
};

// Runs the patch into `runFolder` (NAME's stem .wav/.csv/.svg/.dot/.json).
RunOutcome runPatch(const PatchRequest& request, const RunSetup& setup, const std::string& id, const std::string& runFolder,
                    RunControl& control);
// {"ok":true} or {"ok":false,"exitCode":N,"message":...}: `plughost patch --check`.
nlohmann::ordered_json checkPatch(const PatchRequest& request, const RunSetup& setup);

}  // namespace plughost::server
