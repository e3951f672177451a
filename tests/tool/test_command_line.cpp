// The built plughost run as a user runs it, over hostile command lines: one
// row per case with the command, the exit code, a fragment of the one-line
// message and what must hold on disk afterwards. Device nodes, FIFOs and
// links are made inside a folder of the test's own, never the system's.
#include <doctest/doctest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here for startTool, which hands this test program's own environment to the spawned tool
// through posix_spawn.
extern char** environ;
#endif

#include "child/child_process.h"
#include "deliverables.h"
#include "library_bytes.h"
#include "tool_paths.h"
#include "tool_run.h"
#include "plughost/paths.h"

using namespace plughost;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr bool kLinux = false;
constexpr const char* kTarget = "win32";
#else
// kTarget must match the word in parentheses at the end of the --version line. kLinux makes
// runRows skip every row marked linuxOnly on win32 builds.
constexpr bool kLinux = true;
constexpr const char* kTarget = "linux32";
#endif

// The healthy library that most rows run. The {kestrine} token in a row's arguments expands to
// this path.
const std::string kKestrineN = kDist + "/KestrineN.sem";

// A folder of the test's own.
struct Scratch {
    // Unique to each Scratch, and removed with everything in it when the Scratch goes out of
    // scope.
    fs::path path;
    // The name joins steady-clock ticks with a counter that grows on each construction, so two
    // Scratch made within one clock tick still get different folders. remove_all runs first, so
    // anything an earlier process left under the same name is cleared before the folder is made.
    Scratch() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("plughost_cli_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        // The error_code overload never throws. A destructor is noexcept, and a throw from it
        // would end the whole test program instead of failing one case.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // Callers also pass nested names such as "out/healthy.svg". The result is the UTF-8 form
    // handed to writeBytes, readBytes and the tool's arguments.
    std::string at(const std::string& name) const { return utf8FromPath(path / pathFromUtf8(name)); }
    // Lists only the folder's top level, so a file inside a sub-folder shows up as that
    // sub-folder's name alone. Sorting lets callers compare against a sorted vector without
    // depending on directory order.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.push_back(utf8FromPath(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Binary mode keeps the bytes unchanged on win32, where text mode would turn each newline into a
// CR LF pair. REQUIRE ends the test case when the file cannot be created.
void writeBytes(const std::string& path, const std::string& bytes) {
    std::FILE* file = openFile(path, "wb");
    REQUIRE(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// A file that cannot be opened reads as an empty string. A missing output therefore fails any
// check that expects text in it, rather than stopping the test.
std::string readBytes(const std::string& path) {
    std::string data;
    std::FILE* file = openFile(path, "rb");
    if (!file) return data;
    char buffer[65536];
    // Appends 64 KiB at a time until fread returns 0, at end of file or on an error.
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) data.append(buffer, got);
    std::fclose(file);
    return data;
}

#if PLUGHOST_HAVE_SNDFILE
// A mono 32-bit float WAV whose header promises dataBytes of samples and
// whose file holds heldBytes of them, zeros, as a sparse file.
void bigWav(const std::string& path, uint32_t dataBytes, uint32_t heldBytes) {
    // 44 bytes in all: the RIFF chunk header with "WAVE", a 16-byte fmt chunk with its own 8-byte
    // header, and the data chunk's 8-byte header.
    std::string header(44, '\0');
    header.replace(0, 4, "RIFF");
    // The RIFF size counts what follows its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8
    // for the data header. That gives 36 plus the sample bytes.
    put(header, 4, 36 + dataBytes, 4);
    header.replace(8, 8, "WAVEfmt ");
    put(header, 16, 16, 4);
    put(header, 20, 3, 2);  // IEEE float
    // Then come one channel, 48000 frames a second, a byte rate of 48000 × 4, a block align of 4
    // bytes a frame and 32 bits a sample.
    put(header, 22, 1, 2);
    put(header, 24, 48000, 4);
    put(header, 28, 48000 * 4, 4);
    put(header, 32, 4, 2);
    put(header, 34, 32, 2);
    header.replace(36, 4, "data");
    // The promised sample bytes. At 4 bytes a frame, 0xF0000000 promises 1006632960 frames, the
    // figure the cut-short row expects.
    put(header, 40, dataBytes, 4);
    writeBytes(path, header);
    // Extends the file with zeros that are never written, so the data past the header can run to
    // gigabytes without using disk where sparse files exist. The sum is 64-bit. With heldBytes
    // 0xA0000000 the file holds 2684354560 sample bytes, which is 671088640 frames.
    fs::resize_file(pathFromUtf8(path), header.size() + uint64_t{heldBytes});
}
#endif

#if !defined(_WIN32)
// fs::status follows links, so a link to a device counts. A missing path sets error and yields a
// type other than character, hence false.
bool isDevice(const std::string& path) {
    std::error_code error;
    return fs::status(pathFromUtf8(path), error).type() == fs::file_type::character;
}
#endif

// One case for runRows. The fields after fragment have defaults, so most rows list only a name,
// arguments, an exit code and a fragment.
struct Row {
    const char* name;
    std::vector<std::string> args;  // {tmp}/, {dist}/, {fix}/ and {kestrine} are filled in
    // The exit status the tool must end with. A value of 0 also means the fragment is looked for
    // in stdout.
    int exitCode;
    const char* fragment;  // in stderr (or, with exit 0, in stdout); "" for none
    // runRows skips such a row on win32 builds. It marks rows that need POSIX files such as links,
    // FIFOs or permission bits.
    bool linuxOnly = false;
    // Runs inside the row's fresh folder before its arguments are filled in and the tool starts.
    std::function<void(Scratch&)> prepare = {};
    // Runs last, after the generic checks, with the same folder and the tool's outcome.
    std::function<void(Scratch&, const Outcome&)> after = {};
};

// Replaces every occurrence of each token, one token at a time in the array's order, since each
// search starts again from the front. For example, "{tmp}/a.csv" becomes the folder's native path,
// a slash and "a.csv", while "{tmp}/" alone becomes the folder itself with a trailing slash.
std::string fill(std::string arg, const Scratch& scratch) {
    const std::pair<const char*, std::string> names[] = {
        {"{tmp}/", native(utf8FromPath(scratch.path)) + "/"},
        {"{dist}/", kDist + "/"},
        {"{fix}/", kFixtures + "/"},
        {"{kestrine}", kKestrineN},
    };
    for (const auto& [name, value] : names)
        for (size_t at; (at = arg.find(name)) != std::string::npos;) arg.replace(at, std::strlen(name), value);
    return arg;
}

// Each row gets its own Scratch, removed at the end of its iteration. No row sees another's files,
// and an after-check sees only what its own run left.
void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        if (row.linuxOnly && !kLinux) continue;
        const std::string rowName = row.name;
        // Copied into a named string so that a failure report shows which row broke.
        CAPTURE(rowName);
        Scratch scratch;
        if (row.prepare) row.prepare(scratch);
        std::vector<std::string> args;
        // Tokens are filled in only after prepare has made the row's files.
        for (const std::string& arg : row.args) args.push_back(fill(arg, scratch));
        const Outcome outcome = runTool(kPlughost, args);
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == row.exitCode);
        // A row whose fragment is "" always passes this check, since find of an empty string
        // returns 0.
        const std::string& said = row.exitCode == 0 ? outcome.out : outcome.err;
        CHECK_MESSAGE(said.find(row.fragment) != std::string::npos, "wanted: " << std::string(row.fragment));
        if (row.exitCode != 0) {
            // One line, naming the problem.
            CHECK(outcome.err.rfind("plughost", 0) == 0);
            // Exactly one newline in all of stderr, so nothing else the tool or a module prints
            // may reach it on a failure.
            CHECK(std::count(outcome.err.begin(), outcome.err.end(), '\n') == 1);
        }
        if (row.after) row.after(scratch, outcome);
    }
}

// Nothing but what the row made itself is left in its folder.
std::function<void(Scratch&, const Outcome&)> leaves(std::vector<std::string> names) {
    return [names](Scratch& scratch, const Outcome&) {
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        CHECK(scratch.entries() == sorted);
    };
}

