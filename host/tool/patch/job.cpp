/*
 * Runs a patch as a job split between the tool's own process and an isolated child. prepareJob
 * parses the patch in the parent through a recording resolver, so every library and input file it
 * resolves is kept, and checks each library file. runJob then hands the child one JSON header line
 * of those answers and settings, followed by the patch text. In the child, runHandedJob and
 * runHanded resolve paths only from that header, build and check the patch, render it, commit the
 * outputs, and send back a JSON result line followed by the summary. The parent rebuilds the
 * JobResult with fromSent or, when module code took the child down, names the instance from the
 * last watched call.
 */
#include "patch/job.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <set>
#include <sstream>

#include "child/child_process.h"
#include "child/isolation.h"
#include "describe/describe.h"
#include "patch/call_site.h"
#include "patch/engine.h"
#include "patch/verify.h"
#include "plughost/library.h"
#include "plughost/paths.h"
#include "sources/file_readers.h"
#include "threads/threads.h"
#include "writers/json.h"
#include "writers/output_file.h"

namespace plughost::patch {
namespace {

using OrderedJson = nlohmann::ordered_json;

struct OutputKind {
    JobOutput output;
    const char* key;     // in the handed job
    const char* option;  // as messages name it
};
// Each output kind carries the key the header lists it under and the option that messages name;
// runHanded matches keys against this table, so a key missing from it opens no output.
constexpr OutputKind kOutputs[] = {
    {JobOutput::Wav, "wav", "-o"}, {JobOutput::Csv, "csv", "--csv"}, {JobOutput::Plot, "svg", "--plot"}, {JobOutput::Graph, "dot", "--graph"}};

const OutputKind& kindOf(JobOutput output) {
    for (const OutputKind& kind : kOutputs)
        if (kind.output == output) return kind;
    // An output missing from the table falls back to the first entry, WAV.
    return kOutputs[0];
}

// A text that may hold any bytes (a file name need not be UTF-8), as JSON
// carries it between the processes: %XX for every byte outside printable
// ASCII and for '%' itself.
std::string escaped(const std::string& bytes) {
    // Example: the bytes a%b followed by a newline become a%25b%0A; bytes from 0x80 up are escaped
    // one at a time, so multibyte UTF-8 passes through unchanged.
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '%') {
            text += c;
        } else {
            text += '%';
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
    }
    return text;
}

std::string unescaped(const std::string& text) {
    std::string bytes;
    // Only the uppercase hex digits that escaped writes are decoded.
    const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' with fewer than two characters after it is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            bytes += static_cast<char>(digit(text[i + 1]) << 4 | digit(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

OrderedJson escapedMap(const std::map<std::string, std::string>& map) {
    OrderedJson json = OrderedJson::object();
    // Keys and values are both escaped, and the object keeps the map's sorted order.
    for (const auto& [key, value] : map) json[escaped(key)] = escaped(value);
    return json;
}

// The rule's answers, kept as it gives them: the child gets these, not the rule.
class Recording : public FileResolver {
public:
    // Each answer the parent's rule gives is stored in the job under the text as written before it
    // is returned, so the child can be handed the same answers; the methods are const yet write
    // through the job reference, and a text asked twice keeps the later answer.
    Recording(const FileResolver& rule, PreparedJob& job) : rule(rule), job(job) {}
    std::string library(const std::string& written) const override {
        return job.libraries[written] = rule.library(written);
    }
    std::string inputFile(const std::string& written) const override {
        return job.inputFiles[written] = rule.inputFile(written);
    }

private:
    const FileResolver& rule;
    PreparedJob& job;
};

// The child's rule: what the parent found, and nothing else.
class Handed : public FileResolver {
public:
    // Both maps are copied out of the header when the resolver is made; header.at throws if either
    // is absent.
    explicit Handed(const nlohmann::json& header) : libraries(header.at("libraries")), inputs(header.at("inputFiles")) {}
    std::string library(const std::string& written) const override { return found(libraries, written); }
    std::string inputFile(const std::string& written) const override { return found(inputs, written); }

private:
    static std::string found(const nlohmann::json& map, const std::string& written) {
        const auto entry = map.find(escaped(written));
        // A text the parent never resolved, or whose entry is not a string, is a usage error
        // rather than a fresh lookup in the child.
        if (entry == map.end() || !entry->is_string())
            throw ToolError(ExitCode::Usage, "'" + oneLine(written) + "' was not handed over with the job");
        return unescaped(entry->get<std::string>());
    }
    nlohmann::json libraries, inputs;
};

// A path of the job as the tool's own process reads it: relative ones are
// the child's, which runs in the job's folder.
std::string inFolder(const std::string& folder, const std::string& path) {
    // An empty folder or an absolute path leaves the path as it stands. Example: folder jobs/x and
    // path lib.so give jobs/x/lib.so.
    if (folder.empty() || pathFromUtf8(path).is_absolute()) return path;
    return utf8FromPath(pathFromUtf8(folder) / pathFromUtf8(path));
}

JsonPath modulesEntry(const std::string& instance) { return JsonPath().key("modules").key(instance); }

OrderedJson verdictJson(const std::optional<VerifyVerdict>& verdict) {
    // An absent verdict is sent as JSON null, which fromSent reads back as no verdict.
    if (!verdict) return nullptr;
    return {{"identical", verdict->identical}, {"renders", verdict->renders}, {"message", verdict->message}};
}

// The handed job: one line of JSON (what the parent decided), then the patch text.
std::string handedJob(const PreparedJob& job, const JobControl& control) {
    // Outputs and their names travel as two parallel arrays, entry i of one matching entry i of
    // the other.
    OrderedJson outputs = OrderedJson::array(), names = OrderedJson::array();
    for (size_t i = 0; i < job.outputs.size(); ++i) {
        outputs.push_back(kindOf(job.outputs[i]).key);
        names.push_back(escaped(job.outputNames[i]));
    }
    // Unset optional settings travel as null, so the child falls back to its own defaults.
    const auto optional = [](const auto& value) { return value ? OrderedJson(*value) : OrderedJson(); };
    const OrderedJson header = {{"name", escaped(job.name)},
                         {"libraries", escapedMap(job.libraries)},
                         {"inputFiles", escapedMap(job.inputFiles)},
                         {"frames", optional(job.settings.frames)},
                         {"rate", optional(job.settings.rate)},
                         {"block", optional(job.settings.block)},
                         {"sleep", job.settings.sleep},
                         {"threads", optional(job.settings.threads)},
                         {"verify", job.settings.verify},
                         {"check", job.settings.checkOnly},
                         {"jsonSummary", job.settings.jsonSummary},
                         {"frameLimit", optional(control.frameLimit)},
                         {"outputs", outputs},
                         {"outputNames", names}};
    // dump() without indentation puts no newline inside the JSON, so the child can split the
    // header off at the first newline.
    return header.dump() + "\n" + job.text;
}

JobResult runHanded(std::string handed) {
    // With no newline, end is npos: substr takes the whole text as the header and the erase below
    // empties the patch text.
    const size_t end = handed.find('\n');
    const nlohmann::json header = nlohmann::json::parse(handed.substr(0, end));
    const std::string name = unescaped(header.at("name").get<std::string>());
    JobResult result;

    writers::OutputSet files(writers::OutputSet::Placement::InParent);
    std::map<JobOutput, writers::OutputFile*> outputs;
    const nlohmann::json& names = header.at("outputNames");
    // Each listed kind is added to files under its option, with its unescaped file name; kinds not
    // listed stay absent, and output() returns null for them.
    for (size_t i = 0; i < header.at("outputs").size(); ++i)
        for (const OutputKind& kind : kOutputs)
            if (header["outputs"][i] == kind.key) outputs[kind.output] = &files.add(kind.option, unescaped(names.at(i).get<std::string>()));
    const auto output = [&](JobOutput kind) {
        const auto found = outputs.find(kind);
        return found == outputs.end() ? nullptr : found->second;
    };

    // The patch text, let go once parsed: a large patch's is not kept through its run.
    handed.erase(0, end == std::string::npos ? handed.size() : end + 1);
    // Handed resolves only the names the parent resolved, so the child reads the same libraries
    // and files the parent checked.
    const Patch patch = resolvePatch(parsePatch(handed, name, Handed(header)));
    letGo(handed);
    RunSettings given;
    if (!header["frames"].is_null()) given.frames = header["frames"].get<int64_t>();
    if (!header["block"].is_null()) given.blockSize = header["block"].get<int32_t>();
    // The rate is the header's if set, otherwise the patch file's, otherwise RunSettings' default.
    given.sampleRate = header["rate"].is_null() ? patch.file.rate.value_or(given.sampleRate) : header["rate"].get<double>();
    RenderSettings settings = settingsFor(patch, given);
    settings.sleep = header.at("sleep").get<bool>();
    // Only the JSON summary lists reports: a patch without one keeps none of them.
    if (!header.at("jsonSummary").get<bool>()) settings.listedReports = 0;
    // Unset threads means the usable processors, capped at kMostThreads.
    settings.threads = header["threads"].is_null() ? std::min(threads::usableProcessors(), kMostThreads) : header["threads"].get<int32_t>();
    // The frame limit is tested against settings.frames as settingsFor left it, before any
    // rendering.
    if (!header["frameLimit"].is_null() && settings.frames > header["frameLimit"].get<int64_t>()) {
        // The patch's frames are the place when they set the length.
        const std::optional<JsonPath> where =
            !given.frames && patch.file.frames ? std::optional<JsonPath>(JsonPath().key("frames")) : std::nullopt;
        const std::string problem = std::to_string(settings.frames) + " frames, more than the limit of " +
                                    std::to_string(header["frameLimit"].get<int64_t>()) + " (--frame-limit)";
        throw PatchFault(ExitCode::Usage, oneLine(name) + ": " + problem, where, problem);
    }
    // Check mode stops after resolving and settings, with a one-line report. Example: 3 instances,
    // 1 wire and 48000 frames give "p: 3 instances, 1 wire, 48000 frames: ready to run" for a job
    // named p.
    if (header.at("check").get<bool>()) {
        const auto count = [](size_t n, const char* what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); };
        result.text = name + ": " + count(patch.nodes.size(), "instance") + ", " + count(patch.wires.size(), "wire") + ", " +
                      std::to_string(settings.frames) + " frames: ready to run\n";
        return result;
    }

    // Verification runs before the real render; a difference ends the job with ChecksFailed and
    // names the instance of the differing pin when the outcome has one.
    if (header.at("verify").get<bool>()) {
        const VerifyOutcome outcome = verifyPatch(patch, settings);
        result.verify = VerifyVerdict{outcome.identical, outcome.renders,
                                      outcome.identical ? "verify: " + std::to_string(outcome.renders) + " renders, every wire identical"
                                                        : "verify: " + outcome.difference};
        if (!outcome.identical) {
            result.exitCode = static_cast<int>(ExitCode::ChecksFailed);
            result.message = result.verify->message;
            if (outcome.pin) result.instance = patch.nodes[static_cast<size_t>(outcome.pin->node)].name;
            return result;
        }
    }

    const std::vector<TraceInfo> traces = recordedTraces(patch);
    const auto rate = static_cast<int32_t>(std::lround(settings.sampleRate));
    // Size limits and an empty record are rejected before any writer is opened or rendering
    // starts; the graph output alone needs no recorded pin.
    if (output(JobOutput::Wav) && settings.frames > WavWriter::maxFrames(traces.size()))
        throw ToolError(ExitCode::Usage, "-o: " + std::to_string(settings.frames) + " frames of " +
                                             std::to_string(traces.size()) + " recorded pins do not fit a WAV file (at most " +
                                             std::to_string(WavWriter::maxFrames(traces.size())) + ")");
    if ((output(JobOutput::Wav) || output(JobOutput::Csv) || output(JobOutput::Plot)) && traces.empty())
        throw PatchFault(ExitCode::Usage, oneLine(name) + ": record: names no pin to write", JsonPath().key("record"),
                         "names no pin to write");
    child::reportRunLength(settings.frames);
    std::optional<CsvWriter> csv;
    std::optional<WavWriter> wav;
    std::optional<SvgPlot> plot;
    // A writer is made only for an output that was asked for, and renderPatch gets null for the
    // others.
    if (output(JobOutput::Csv)) csv.emplace(*output(JobOutput::Csv), traces);
    if (output(JobOutput::Wav)) wav.emplace(*output(JobOutput::Wav), traces.size(), rate, settings.frames);
    if (output(JobOutput::Plot)) plot.emplace(traces, settings.frames, name, rate);
    const PatchResult rendered = renderPatch(patch, settings, {csv ? &*csv : nullptr, wav ? &*wav : nullptr, plot ? &*plot : nullptr, false});
    // The plot and the graph are written only after rendering, from the finished plot and from the
    // patch.
    if (plot) output(JobOutput::Plot)->write(plot->text());
    if (writers::OutputFile* graph = output(JobOutput::Graph)) graph->write(graphText(patch));
    // A file that changed while the run read it fails the run, whatever its reader saw.
    for (const Source& source : patch.sources) {
        try {
            sources::checkUnchanged(source.text);
        } catch (const SourceError& error) {
            // A changed source is reported through sourceFailure, which is given the source's pin.
            throw sourceFailure(patch, source.pin, error);
        }
    }
    // Commit comes after every check that can throw, so a failing run never reaches it.
    files.commit();
    // The JSON summary is built only when asked for; the text summary always is.
    if (header.at("jsonSummary").get<bool>()) result.summary = summaryJson(patch, rendered);
    result.text = summaryText(patch, rendered);
    return result;
}

}  // namespace

