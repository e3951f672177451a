// One patch job, the same for `plughost patch` and for the server's page:
// prepared in the tool's own process from a patch text, its name and a rule
// for where its files are (the caller's: see FileResolver), then run in an
// isolated child that gets the checked job whole (the text and every file
// already resolved and checked, so that what the child loads is exactly what
// was checked) and sends back what it did as data: a JobResult.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child/isolation.h"
#include "patch/fault.h"
#include "patch/patch_file.h"

namespace plughost::writers {
class OutputSet;
}

namespace plughost::patch {

// What the caller asks beyond the patch's own settings.
struct JobSettings {
    std::optional<int64_t> frames;  // else the patch's, else the longest input file, else 48000
    std::optional<double> rate;     // else the patch's, else 48000
    std::optional<int32_t> block;   // else the patch's, else 512
    bool sleep = true;
    std::optional<int32_t> threads;  // 1 to kMostThreads; else the processors the process may use, at most kMostThreads
    bool verify = false;
    bool checkOnly = false;  // check the patch and its libraries, run nothing
    bool jsonSummary = true;  // JobResult::summary wanted: a large patch's is nearly a kilobyte an instance
    double timeoutSeconds = 5;
};

// The files a job writes, in one order: the caller's OutputSet holds them in
// this order, and the child sends each one's bytes by its place here.
enum class JobOutput { Wav, Csv, Plot, Graph };
const char* outputOption(JobOutput output);  // "-o", "--csv", "--plot", "--graph"

struct PreparedJob {
    std::string name;    // the patch as messages name it
    std::string text;
    std::string folder;  // where the child runs, and relative paths start; empty: the current folder
    PatchFile file;      // as parsed, its files resolved
    JobSettings settings;
    std::vector<JobOutput> outputs;
    std::vector<std::string> outputNames;  // each output as the user named it ("-": standard output)
    // Each library and input file as written in the text, and the file the
    // rule found for it: what the child loads and reads, nothing else.
    std::map<std::string, std::string> libraries, inputFiles;
};

// Parses the text, finds its files by `files` and checks each library file
// (a whole library of this build's kind). Throws PatchFault. Every file the
// job reads is filesRead(job.file).
PreparedJob prepareJob(std::string text, std::string name, const FileResolver& files, std::string folder,
                       JobSettings settings, std::vector<std::pair<JobOutput, std::string>> outputs = {});

struct VerifyVerdict {
    bool identical = true;
    int renders = 0;
    std::string message;  // "verify: 10 renders, every wire identical", or the first difference
};

// What a job did. exitCode 0: it ran (or, checkOnly, checked) well.
struct JobResult {
    int exitCode = 0;
    bool cancelled = false;
    std::string message;                  // the one line, when it failed
    std::string problem;                  // the fault in its own words, without the file and the place
    std::optional<JsonPath> path;         // where in the patch text, when the fault is there
    std::optional<std::string> instance;  // the instance at fault
    std::vector<std::string> loop;        // a loop without a delay: its pins in order
    std::optional<VerifyVerdict> verify;  // when asked for
    // A run, when JobSettings::jsonSummary: what `plughost patch --json`
    // prints (its JSON text), each recorded pin saying whether it is an output.
    std::string summary;
    std::string text;    // what `plughost patch` prints without --json: the summary, or a check's one line
    std::string errors;  // what the child said on standard error besides (warnings), for the command to pass on

    bool ok() const { return exitCode == 0 && !cancelled; }
    // As the child sends it (errors aside): a JSON line of the rest, then the
    // summary's text as it is, which may be megabytes.
    void send() const;
    static JobResult fromSent(std::string sent);
    // The failure an exception stands for (a PatchFault's place and instance kept).
    static JobResult failure(std::exception_ptr error);
};

// How a caller follows and stops a run.
struct JobControl {
    std::function<void(int64_t done, int64_t total)> onProgress;  // frames, about every 100 ms
    std::function<bool()> stopRequested;                            // true cancels the run
    std::optional<int64_t> frameLimit;  // a run longer than this fails, whatever sets its length
};

// Runs the job in an isolated child of `self`, its outputs' bytes into
// `outputs` (the caller added and opened them in job.outputs' order, and
// commits them when the result is ok). Throws what the tool itself cannot
// get past (an interrupt, an output that cannot be written).
JobResult runJob(const PreparedJob& job, const std::string& self, writers::OutputSet* outputs, const JobControl& control);

// The child's side: runs the job it was handed and sends its result.
int runHandedJob();

// The instance a call the child's watch word holds belongs to, in a run of
// this patch (instances go by name), and how the tool names the call: the
// instance, or every instance of a library for the library's own code.
std::optional<std::string> instanceCalled(const PatchFile& file, uint32_t call);
std::optional<child::CallName> nameCall(const PatchFile& file, uint32_t call);

}  // namespace plughost::patch