// Rows rely on these 2000 frames in their "2000 frames" summaries and in the
// block-longer-than-the-run message.
const std::vector<std::string> kRun = {"run", "{kestrine}", "--frames", "2000"};

// Extra options go after the library and frame count, so each row changes one thing against a run
// that would otherwise succeed.
std::vector<std::string> runWith(std::vector<std::string> extra) {
    std::vector<std::string> args = kRun;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

TEST_CASE("command-line conventions") {
    // Help and usage rows: exit 0 checks stdout, and exit 2 marks a usage error. The long-pin
    // row's after lambda also checks that the OUT pin keeps its own aligned line.
    runRows({
        {"--version", {"--version"}, 0, ""},
        {"help", {"help"}, 0, "commands: info, run, demo, guide, validate, patch, serve, help"},
        {"help run", {"help", "run"}, 0, "--frames"},
        {"help names the command once", {"help", "run"}, 0, "Usage: plughost run [OPTIONS] library"},
        {"help for an unknown command", {"help", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"an unknown command is named", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"no command", {}, 2, "a command is required"},
        {"an unknown option points to the command's help", runWith({"--frobnicate"}), 2, "see plughost run --help"},
        {"validate needs a library", {"validate"}, 2, "validate needs a library"},
        {"validate --list", {"validate", "--list"}, 0, "processing.splits"},
        {"info takes several libraries", {"info", "{kestrine}", "{fix}/healthy.sem"}, 0, "Validator fixture"},
        {"a long pin name is kept whole, on its own row", {"info", "{fix}/long_pin_name.sem"}, 0,
         "___END input      AudioStream", false, {},
         [](Scratch&, const Outcome& o) { CHECK(o.out.find("\n  1   OUT        output") != std::string::npos); }},
    });
    // Compares the whole line, so nothing may come before the program's name or after the target.
    const Outcome version = runTool(kPlughost, {"--version"});
    CHECK(version.out == "plughost " + kVersion + " (" + kTarget + ")\n");
#if !defined(_WIN32)
    // The variable that stands in for validate's --timeout holds to the same rule.
    const Outcome badVariable =
        runTool("/bin/sh", {"-c", "PLUGHOST_CHECK_TIMEOUT=nan exec \"$0\" validate \"$1\"", kPlughost, kKestrineN});
    CHECK(badVariable.exitCode == 2);
    CHECK(badVariable.err == "plughost: PLUGHOST_CHECK_TIMEOUT must be a finite number of seconds above 0 (got 'nan')\n");
    CHECK(badVariable.out.empty());
#endif
}

// The README's list of checks is what validate --list prints, and its count.
TEST_CASE("the README lists every check") {
    // README_PATH comes from the build, and native turns it into the platform's path form before
    // reading.
    const std::string readme = readBytes(native(README_PATH));
    const std::string intro = "`validate --list` prints each";
    const size_t at = readme.find(intro);
    REQUIRE(at != std::string::npos);
    // The listing is the first fenced block after the intro sentence, and its opening fence must
    // be a bare ``` line.
    const size_t start = readme.find("```\n", at);
    REQUIRE(start != std::string::npos);
    // Searching from start + 4 skips past the opening fence, so the closing one is found.
    const size_t end = readme.find("```\n", start + 4);
    REQUIRE(end != std::string::npos);
    Outcome list = runTool(kPlughost, {"validate", "--list"});
    REQUIRE(list.exitCode == 0);
    list.out.erase(std::remove(list.out.begin(), list.out.end(), '\r'), list.out.end());  // win32 text mode
    // The text between the two fences must equal the printed list byte for byte.
    CHECK(readme.substr(start + 4, end - start - 4) == list.out);
    // The list prints one line per check, so its newline count is the number the README's sentence
    // must state.
    const auto lines = std::count(list.out.begin(), list.out.end(), '\n');
    CHECK(readme.find("`validate` runs " + std::to_string(lines) + " named checks") != std::string::npos);
}

TEST_CASE("libraries are checked before they are loaded") {
    // Builds a prepare step that writes the first bytes of the healthy library as cut.sem. A count
    // past the file's size writes it whole.
    const auto truncatedCopy = [](size_t bytes) {
        return [bytes](Scratch& scratch) { writeBytes(scratch.at("cut.sem"), readBytes(kKestrineN).substr(0, bytes)); };
    };
    // Exit 3 means the library was not found, and 4 means a file exists but is not a library this
    // build can load. The cross-platform row picks the other system's format, so each build sees a
    // foreign library.
    runRows({
        {"not found", {"info", "{tmp}/absent.sem"}, 3, "library not found"},
        {"empty", {"info", "{tmp}/empty.sem"}, 4, "is empty (0 bytes)", false,
         [](Scratch& s) { writeBytes(s.at("empty.sem"), ""); }},
        {"the first 1000 bytes", {"info", "{tmp}/cut.sem"}, 4, "is truncated: 1000 bytes, its headers need", false,
         truncatedCopy(1000)},
        {"the first 20000 bytes", {"run", "{tmp}/cut.sem"}, 4, "is truncated: 20000 bytes, its headers need", false,
         truncatedCopy(20000)},
        {"truncated, in demo", {"demo", "{tmp}/cut.sem", "--out", "{tmp}/out"}, 4, "is truncated", false,
         truncatedCopy(20000)},
        {"not a library", {"info", "{tmp}/text.sem"}, 4, "is not a library (neither ELF nor PE)", false,
         [](Scratch& s) { writeBytes(s.at("text.sem"), "hello\n"); }},
        {"a folder", {"info", "{tmp}/"}, 4, "is a folder, not a library"},
        {"a 64-bit ELF library", {"info", "{tmp}/x.sem"}, 4, "is a 64-bit library", false,
         [](Scratch& s) { writeBytes(s.at("x.sem"), elfHeader(2)); }},
        {"a 64-bit PE library", {"info", "{tmp}/x.sem"}, 4, "is a 64-bit library", false,
         [](Scratch& s) { writeBytes(s.at("x.sem"), peHeader(0x8664, 0x20B)); }},
        {kLinux ? "a Windows library" : "a Linux library", {"info", "{tmp}/x.sem"}, 4,
         kLinux ? "is a Windows library (PE); use plughost.exe" : "is a Linux library (ELF); use the Linux plughost", false,
         [](Scratch& s) { writeBytes(s.at("x.sem"), kLinux ? peHeader(0x14C, 0x10B) : elfHeader(1)); }},
    });
#if !defined(_WIN32)
    // Root can read a file of mode 0 anyway, so the permission row would not fail when the tests
    // run as root.
    if (geteuid() != 0) {
        runRows({{"not readable is no 'not found'", {"info", "{tmp}/locked.sem"}, 4, "cannot be read: Permission denied",
                  true, [](Scratch& s) {
                      writeBytes(s.at("locked.sem"), readBytes(kKestrineN));
                      // Mode 0 is set after writing, so the file is present but unreadable, and it
                      // must not be reported as not found.
                      chmod(s.at("locked.sem").c_str(), 0);
                  }}});
    }
#endif
}

TEST_CASE("module code that crashes or hangs costs one line and its own exit code") {
    // Exit 11 is a crash and 12 a hang, and leaves({}) proves that neither the requested outputs
    // nor temporary files stay behind. info given one crashing and one healthy library still exits
    // 0 and describes the healthy one.
    runRows({
        {"a crash in run, no partial output", {"run", "{fix}/crash_in_process.sem", "--csv", "{tmp}/a.csv", "--plot", "{tmp}/a.svg"},
         11, "the module crashed in process", false, {}, leaves({})},
        {"a hang in run", {"run", "{fix}/hangs.sem", "--timeout", "1", "-o", "{tmp}/a.wav"}, 12,
         "the module hung in process (no return within 1 s", false, {}, leaves({})},
        {"a crash in info", {"info", "{fix}/crash_in_process.sem", "{fix}/healthy.sem"}, 0, "Validator fixture"},
        {"a crash in guide, no page", {"guide", "{fix}/healthy.sem", "{fix}/crash_in_process.sem", "--out", "{tmp}/g.html"},
         11, "crash_in_process.sem: the module crashed in process", false, {}, leaves({})},
        {"a hang in guide, no page", {"guide", "{fix}/hangs.sem", "--out", "{tmp}/g.html", "--timeout", "1"}, 12,
         "hangs.sem: the module hung in process", false, {}, leaves({})},
        // The child gets the timeout as given, not rounded to six decimals (to 0).
        {"a timeout of a nanosecond reaches the child", {"guide", "{fix}/hangs.sem", "--out", "{tmp}/g.html", "--timeout", "1e-9"},
         12, "hangs.sem: the module hung in ", false, {}, leaves({})},
    });
    // demo reports the broken library and goes on with the rest.
    Scratch scratch;
    // Of the two libraries the first crashes. demo still writes the second's outputs, yet exits
    // with the crash's code.
    const Outcome demo = runTool(kPlughost, {"demo", kFixtures + "/crash_in_process.sem", kFixtures + "/healthy.sem",
                                             "--out", native(scratch.at("out"))});
    CHECK(demo.exitCode == 11);
    CHECK(demo.err.find("crash_in_process.sem: the module crashed in process") != std::string::npos);
    CHECK(fs::exists(scratch.path / "out" / "healthy.svg"));
    CHECK(fs::exists(scratch.path / "out" / "healthy.wav"));
    // No output is named after the crashing library.
    CHECK(!fs::exists(scratch.path / "out" / "crash_in_process.csv"));
}

TEST_CASE("run refuses nonsense as usage errors naming the problem") {
    // Malformed or out-of-range options exit 2 before anything runs. An unknown pin exits 7, a bad
    // generator 8, and an input file that cannot be used 9. The frame rows show two layers:
    // 2147483648 parses as a 64-bit count but fails the 1 to 2147483647 range, while
    // 9223372036854775808 does not parse at all. A leading zero is read as decimal, so 010 gives
    // 10, not 8. The long CSV row is 1048577 digits with no line break.
    runRows({
        {"an output pin as input", runWith({"-i", "OUT=0.5"}), 2, "OUT is an output pin"},
        {"the same pin twice", runWith({"-i", "upSET=0.1", "-i", "upSET=0.2"}), 2, "pin upSET is given twice"},
        {"an empty output path", runWith({"--csv", ""}), 2, "--csv needs a file name"},
        {"an infinite rate", runWith({"--rate", "inf"}), 2, "--rate must be a number of Hz from 1 to 16777216"},
        {"a rate of 0", runWith({"--rate", "0"}), 2, "--rate must be"},
        {"no frames", {"run", "{kestrine}", "--frames", "0"}, 2, "--frames must be between 1 and 2147483647"},
        {"2^31 frames", {"run", "{kestrine}", "--frames", "2147483648"}, 2, "--frames must be between 1 and 2147483647"},
        {"ten billion frames", {"run", "{kestrine}", "--frames", "10000000000"}, 2, "--frames must be between"},
        {"a block longer than the run", runWith({"--block", "4096"}), 2, "--block 4096 is longer than the run (2000 frames)"},
        // A WAV header and the module take whole hertz.
        {"a rate below 1 Hz", runWith({"--rate", "0.4", "-o", "{tmp}/a.wav"}), 2,
         "--rate must be a number of Hz from 1 to 16777216", false, {}, leaves({})},
        {"a rate next to 0", runWith({"--rate", "1e-320"}), 2, "--rate must be a number of Hz from 1 to 16777216"},
        {"a rate past the limit", runWith({"--rate", "16777217"}), 2, "--rate must be a number of Hz from 1 to 16777216"},
        {"a rate in hex", runWith({"--rate", "0x10"}), 2, "--rate: must be a decimal number (got '0x10')"},
        {"a rate with a leading zero is decimal", {"run", "{kestrine}", "--frames", "10", "--rate", "010", "--json"}, 0,
         "\"sampleRate\": 10.0"},
        // Integers are decimal, and one out of its option's range is named, never wrapped.
        {"frames with a leading zero are decimal", {"run", "{kestrine}", "--frames", "010"}, 0, "), 10 frames\n"},
        {"a block in hex", runWith({"--block", "0x10"}), 2, "--block: must be a whole decimal number from 0 to 2147483647 (got '0x10')"},
        {"a block past 2^31", runWith({"--block", "4294967297"}), 2, "--block: must be a whole decimal number from 0 to 2147483647"},
        {"frames past 2^63", {"run", "{kestrine}", "--frames", "9223372036854775808"}, 2,
         "--frames: must be a whole decimal number from 0 to 9223372036854775807"},
        {"a negative seed", {"validate", "{kestrine}", "--seed", "-1"}, 2,
         "--seed: must be a whole decimal number from 0 to 18446744073709551615 (got '-1')"},
        {"a seed past 2^64", {"validate", "{kestrine}", "--seed", "18446744073709551616"}, 2,
         "--seed: must be a whole decimal number from 0 to 18446744073709551615"},
        {"a seed with a leading zero is decimal", {"validate", "{kestrine}", "--only", "library.load", "--seed", "010"}, 0,
         "seed 10 (rerun with --seed 10)"},
        // NaN would wait for ever on a module that hangs.
        {"a timeout of NaN", runWith({"--timeout", "nan"}), 2, "--timeout: must be a finite number of seconds above 0 (got 'nan')"},
        {"an infinite timeout", runWith({"--timeout", "inf"}), 2, "--timeout: must be a finite number of seconds above 0"},
        {"a timeout of 0", runWith({"--timeout", "0"}), 2, "--timeout: must be a finite number of seconds above 0"},
        {"validate with a timeout of NaN", {"validate", "{kestrine}", "--timeout", "nan"}, 2,
         "plughost validate: --timeout: must be a finite number of seconds above 0"},
        {"two outputs naming one file", runWith({"--csv", "{tmp}/same", "--plot", "{tmp}/same"}), 2,
         "names the same file", false, {}, leaves({})},
        {"pin states as a host sends them", runWith({"-i", "upSET=step:at=100,from=0,to=0.5", "-i", "upRESET=pulse:period=99,width=5"}),
         0, "input  upSET: sent OneChange\n  input  upRESET: sent Streaming\n  input  Threshold: sent Static\n"},
        {"an unknown pin", runWith({"-i", "nope=1"}), 7, "unknown pin 'nope'"},
        {"a bad generator", runWith({"-i", "upSET=pulse:period=0"}), 8, "period must be at least 1"},
        {"a missing .Wav", runWith({"-i", "upSET=missing.Wav"}), 9, "missing.Wav"},
        {"a missing .wav", runWith({"-i", "upSET=missing.wav"}), 9, "missing.wav"},
        {"a missing .csv", runWith({"-i", "upSET=missing.csv#0"}), 9, "'missing.csv' does not exist"},
        {"a CSV row without end", runWith({"-i", "upSET={tmp}/long.csv#0"}), 9, "line 1 of", false,
         [](Scratch& s) { writeBytes(s.at("long.csv"), std::string((1 << 20) + 1, '1')); }},
        {"a decimal-comma CSV export", runWith({"-i", "upSET={tmp}/comma.csv"}), 9,
         "comma.csv' has 2 fields where the header has 1 (a decimal comma", false,
         [](Scratch& s) { writeBytes(s.at("comma.csv"), "level\n0.5\n0,5\n3,33\n"); }},
    });
#if !defined(_WIN32)
    // A pipe cannot be read twice (checked whole, then played) and may never end.
    runRows({{"a CSV input that is a FIFO", runWith({"-i", "upSET={tmp}/pipe.csv#0"}), 9, "is not a regular file", true,
              [](Scratch& s) { REQUIRE(mkfifo(s.at("pipe.csv").c_str(), 0600) == 0); }}});
#endif
}

// Every row here checks what is left on disk afterwards, as well as the exit code and message.
TEST_CASE("outputs never damage anything") {
    // Copies the healthy library into the row's folder as lib.sem, the file the overwrite rows
    // name both as input and as output.
    const auto copyLibrary = [](Scratch& s) { writeBytes(s.at("lib.sem"), readBytes(kKestrineN)); };
    // The library must be unchanged byte for byte and be the only entry, so the refused run made
    // no output or temporary file either.
    const auto keepsLibrary = [](Scratch& s, const Outcome&) {
        CHECK(readBytes(s.at("lib.sem")) == readBytes(kKestrineN));
        CHECK(s.entries() == std::vector<std::string>{"lib.sem"});
    };
    // A failed output exits 10 and leaves the folder empty. Naming an input as an output exits 2
    // before anything runs. The later-output row shows that outputs are committed together: a.csv
    // could be written, yet it is not left.
    runRows({
        {"all three outputs", runWith({"--csv", "{tmp}/a.csv", "--plot", "{tmp}/a.svg", "-o", "{tmp}/a.wav"}), 0,
         "2000 frames", false, {}, leaves({"a.csv", "a.svg", "a.wav"})},
        {"a missing folder", runWith({"--csv", "{tmp}/no/a.csv"}), 10, "folder", false, {}, leaves({})},
        {"a folder as output", runWith({"--plot", "{tmp}/"}), 10, "is a folder", false, {}, leaves({})},
        {"a later output fails: the earlier one is not left", runWith({"--csv", "{tmp}/a.csv", "--plot", "{tmp}/no/a.svg"}),
         10, "does not exist", false, {}, leaves({})},
        {"a read-only file is refused and kept", runWith({"--csv", "{tmp}/ro.csv"}), 10, "read-only", false,
         [](Scratch& s) {
             writeBytes(s.at("ro.csv"), "keep");
             // Replaces all permission bits with read bits only, so the owner cannot write the
             // file.
             fs::permissions(s.path / "ro.csv", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         [](Scratch& s, const Outcome&) { CHECK(readBytes(s.at("ro.csv")) == "keep"); }},
        {"an existing file is replaced whole", runWith({"--csv", "{tmp}/old.csv"}), 0, "", false,
         [](Scratch& s) { writeBytes(s.at("old.csv"), "old"); },
         [](Scratch& s, const Outcome&) {
             // The CSV starts with a header naming the module's pins, so the old text must be gone
             // and no second file may appear beside it.
             CHECK(readBytes(s.at("old.csv")).rfind("upSET,upRESET,OUT,Threshold,negOUT\n", 0) == 0);
             CHECK(s.entries() == std::vector<std::string>{"old.csv"});
         }},
        // A typo must not destroy what the command reads.
        {"run writing over its library", {"run", "{tmp}/lib.sem", "--frames", "10", "--csv", "{tmp}/lib.sem"}, 2,
         "names the input", false, copyLibrary, keepsLibrary},
        {"guide writing over its library", {"guide", "{tmp}/lib.sem", "--out", "{tmp}/lib.sem"}, 2, "names the input",
         false, copyLibrary, keepsLibrary},
        {"run writing over an input file", runWith({"-i", "upSET={tmp}/in.csv#0", "--plot", "{tmp}/in.csv"}), 2,
         "names the input", false, [](Scratch& s) { writeBytes(s.at("in.csv"), "0.5\n0.1\n"); },
         [](Scratch& s, const Outcome&) { CHECK(readBytes(s.at("in.csv")) == "0.5\n0.1\n"); }},
        {"standard output", runWith({"--csv", "-"}), 0, "upSET,upRESET,OUT,Threshold,negOUT\n", false, {},
         [](Scratch&, const Outcome& o) {
             // One header line plus one line per frame: 2001 for 2000 frames.
             CHECK(std::count(o.out.begin(), o.out.end(), '\n') == 2001);
             CHECK(o.err.find("2000 frames") != std::string::npos);  // the summary moved to stderr
         }},
    });
#if defined(_WIN32)
    // Reserved names are devices in every folder, in any case and with any extension.
    runRows({
        {"NUL", runWith({"--csv", "NUL", "-o", "{tmp}/nul.wav"}), 0, "2000 frames", false, {}, leaves({})},
        {"CON", runWith({"--plot", "con"}), 0, "", false, {}, leaves({})},
    });
#endif
#if !defined(_WIN32)
    // The link is relative, so it resolves inside the row's folder. Writing through it must leave
    // it a link and put the CSV in its target. A link and its target named as two outputs are one
    // file and are refused.
    runRows({
        {"a symlink: its target is written, the link stays", runWith({"--csv", "{tmp}/link.csv"}), 0, "", true,
         [](Scratch& s) {
             writeBytes(s.at("target.csv"), "old");
             fs::create_symlink("target.csv", s.path / "link.csv");
         },
         [](Scratch& s, const Outcome&) {
             CHECK(fs::is_symlink(s.path / "link.csv"));
             CHECK(readBytes(s.at("target.csv")).rfind("upSET,", 0) == 0);
             CHECK(s.entries() == std::vector<std::string>{"link.csv", "target.csv"});
         }},
        {"a link and its target as two outputs", runWith({"--csv", "{tmp}/link.csv", "--plot", "{tmp}/target.csv"}), 2,
         "names the same file", true,
         [](Scratch& s) {
             writeBytes(s.at("target.csv"), "old");
             fs::create_symlink("target.csv", s.path / "link.csv");
         },
         [](Scratch& s, const Outcome&) { CHECK(readBytes(s.at("target.csv")) == "old"); }},
        {"/dev/stdout", runWith({"-o", "/dev/stdout"}), 0, "RIFF", true},
    });
    // Making a device node needs root, so this row runs only then.
    if (geteuid() == 0) {
        // A character device like /dev/null, made here: written in place, never replaced.
        struct stat null {};
        // Its device number gives the new nodes the same device as /dev/null.
        REQUIRE(stat("/dev/null", &null) == 0);
        runRows({{"a character device", runWith({"--csv", "{tmp}/null", "-o", "{tmp}/null2"}), 0, "", true,
                  [&](Scratch& s) {
                      REQUIRE(mknod(s.at("null").c_str(), S_IFCHR | 0666, null.st_rdev) == 0);
                      REQUIRE(mknod(s.at("null2").c_str(), S_IFCHR | 0666, null.st_rdev) == 0);
                  },
                  [](Scratch& s, const Outcome&) {
                      // Both are still devices afterwards: written in place rather than replaced
                      // by regular files, with no temporary file beside them.
                      CHECK(isDevice(s.at("null")));
                      CHECK(isDevice(s.at("null2")));
                      CHECK(s.entries() == std::vector<std::string>{"null", "null2"});
                  }}});
    }
    // A FIFO with a reader: streamed in, still a FIFO afterwards.
    Scratch scratch;
    // This folder is also the one the standard-output rows further down use.
    const std::string fifo = scratch.at("pipe");
    REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
    std::string received;
    // Opening a FIFO to read blocks until a writer opens it. The thread then reads until every
    // writer has closed.
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[65536];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(got));
        close(fd);
    });
    // Runs while the reader thread waits, with the FIFO named as the CSV output.
    const Outcome piped = runTool(kPlughost, {"run", kKestrineN, "--frames", "2000", "--csv", fifo});
    // Should the tool never have opened the FIFO, this lets the reader go.
    const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    reader.join();
    CHECK(piped.exitCode == 0);
    CHECK(received.rfind("upSET,", 0) == 0);
    // The header plus 2000 frames, streamed whole through the FIFO.
    CHECK(std::count(received.begin(), received.end(), '\n') == 2001);
    // Still a FIFO and the folder's only entry: not replaced by a regular file, and no temporary
    // file left.
    CHECK(fs::is_fifo(fifo));
    CHECK(scratch.entries() == std::vector<std::string>{"pipe"});

    // Standard output that is full, closed or left by its reader is an error
    // in one line, not a success. The reader leaves after 10 bytes of a CSV
    // far larger than a pipe holds, so the write that fails always comes.
    struct Closed {
        // The tool's arguments, the shell redirection of its standard output, and the exact stderr
        // expected.
        std::string command, redirect, said;
    };
    const Closed closedRows[] = {
        {"info \"$1\"", ">/dev/full", "plughost: cannot write standard output: No space left on device\n"},
        {"info \"$1\"", ">&-", "plughost: cannot write standard output: Bad file descriptor\n"},
        {"info --json \"$1\" \"$1\" \"$1\"", ">/dev/full", "plughost: cannot write standard output: No space left on device\n"},
        {"run \"$1\" --frames 100000 --csv -", ">/dev/full", "plughost: cannot write '-': No space left on device\n"},
        {"run \"$1\" --frames 100000 --csv -", ">&-", "plughost: cannot write '-': Bad file descriptor\n"},
        {"run \"$1\" --frames 100000 --csv -", "| head -c 10 >/dev/null", "plughost: cannot write '-': Broken pipe\n"},
        // All or nothing, the summary included: no file is put in place when it cannot be said.
        {"run \"$1\" --frames 1000 --csv a.csv", ">/dev/full", "plughost: cannot write standard output: No space left on device\n"},
        {"run \"$1\" --frames 1000 --plot a.svg --json", ">&-", "plughost: cannot write standard output: Bad file descriptor\n"},
        // A file-size limit is a file that cannot be written, never a crash.
        {"run \"$1\" --frames 100000 --csv a.csv", "; ulimit -f 8", "plughost: cannot write 'a.csv': File too large\n"},
    };
    for (const Closed& row : closedRows) {
        CAPTURE(row.command);
        CAPTURE(row.redirect);
        // The file-size row puts a ulimit in front of the tool instead of a redirection.
        const bool limit = row.redirect.rfind("; ulimit", 0) == 0;
        // For a limit, the shell lowers the limit for itself and so for the tool it starts, and
        // the tool's status becomes the shell's. Otherwise the braces apply the redirection to the
        // tool alone, and echo writes the tool's status to a file of its own. exit then returns
        // that status, which a pipeline into head would otherwise replace with head's.
        const std::string line = limit ? "cd \"$2\"" + row.redirect + "; \"$0\" " + row.command
                                       : "cd \"$2\"; { \"$0\" " + row.command + "; echo $? >status; } " + row.redirect +
                                             "; exit $(cat status)";
        // "$0", "$1" and "$2" are the tool, the library and the folder. The folder is also where
        // a.csv and a.svg would be made.
        const Outcome outcome = runTool("/bin/sh", {"-c", line, kPlughost, kKestrineN, utf8FromPath(scratch.path)});
        CHECK(outcome.exitCode == 10);
        CHECK(outcome.err == row.said);
        // No output file may appear either, even where the output itself could be written before
        // standard output failed.
        CHECK(!fs::exists(scratch.path / "a.csv"));
        CHECK(!fs::exists(scratch.path / "a.svg"));
    }
#endif
}

#if !defined(_WIN32)
TEST_CASE("a module that writes to every descriptor changes nothing the user asked for") {
    // Each command runs once with a healthy module and once with one that
    // writes junk to descriptors 1 to 1023 when loaded, at Open and on every
    // call, both copied to m.sem: every file, standard output and a file the
    // shell holds open on descriptor 5 must come out the same, and the runs
    // must both succeed. (Standard error carries the module's junk, as the
    // README says.)
    struct Case {
        const char* name;
        std::string command;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"run into files", "\"$0\" run m.sem --frames 3000 --csv a.csv -o a.wav --plot a.svg --json >out.txt",
         {"a.csv", "a.wav", "a.svg", "out.txt"}},
        {"run to standard output", "\"$0\" run m.sem --frames 3000 --csv - -o a.wav >out.txt", {"a.wav", "out.txt"}},
        {"patch", "\"$0\" patch p.json --csv a.csv -o a.wav --plot a.svg --graph a.dot >out.txt",
         {"a.csv", "a.wav", "a.svg", "a.dot", "out.txt"}},
        {"patch from standard input", "\"$0\" patch - --csv - <p.json >out.txt", {"out.txt"}},
        {"demo", "\"$0\" demo m.sem --out d >out.txt", {"d/m.csv", "d/m.wav", "d/m.svg", "out.txt"}},
        {"info", "\"$0\" info --json m.sem >out.txt", {"out.txt"}},
    };
    // The patch runs two copies of m.sem, the first fed a sine and wired into the second, and
    // records both outputs.
    const std::string patchText =
        R"({"frames": 3000, "block": 100, "modules": {"a": "m.sem", "b": "m.sem"}, "inputs": {"a.IN": "sine:freq=100"},)"
        R"( "wires": [["a.OUT", "b.IN", 7]], "record": ["a.OUT", "b.OUT"]})";
    for (const Case& row : cases) {
        CAPTURE(row.name);
        // seen[0] holds each file from the healthy run and seen[1] from the run that writes junk,
        // both in row.files order.
        std::vector<std::string> seen[2];
        // Each pass gets a fresh folder holding the module copied as m.sem, the patch and a log
        // file.
        for (int scribbling = 0; scribbling < 2; ++scribbling) {
            Scratch scratch;
            writeBytes(scratch.at("m.sem"), readBytes(kFixtures + (scribbling ? "/scribbles.sem" : "/healthy.sem")));
            writeBytes(scratch.at("p.json"), patchText);
            writeBytes(scratch.at("log.txt"), "kept\n");
            // exec 5>>log.txt opens descriptor 5 in the shell, and the tool inherits it. log.txt
            // must still read "kept\n" afterwards, so nothing may land on that descriptor.
            const Outcome outcome =
                runTool("/bin/sh", {"-c", "cd \"$1\" && exec 5>>log.txt && " + row.command, kPlughost, utf8FromPath(scratch.path)});
            CAPTURE(outcome.err);
            CHECK(outcome.exitCode == 0);
            CHECK(readBytes(scratch.at("log.txt")) == "kept\n");
            for (const std::string& file : row.files) seen[scribbling].push_back(readBytes(scratch.at(file)));
        }
        // Checked after both passes: each file must have content and match the healthy run's file
        // exactly.
        for (size_t f = 0; f < row.files.size(); ++f) {
            CAPTURE(row.files[f]);
            // Must be non-empty, so two missing files, both read as "", cannot pass as equal.
            CHECK(!seen[0][f].empty());
            CHECK(seen[1][f] == seen[0][f]);
        }
    }
}
#endif