const char* outputOption(JobOutput output) { return kindOf(output).option; }

PreparedJob prepareJob(std::string text, std::string name, const FileResolver& files, std::string folder, JobSettings settings,
                       std::vector<std::pair<JobOutput, std::string>> outputs) {
    PreparedJob job;
    job.name = std::move(name);
    job.text = std::move(text);
    job.folder = std::move(folder);
    job.settings = settings;
    for (auto& [kind, outputName] : outputs) {
        job.outputs.push_back(kind);
        job.outputNames.push_back(std::move(outputName));
    }
    // Parsing through Recording fills job.libraries and job.inputFiles as a side effect; these are
    // what handedJob later sends to the child.
    job.file = parsePatch(job.text, job.name, Recording(files, job));
    std::set<std::string> checked;  // many instances may share a library
    for (const auto& [instance, path] : job.file.modules) {
        if (!checked.insert(path).second) continue;
        try {
            // Each distinct library file is checked in the parent, a relative path taken from the
            // job's folder, so a bad file is reported at the modules entry of the first instance
            // using it, before any child starts.
            Library::checkFile(inFolder(job.folder, path));
        } catch (const LoadError& error) {
            const JsonPath where = modulesEntry(instance);
            throw PatchFault(exitCodeOf(error), oneLine(job.name + ": " + where.text() + ": " + error.what()), where,
                             oneLine(error.what()), instance);
        }
    }
    return job;
}