#if !defined(_WIN32)
TEST_CASE("an output named by a descriptor is written through it, never replaced") {
    // The shell opens log.txt, which holds a line already; the CSV must follow
    // that line, and the log must stay the file it was. The CSV is larger
    // than what the tool keeps of a child's standard error.
    struct Descriptor {
        std::string output, redirect;
    };
    // Each row names the output by a path that resolves to a descriptor the shell opened on
    // log.txt. All rows but the last append.
    const Descriptor rows[] = {
        {"/dev/stdout", ">>log.txt"},
        {"/dev/fd/1", ">>log.txt"},
        {"/proc/self/fd/1", ">>log.txt"},
        {"/dev/stderr", "2>>log.txt"},
        {"/dev/fd/2", "2>>log.txt"},
        {"/dev/fd/3", "3>>log.txt"},  // the number a child's report channel once took
        {"/dev/fd/7", "7>>log.txt"},
        {"/dev/fd/5", "5<>log.txt"},  // opened to write, not to append: written where it stands
    };
    for (const Descriptor& row : rows) {
        CAPTURE(row.output);
        CAPTURE(row.redirect);
        Scratch scratch;
        writeBytes(scratch.at("log.txt"), "before\n");
        // Descriptor 5, opened with <>, starts at offset 0. head reads the 7 bytes of "before\n"
        // through it and moves the shared offset to 7, so the CSV is written after that line
        // instead of over it.
        const std::string skip = row.redirect.rfind("5<>", 0) == 0 ? "head -c 7 <&5 >/dev/null; " : "";
        // ls -i prints the inode before and after the run. A different inode afterwards means
        // log.txt was replaced by a new file, and the exit code becomes 97.
        const std::string line = "cd \"$2\"; ino=$(ls -i log.txt); { " + skip + "\"$0\" run \"$1\" --frames 1000 --csv " +
                                 row.output + "; } " + row.redirect + "; code=$?; [ \"$(ls -i log.txt)\" = \"$ino\" ] || code=97; exit $code";
        const Outcome outcome = runTool("/bin/sh", {"-c", line, kPlughost, kKestrineN, utf8FromPath(scratch.path)});
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == 0);
        const std::string log = readBytes(scratch.at("log.txt"));
        CHECK(log.rfind("before\nupSET,upRESET,OUT,Threshold,negOUT\n", 0) == 0);
        // "before\n", the header and 1000 frames make 1002 newlines.
        CHECK(std::count(log.begin(), log.end(), '\n') == 1002);
        // No temporary file is left beside the log.
        CHECK(scratch.entries() == std::vector<std::string>{"log.txt"});
    }
    const Outcome closed =
        runTool("/bin/sh", {"-c", "exec \"$0\" run \"$1\" --frames 100 --csv /dev/fd/9 9>&-", kPlughost, kKestrineN});
    CHECK(closed.exitCode == 10);
    CHECK(closed.err == "plughost: cannot write '/dev/fd/9': Bad file descriptor\n");
}
#endif

TEST_CASE("output names at the limits of what a folder holds") {
    // leaves demands this exact name, so the output's name must not be shortened or altered.
    const std::string longest = std::string(251, 'a') + ".csv";  // 255 bytes, the most a name may have
    std::string cjk;
    for (int i = 0; i < 80; ++i) cjk += "\xE5\x90\x8D";  // 80 CJK characters, 240 bytes
    // Adding ".csv" makes 244 bytes, and the WAV's name has 248, both within 255.
    cjk += ".csv";
    runRows({
        {"a name of 255 bytes", runWith({"--csv", "{tmp}/" + longest}), 0, "2000 frames", false, {}, leaves({longest})},
        {"a name of 80 CJK characters", runWith({"--csv", "{tmp}/" + cjk, "-o", "{tmp}/" + cjk + ".wav"}), 0,
         "2000 frames", false, {}, leaves({cjk, cjk + ".wav"})},
    });
#if !defined(_WIN32)
    // Builds an after-check that one file in the row's folder holds exactly the given text.
    const auto holds = [](std::string name, std::string contents) {
        return [name, contents](Scratch& s, const Outcome&) { CHECK(readBytes(s.at(name)) == contents); };
    };
    // A line break in a folder or file name must not cost a crashed run its cleanup, so nothing is
    // left. A replaced file keeps its mode 0600. In the hard-link row, other.csv keeps "old", so
    // a.csv is given new contents without writing into the shared file.
    runRows({
        // The child names its temporary files on a channel of lines: a line break must not cut one.
        {"a crash with a line break in the output's folder", {"run", "{fix}/crash_in_process.sem", "--csv", "{tmp}/new\nline/a.csv"},
         11, "the module crashed in process", true, [](Scratch& s) { fs::create_directory(s.path / "new\nline"); },
         [](Scratch& s, const Outcome&) { CHECK(fs::is_empty(s.path / "new\nline")); }},
        {"a crash with a line break in the output's name", {"run", "{fix}/crash_in_process.sem", "--csv", "{tmp}/a\nb.csv"},
         11, "the module crashed in process", true, {}, leaves({})},
        {"a replaced file keeps its permissions", runWith({"--csv", "{tmp}/private.csv"}), 0, "", true,
         [](Scratch& s) {
             writeBytes(s.at("private.csv"), "old");
             REQUIRE(chmod(s.at("private.csv").c_str(), 0600) == 0);
         },
         [](Scratch& s, const Outcome&) {
             struct stat written {};
             REQUIRE(stat(s.at("private.csv").c_str(), &written) == 0);
             // Only the permission bits are compared.
             CHECK((written.st_mode & 0777) == 0600);
             CHECK(readBytes(s.at("private.csv")).rfind("upSET,", 0) == 0);
         }},
        {"a hard link's other name keeps the old contents", runWith({"--csv", "{tmp}/a.csv"}), 0, "", true,
         [](Scratch& s) {
             writeBytes(s.at("a.csv"), "old");
             fs::create_hard_link(s.path / "a.csv", s.path / "other.csv");
         },
         holds("other.csv", "old")},
    });
    // Deeper than a path may be long: only relative names reach it, and two
    // different ones are not taken for the same file.
    Scratch scratch;
    // Each level is a 200-byte name, so 25 of them add 5025 bytes, slashes included, beyond the
    // folder's own path.
    const std::string level(200, 'd');
    // mkdir and cd -P descend one level at a time and exit 99 if any step fails. At the bottom the
    // tool runs with relative names only, and 98 means an output is missing. The shell then
    // returns to the folder and removes the whole tree.
    const std::string deep = "for i in $(seq 25); do mkdir " + level + " && cd -P " + level +
                             " || exit 99; done; \"$0\" run \"$1\" --frames 100 --csv a.csv --plot b.svg; code=$?; "
                             "test -f a.csv && test -f b.svg || code=98; cd \"$2\" && rm -rf " + level + "; exit $code";
    const Outcome deepRun = runTool("/bin/sh", {"-c", "cd \"$2\" && { " + deep + "; }", kPlughost, kKestrineN,
                                                utf8FromPath(scratch.path)});
    CAPTURE(deepRun.err);
    CHECK(deepRun.exitCode == 0);
    // The folder must be empty: the tree was removed and nothing was written beside it.
    CHECK(scratch.entries().empty());
#endif
}