void JobResult::send() const {
    // The head is one JSON line, with text escaped so any bytes survive it; the summary follows
    // unchanged as the rest of the data.
    const OrderedJson head = {{"exitCode", exitCode}, {"cancelled", cancelled}, {"message", message}, {"problem", problem},
                              {"path", path ? OrderedJson(path->json()) : OrderedJson()},
                              {"instance", instance ? OrderedJson(*instance) : OrderedJson()},
                              {"loop", loop}, {"verify", verdictJson(verify)}, {"text", escaped(text)}};
    child::sendResult(writers::jsonLine(head) + "\n");
    child::sendResult(summary);
}

JobResult JobResult::fromSent(std::string sent) {
    const size_t lineEnd = sent.find('\n');
    // Data without a newline means no head line arrived; runJob turns this into its own failure.
    if (lineEnd == std::string::npos) throw std::invalid_argument("no result line");
    const nlohmann::json json = nlohmann::json::parse(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(lineEnd));
    JobResult result;
    // A missing field or a field of the wrong type throws from at or get, which runJob treats like
    // a missing result.
    result.exitCode = json.at("exitCode").get<int>();
    result.cancelled = json.at("cancelled").get<bool>();
    result.message = json.at("message").get<std::string>();
    result.problem = json.at("problem").get<std::string>();
    if (!json.at("path").is_null()) result.path = JsonPath::fromJson(json["path"]);
    if (!json.at("instance").is_null()) result.instance = json["instance"].get<std::string>();
    result.loop = json.at("loop").get<std::vector<std::string>>();
    if (const nlohmann::json& verdict = json.at("verify"); !verdict.is_null())
        result.verify = VerifyVerdict{verdict.at("identical").get<bool>(), verdict.at("renders").get<int>(),
                                      verdict.at("message").get<std::string>()};
    result.text = unescaped(json.at("text").get<std::string>());
    // Everything after the head line is the summary.
    sent.erase(0, lineEnd + 1);
    result.summary = std::move(sent);
    return result;
}