#if PLUGHOST_HAVE_SNDFILE
TEST_CASE("audio file inputs") {
    Scratch scratch;
    const std::string wav = scratch.at("in.wav");
    // The tool itself makes a 3000-frame WAV at 44100 Hz, the input of every row below.
    REQUIRE(runTool(kPlughost, {"run", kKestrineN, "--frames", "3000", "--rate", "44100", "-i", "upSET=pulse:period=100,width=5",
                                "-o", wav})
                .exitCode == 0);
    // Without --frames the run takes the file's 3000 frames. The shorter-file and sample-rate
    // messages are warnings, so those runs exit 0 and their after-checks look in stderr. The cut
    // copy keeps its header, which still promises 3000 frames. The large files hold 0xA0000000
    // sample bytes, 2.5 GiB; the second promises 0xF0000000, which is 1006632960 frames against
    // 671088640 held.
    runRows({
        {"the run is as long as the longest file", {"run", "{kestrine}", "-i", "upSET=" + wav}, 0, "3000 frames"},
        {"a file shorter than --frames is named", {"run", "{kestrine}", "-i", "upSET=" + wav, "--rate", "44100", "--frames", "4000"},
         0, "", false, {}, [](Scratch&, const Outcome& o) { CHECK(o.err.find("is shorter than the run") != std::string::npos); }},
        {"a file's other sample rate is named", {"run", "{kestrine}", "-i", "upSET=" + wav}, 0, "", false, {},
         [](Scratch&, const Outcome& o) { CHECK(o.err.find("was recorded at 44100 Hz") != std::string::npos); }},
        {"a header that promises more than the file holds", {"run", "{kestrine}", "-i", "upSET={tmp}/cut.wav"}, 9,
         "is cut short: its header promises 3000 frames, the file holds", false,
         [&](Scratch& s) { writeBytes(s.at("cut.wav"), readBytes(wav).substr(0, 5000)); }},
        // Past 2 GiB, where 32-bit file offsets end (sparse files: no disk is used).
        {"a file past 2 GiB is read", {"run", "{kestrine}", "-i", "upSET={tmp}/big.wav", "--frames", "1000"}, 0,
         "1000 frames", false, [](Scratch& s) { bigWav(s.at("big.wav"), 0xA0000000u, 0xA0000000u); }},
        {"a file past 2 GiB that holds less than it promises", {"run", "{kestrine}", "-i", "upSET={tmp}/big.wav", "--frames", "1000"},
         9, "is cut short: its header promises 1006632960 frames, the file holds 671088640", false,
         [](Scratch& s) { bigWav(s.at("big.wav"), 0xF0000000u, 0xA0000000u); }},
    });
}
#endif