JobResult JobResult::failure(std::exception_ptr error) {
    JobResult result;
    try {
        // Rethrowing is how a PatchFault's place, problem, instance and loop pins are read; any
        // other exception leaves them empty, while toolErrorOf supplies the code and message for
        // every kind.
        std::rethrow_exception(error);
    } catch (const PatchFault& fault) {
        result.path = fault.path;
        result.problem = fault.problem;
        result.instance = fault.instance;
        result.loop = fault.loop;
    } catch (...) {
    }
    const ToolError failed = toolErrorOf(error);
    result.exitCode = static_cast<int>(failed.code);
    result.message = oneLine(failed.what());
    return result;
}

JobResult runJob(const PreparedJob& job, const std::string& self, writers::OutputSet* outputs, const JobControl& control) {
    // The child runs this same program (self) with the patch-job argument, in the job's folder,
    // and receives the handed text.
    child::IsolatedOptions isolated;
    isolated.library = job.name;
    isolated.timeoutSeconds = job.settings.timeoutSeconds;
    isolated.outputs = outputs;
    isolated.handedText = handedJob(job, control);
    isolated.workingFolder = job.folder;
    isolated.onProgress = control.onProgress;
    isolated.stopRequested = control.stopRequested;
    // nameCall lets the isolation layer name a crashing or hanging call from the call code the
    // child last watched.
    isolated.nameCall = [&job](uint32_t call) { return nameCall(job.file, call); };
    child::IsolatedResult ran = child::runIsolated(self, {"patch-job"}, isolated);
    JobResult result;
    // A cancelled run returns only the cancel flag.
    if (ran.cancelled) {
        result.cancelled = true;
        return result;
    }
    if (!ran.message.empty()) {  // module code crashed, hung or ended the process: the child could not say
        result.exitCode = ran.exitCode;
        result.message = ran.message;
        // When the watched call belongs to an instance, the result names it and points at its
        // modules entry.
        if (const std::optional<std::string> instance = instanceCalled(job.file, ran.call)) {
            result.instance = instance;
            result.path = modulesEntry(*instance);
        }
        return result;
    }
    try {
        result = JobResult::fromSent(std::move(ran.data));
    } catch (const std::exception&) {
        result = {};
        // A result that cannot be read keeps the child's exit code, or ModuleCrashed when that
        // code is 0.
        result.exitCode = ran.exitCode ? ran.exitCode : static_cast<int>(ExitCode::ModuleCrashed);
        result.message = oneLine(job.name + ": the run ended without its result");
    }
    // Errors collected by the isolated run are attached to whatever result was read or rebuilt
    // here.
    result.errors = ran.errors;
    return result;
}