TEST_CASE("names with non-ASCII letters, CJK characters and spaces") {
    Scratch scratch;
    // A folder name mixing accented Latin letters, a CJK character and a space.
    const std::string folder = scratch.at("ünï 名");
    fs::create_directories(pathFromUtf8(folder));
    const std::string library = folder + "/ünï 名.sem";
    writeBytes(library, readBytes(kKestrineN));
    // native gives the path in the platform's form for the command line.
    const Outcome info = runTool(kPlughost, {"info", native(library)});
    CHECK(info.exitCode == 0);
    CHECK(info.out.find("ünï 名.sem") != std::string::npos);
    const Outcome run = runTool(kPlughost, {"run", native(library), "--frames", "1000", "--csv", native(folder + "/出力 a.csv"),
                                            "--plot", native(folder + "/出力 a.svg"), "-o", native(folder + "/出力 a.wav")});
    CHECK(run.exitCode == 0);
    for (const char* name : {"出力 a.csv", "出力 a.svg", "出力 a.wav"}) CHECK(fs::exists(pathFromUtf8(folder + "/" + name)));
    const Outcome missing = runTool(kPlughost, {"info", native(folder + "/ない.sem")});
    // A missing library still exits 3 and is named in its own letters.
    CHECK(missing.exitCode == 3);
    CHECK(missing.err.find("ない.sem") != std::string::npos);
    Scratch demoOut;
    // demo given a folder runs the libraries in it and names their outputs after them, here in a
    // folder whose name holds a space and a CJK character.
    const Outcome demo = runTool(kPlughost, {"demo", native(folder), "--out", native(demoOut.at("図 out"))});
    CHECK(demo.exitCode == 0);
    CHECK(fs::exists(pathFromUtf8(demoOut.at("図 out/ünï 名.wav"))));
}

#if !defined(_WIN32)
TEST_CASE("JSON holds any file name; no failure leaves an output behind") {
    // A library file named in Latin-1, as a file from another code page is.
    const auto latin1Library = [](Scratch& s) { writeBytes(s.at("caf\xE9.sem"), readBytes(kKestrineN)); };
    // The expected text is the name with that byte re-encoded in its two-byte UTF-8 form, followed
    // by the JSON string's closing quote.
    const std::string utf8Name = "caf\xC3\xA9.sem\"";
    // In the run row, leaves checks that the library and the CSV both stay and nothing else is
    // left.
    runRows({
        {"info --json", {"info", "{tmp}/caf\xE9.sem", "--json"}, 0, utf8Name.c_str(), true, latin1Library},
        {"run --json keeps its outputs", {"run", "{tmp}/caf\xE9.sem", "--frames", "100", "--json", "--csv", "{tmp}/a.csv"},
         0, utf8Name.c_str(), true, latin1Library, leaves({"caf\xE9.sem", "a.csv"})},
        {"validate --json", {"validate", "{tmp}/caf\xE9.sem", "--only", "library.stamp", "--json"}, 0,
         utf8Name.c_str(), true, latin1Library},
    });
}
#endif

TEST_CASE("demo never writes two modules' files over each other") {
    // Puts a copy of the healthy library named KestrineN.sem into each of folders a and b.
    const auto twoOfOneName = [](Scratch& s) {
        for (const char* folder : {"a", "b"}) {
            fs::create_directories(s.path / folder);
            writeBytes(s.at(std::string(folder) + "/KestrineN.sem"), readBytes(kKestrineN));
        }
    };
    // Both rows exit 2 before anything is written, so the d folder is never made.
    runRows({
        {"two files of one name", {"demo", "{tmp}/a/KestrineN.sem", "{tmp}/b/KestrineN.sem", "--out", "{tmp}/d"}, 2,
         "KestrineN.sem' would both write", false, twoOfOneName, leaves({"a", "b"})},
        {"two folders holding one name", {"demo", "{tmp}/a", "{tmp}/b", "--out", "{tmp}/d"}, 2, "would both write", false,
         twoOfOneName, leaves({"a", "b"})},
    });
}

#if !defined(_WIN32)
// A relative name that begins with '-' is a name after `--`, in every
// command and in the child each starts.
TEST_CASE("library names beginning with '-'") {
    Scratch scratch;
    writeBytes(scratch.at("-k.sem"), readBytes(kKestrineN));
    struct Case {
        const char* command;
        const char* said;  // in stdout
    };
    const Case cases[] = {
        {"info -- -k.sem", "library  -k.sem\n"},
        {"info --json -- -k.sem", "\"library\": \"-k.sem\""},
        {"run --frames 10 -- -k.sem", "(-k.sem), 10 frames"},
        {"demo --out d -- -k.sem", "wrote d/-k.svg, d/-k.csv, d/-k.wav"},
        {"guide --out g.html -- -k.sem", "wrote g.html: 1 modules"},
        {"validate --only library -- -k.sem", "6 passed, 0 failed"},
    };
    for (const Case& row : cases) {
        const std::string command = row.command;
        CAPTURE(command);
        // cd into the folder makes "-k.sem" a relative name, and exec passes the tool's status and
        // output straight through. The fragments show the name kept as given, also in demo's
        // d/-k.* files.
        const Outcome outcome = runTool(
            "/bin/sh", {"-c", std::string("cd \"$1\" && exec \"$0\" ") + row.command, kPlughost, utf8FromPath(scratch.path)});
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == 0);
        CHECK(outcome.out.find(row.said) != std::string::npos);
    }
}
#endif

TEST_CASE("demo finds the modules beside its own program") {
    Scratch scratch;
    // No library is named, so demo runs the deliverables found beside the program.
    const Outcome demo = runTool(kPlughost, {"demo", "--out", native(scratch.at("out"))});
    CHECK(demo.exitCode == 0);
    // Each deliverable must give an SVG, a CSV and a WAV named after it.
    for (const std::string& file : deliverableFiles())
        for (const char* extension : {".svg", ".csv", ".wav"}) {
            CAPTURE(file);
            CHECK(fs::exists(scratch.path / "out" / pathFromUtf8(file).replace_extension(extension)));
        }
    // Set and reset cross on the same sample: the two priorities differ.
    CHECK(readBytes(scratch.at("out/KestrineN.csv")) != readBytes(scratch.at("out/pSKestrineN.csv")));
}

TEST_CASE("module code's standard output never reaches the tool's") {
    // The after-check fails if the text "module output" appears anywhere in stdout.
    const auto quiet = [](Scratch&, const Outcome& o) { CHECK(o.out.find("module output") == std::string::npos); };
    // Whatever reaches stdout must be the tool's own: JSON beginning with its version field, a CSV
    // of a header and 1000 frames, a WAV beginning with RIFF, or the summary.
    runRows({
        {"info --json", {"info", "{fix}/prints_to_stdout.sem", "--json"}, 0, "{\n  \"version\"", false, {}, quiet},
        {"--csv -", {"run", "{fix}/prints_to_stdout.sem", "--frames", "1000", "--csv", "-"}, 0, "IN,OUT\n", false, {},
         [&](Scratch& s, const Outcome& o) {
             quiet(s, o);
             CHECK(std::count(o.out.begin(), o.out.end(), '\n') == 1001);
         }},
        {"-o -", {"run", "{fix}/prints_to_stdout.sem", "--frames", "1000", "-o", "-"}, 0, "RIFF", false, {}, quiet},
        {"the summary", {"run", "{fix}/prints_to_stdout.sem", "--frames", "1000"}, 0, "1000 frames", false, {}, quiet},
        // Thousands of calls, each a write to the null device, which Wine makes slow: no timeout is tested here.
        {"validate's report", {"validate", "{fix}/prints_to_stdout.sem", "--only", "processing.splits", "--timeout", "600"}, 0,
         "1 passed, 0 failed", false, {}, quiet},
    });
}