int runHandedJob() {
    JobResult result;
    try {
        // Every failure, even a missing handed text, becomes a result that is sent, so the parent
        // gets a head line rather than only an exit code.
        std::optional<std::string> handed = child::takeHandedText();
        if (!handed) throw ToolError(ExitCode::Usage, "no job was handed over");
        result = runHanded(std::move(*handed));
    } catch (...) {
        result = JobResult::failure(std::current_exception());
    }
    result.send();
    return result.exitCode;
}

// The instances go by name in the child's patch as in the file's.
std::optional<std::string> instanceCalled(const PatchFile& file, uint32_t call) {
    // callSiteOf decodes a call into a node index and kind for this many instances; nullopt means
    // the call belongs to no instance. The node index is a position in file.modules, matching how
    // resolvePatch numbered its nodes.
    const std::optional<CallSite> site = callSiteOf(call, file.modules.size());
    if (!site) return std::nullopt;
    return std::next(file.modules.begin(), static_cast<std::ptrdiff_t>(site->node))->first;
}

std::optional<child::CallName> nameCall(const PatchFile& file, uint32_t call) {
    const std::optional<std::string> instance = instanceCalled(file, call);
    if (!instance) return std::nullopt;
    // Calls other than a load name one instance and its call stage.
    const CallKind kind = callSiteOf(call, file.modules.size())->kind;
    const std::string& library = file.modules.at(*instance);
    if (kind != CallKind::Load) return child::CallName{"instance " + *instance + " (" + library + ")", callStage(kind)};
    // A library's own code is named with every instance that uses it.
    std::string users;
    for (const auto& [user, path] : file.modules)
        if (path == library) users += (users.empty() ? "" : ", ") + user;
    // One user reads "instance a (lib)", several read "instances a, b (lib)"; a load has no stage.
    return child::CallName{(users.find(',') == std::string::npos ? "instance " : "instances ") + users + " (" + library + ")", ""};
}

}  // namespace plughost::patch