TEST_CASE("what a run keeps of a module's requests is bounded, and counted whole") {
    // 100000 frames give 100001 reports, and all are counted. JSON lists only 1000 of them, and
    // the text lists 20, since 100001 − 99981 = 20.
    runRows({
        {"a report on every sample, in JSON", {"run", "{fix}/requests_every_sample.sem", "--frames", "100000", "--json"}, 0,
         "\"reportCount\": 100001", false, {},
         [](Scratch&, const Outcome& o) {
             size_t listed = 0;
             // Each match moves at one past itself, so every "clock" key is counted once.
             for (size_t at = 0; (at = o.out.find("\"clock\"", at)) != std::string::npos; ++at) ++listed;
             CHECK(listed == 1000);
         }},
        {"a report on every sample, in text", {"run", "{fix}/requests_every_sample.sem", "--frames", "100000"}, 0,
         "  ... 99981 more reports\n"},
    });
}

#if !defined(_WIN32)
namespace {

// The processes whose command line holds the text, this test program aside.
std::vector<int> processesWith(const std::string& text) {
    std::vector<int> found;
    // /proc has one folder per process, named by its number.
    DIR* proc = opendir("/proc");
    REQUIRE(proc);
    while (const dirent* entry = readdir(proc)) {
        // atoi gives 0 for other entries such as "." or "self", so they are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        // cmdline holds the arguments separated by NUL bytes. Turning those into spaces lets a
        // text of several words match. A process that has already exited reads as empty and never
        // matches.
        std::string command = readBytes("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Polls (at most a minute) until ready() holds; false when it never did.
bool waitFor(const std::function<bool()>& ready) {
    // 6000 looks 10 ms apart come to about a minute, and the call after the loop gives ready one
    // last chance.
    for (int look = 0; look < 6000; ++look) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

}  // namespace
#endif

TEST_CASE("a module cannot defeat the timeout or pass for the tool") {
    runRows({
        // It writes "back", "finished" and forged results, with every word of its command line in front, to descriptors 1 and 3..20.
        {"forged reports, then a hang", {"run", "{fix}/fakes_reports.sem", "--timeout", "1", "--csv", "{tmp}/a.csv"}, 12,
         "fakes_reports.sem: the module hung in process (no return within 1 s", false, {}, leaves({})},
        {"forged reports in info", {"info", "{fix}/fakes_reports.sem", "{fix}/healthy.sem"}, 0, "Validator fixture"},
    });
    // validate's checks: a forged result is no result, and the hang is found.
    const Outcome forged = runTool(kPlughost, {"validate", kFixtures + "/fakes_reports.sem", "--only", "processing.splits",
                                               "--timeout", "1"});
    CHECK(forged.exitCode == 1);
    CHECK(forged.out.find("processing.splits  hung: no result within 1 s") != std::string::npos);
    CHECK(forged.out.find("forged") == std::string::npos);
    CHECK(forged.out.find("0 passed, 1 failed") != std::string::npos);
#if !defined(_WIN32)
    // A process the module starts, holding our pipes, neither holds up the
    // tool nor outlives it.
    runRows({{"a module that leaves a sleeping process", {"run", "{fix}/forks_sleeper.sem", "--frames", "2000"}, 0,
              "2000 frames", true, {},
              // Killed as the tool ends; gone a moment later.
              [](Scratch&, const Outcome&) { CHECK(waitFor([] { return processesWith("forks_sleeper.sem").empty(); })); }}});
#endif
}

#if !defined(_WIN32)
namespace {

// Starts the tool as a user's shell starts it: the signals at their
// defaults, none blocked, standard output to nothing and errors to a file.
pid_t startTool(std::vector<std::string> args, const std::string& errors) {
    // The test runner may have these signals ignored or blocked, and both states carry through
    // exec into the tool. Resetting them to default with an empty mask gives the tool what a
    // shell's foreground command gets.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigemptyset(&none);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to /dev/null, which never fills. Standard error goes to the file so the
    // exact interrupt message can be read back.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the tool's path. args is a copy, so the pointers taken from data() stay valid
    // through posix_spawn.
    args.insert(args.begin(), kPlughost);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t tool = 0;
    // posix_spawn returns an error number instead of setting errno, and 0 means the process
    // started.
    const int started = posix_spawn(&tool, kPlughost.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    REQUIRE(started == 0);
    return tool;
}

// The tool's wait status once it ends; a tool that does not end is killed and fails the test.
int endOf(pid_t tool) {
    int status = 0;
    // WNOHANG lets waitFor poll. waitpid returns the pid only once the tool has ended, and reaps
    // it.
    const bool ended = waitFor([&] { return waitpid(tool, &status, WNOHANG) == tool; });
    if (!ended) {
        // A tool still running after the wait is killed and reaped, so it does not outlive the
        // failed test.
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
    }
    REQUIRE(ended);
    return status;
}

}  // namespace

TEST_CASE("an interrupt stops the run, its child and its temporary files") {
    // The modules run from a folder of this test's own: another suite's
    // children, running the same files at the same time, never match.
    Scratch own;
    fs::copy_file(kKestrineN, own.at("KestrineN.sem"));
    fs::copy_file(kFixtures + "/hangs.sem", own.at("hangs.sem"));
    // The command line of the tool's child as it shows in /proc. It holds the path of this test's
    // own copy.
    const std::string child = "__child run " + own.at("KestrineN.sem");
    // SIGKILL cannot be caught: the child must still die with the tool, before it puts the output in place.
    const struct {
        int signal;
        const char* name;
    } signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGKILL, "SIGKILL"}};
    for (const auto& [signal, name] : signals) {
        CAPTURE(name);
        Scratch scratch, logs;
        writeBytes(scratch.at("out.csv"), "kept");
        // 2000000000 frames keep the run going far longer than the test waits. out.csv already
        // holds "kept".
        const pid_t tool = startTool({"run", own.at("KestrineN.sem"), "--frames", "2000000000", "--csv", scratch.at("out.csv")},
                                     logs.at("err.txt"));
        // The tool makes its temporary file, then starts the child that runs the module.
        CHECK(waitFor([&] { return scratch.entries().size() > 1; }));
        // One matching process means the child is running. Only then is the signal sent.
        CHECK(waitFor([&] { return processesWith(child).size() == 1; }));
        kill(tool, signal);
        const int status = endOf(tool);
        // SIGKILL gives the tool no chance to clean up, so only the child's end and the untouched
        // out.csv are checked, not temporary files.
        if (signal == SIGKILL) {
            const bool childGone = waitFor([&] { return processesWith(child).empty(); });
            CHECK(childGone);
            // Kills any child still left, so a failure here does not leave it running for the rest
            // of the suite.
            for (int orphan : processesWith(child)) kill(orphan, SIGKILL);
            CHECK(readBytes(scratch.at("out.csv")) == "kept");
            continue;
        }
        CHECK(WIFEXITED(status));
        // The exit status is 128 plus the signal's number: 130 for SIGINT, 143 for SIGTERM and 129
        // for SIGHUP.
        CHECK(WEXITSTATUS(status) == 128 + signal);
        CHECK(readBytes(logs.at("err.txt")) == "plughost: interrupted by " + std::string(name) + "\n");
        // Only out.csv may remain: the temporary file is gone and the output was not put in place.
        CHECK(scratch.entries() == std::vector<std::string>{"out.csv"});
        CHECK(readBytes(scratch.at("out.csv")) == "kept");
        CHECK(processesWith(child).empty());
    }

    // validate, in a check that hangs: stopped at once, not after its timeout.
    Scratch logs;
    // A validate check runs in its own child, matched here by its command line.
    const std::string check = "__child check -- " + own.at("hangs.sem");
    // The 600-second timeout is far longer than waitFor's minute, so a 130 exit proves that the
    // signal ended the run, not the timeout.
    const pid_t tool = startTool({"validate", own.at("hangs.sem"), "--only", "processing.splits", "--timeout", "600"},
                                 logs.at("err.txt"));
    CHECK(waitFor([&] { return processesWith(check).size() == 1; }));
    kill(tool, SIGINT);
    const int status = endOf(tool);
    CHECK(WIFEXITED(status));
    // 128 plus SIGINT's number, 2.
    CHECK(WEXITSTATUS(status) == 130);
    CHECK(readBytes(logs.at("err.txt")) == "plughost: interrupted by SIGINT\n");
    CHECK(processesWith(check).empty());
}
#endif
