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
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include "child/child_process.h"
#include "tool_paths.h"
#include "plughost/paths.h"

using namespace plughost;
namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr bool kLinux = false;
constexpr const char* kTarget = "win32";
#else
constexpr bool kLinux = true;
constexpr const char* kTarget = "linux32";
#endif

const std::string kKestrineN = kDist + "/KestrineN.sem";

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

Outcome runTool(const std::string& program, const std::vector<std::string>& args) {
    Outcome outcome;
    child::ChildOptions options;
    options.onLine = [&](const std::string& line) { outcome.out += line + "\n"; };
    options.silenceLimit = [] { return std::optional<double>(120.0); };
    const child::ChildOutcome child = child::runChild(program, args, options);
    REQUIRE_MESSAGE(child.started, child.startError);
    REQUIRE_MESSAGE(!child.timedOut, "plughost did not finish");
    REQUIRE_MESSAGE(!child.crashed, child.crashText);
    outcome.exitCode = child.exitCode;
    outcome.err = child.errorOutput;
    return outcome;
}

// A folder of the test's own.
struct Scratch {
    fs::path path;
    Scratch() {
        static int counter = 0;
        path = fs::temp_directory_path() /
               ("plughost_cli_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::string at(const std::string& name) const { return utf8FromPath(path / pathFromUtf8(name)); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path)) names.push_back(utf8FromPath(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
};

void writeBytes(const std::string& path, const std::string& bytes) {
    std::FILE* file = openFile(path, "wb");
    REQUIRE(file);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

std::string readBytes(const std::string& path) {
    std::string data;
    std::FILE* file = openFile(path, "rb");
    if (!file) return data;
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) data.append(buffer, got);
    std::fclose(file);
    return data;
}

void put(std::string& bytes, size_t at, uint32_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The first bytes of libraries of other kinds, whole as far as their headers go.
std::string elfHeader(int elfClass) {
    std::string bytes(64, '\0');
    bytes.replace(0, 4, "\x7F" "ELF");
    bytes[4] = static_cast<char>(elfClass);
    bytes[5] = 1;
    put(bytes, 16, 3, 2);                          // shared object
    put(bytes, 18, elfClass == 2 ? 62 : 3, 2);     // x86-64 or i386
    return bytes;
}

std::string peHeader(uint16_t machine, uint16_t magic) {
    std::string bytes(0x40 + 24 + 0xE0, '\0');
    bytes.replace(0, 2, "MZ");
    put(bytes, 0x3C, 0x40, 4);
    bytes.replace(0x40, 4, std::string("PE\0\0", 4));
    put(bytes, 0x44, machine, 2);
    put(bytes, 0x54, 0xE0, 2);    // optional header size
    put(bytes, 0x56, 0x2102, 2);  // a DLL
    put(bytes, 0x58, magic, 2);
    return bytes;
}

#if PLUGHOST_HAVE_SNDFILE
// A mono 32-bit float WAV whose header promises dataBytes of samples and
// whose file holds heldBytes of them, zeros, as a sparse file.
void bigWav(const std::string& path, uint32_t dataBytes, uint32_t heldBytes) {
    std::string header(44, '\0');
    header.replace(0, 4, "RIFF");
    put(header, 4, 36 + dataBytes, 4);
    header.replace(8, 8, "WAVEfmt ");
    put(header, 16, 16, 4);
    put(header, 20, 3, 2);  // IEEE float
    put(header, 22, 1, 2);
    put(header, 24, 48000, 4);
    put(header, 28, 48000 * 4, 4);
    put(header, 32, 4, 2);
    put(header, 34, 32, 2);
    header.replace(36, 4, "data");
    put(header, 40, dataBytes, 4);
    writeBytes(path, header);
    fs::resize_file(pathFromUtf8(path), header.size() + uint64_t{heldBytes});
}
#endif

#if !defined(_WIN32)
bool isDevice(const std::string& path) {
    std::error_code error;
    return fs::status(pathFromUtf8(path), error).type() == fs::file_type::character;
}
#endif

struct Row {
    const char* name;
    std::vector<std::string> args;  // {tmp}/, {dist}/, {fix}/ and {kestrine} are filled in
    int exitCode;
    const char* fragment;  // in stderr (or, with exit 0, in stdout); "" for none
    bool linuxOnly = false;
    std::function<void(Scratch&)> prepare = {};
    std::function<void(Scratch&, const Outcome&)> after = {};
};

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

void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
        if (row.linuxOnly && !kLinux) continue;
        const std::string rowName = row.name;
        CAPTURE(rowName);
        Scratch scratch;
        if (row.prepare) row.prepare(scratch);
        std::vector<std::string> args;
        for (const std::string& arg : row.args) args.push_back(fill(arg, scratch));
        const Outcome outcome = runTool(kPlughost, args);
        CAPTURE(outcome.err);
        CHECK(outcome.exitCode == row.exitCode);
        const std::string& said = row.exitCode == 0 ? outcome.out : outcome.err;
        CHECK_MESSAGE(said.find(row.fragment) != std::string::npos, "wanted: " << std::string(row.fragment));
        if (row.exitCode != 0) {
            // One line, naming the problem.
            CHECK(outcome.err.rfind("plughost", 0) == 0);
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

const std::vector<std::string> kRun = {"run", "{kestrine}", "--frames", "2000"};

std::vector<std::string> runWith(std::vector<std::string> extra) {
    std::vector<std::string> args = kRun;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

}  // namespace

TEST_CASE("command-line conventions") {
    runRows({
        {"--version", {"--version"}, 0, ""},
        {"help", {"help"}, 0, "commands: info, run, demo, guide, validate, patch, help"},
        {"help run", {"help", "run"}, 0, "--frames"},
        {"help for an unknown command", {"help", "frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"an unknown command is named", {"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {"no command", {}, 2, "a command is required"},
        {"an unknown option points to the command's help", runWith({"--frobnicate"}), 2, "see plughost run --help"},
        {"validate needs a library", {"validate"}, 2, "validate needs a library"},
        {"validate --list", {"validate", "--list"}, 0, "processing.splits"},
        {"info takes several libraries", {"info", "{kestrine}", "{fix}/healthy.sem"}, 0, "Validator fixture"},
    });
    const Outcome version = runTool(kPlughost, {"--version"});
    CHECK(version.out == std::string("plughost 1.0.0 (") + kTarget + ")\n");
#if !defined(_WIN32)
    // The variable that stands in for validate's --timeout holds to the same rule.
    const Outcome badVariable =
        runTool("/bin/sh", {"-c", "PLUGHOST_CHECK_TIMEOUT=nan exec \"$0\" validate \"$1\"", kPlughost, kKestrineN});
    CHECK(badVariable.exitCode == 2);
    CHECK(badVariable.err == "plughost: PLUGHOST_CHECK_TIMEOUT must be a finite number of seconds above 0 (got 'nan')\n");
    CHECK(badVariable.out.empty());
#endif
}

TEST_CASE("libraries are checked before they are loaded") {
    const auto truncatedCopy = [](size_t bytes) {
        return [bytes](Scratch& scratch) { writeBytes(scratch.at("cut.sem"), readBytes(kKestrineN).substr(0, bytes)); };
    };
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
    if (geteuid() != 0) {
        runRows({{"not readable is no 'not found'", {"info", "{tmp}/locked.sem"}, 4, "cannot be read: Permission denied",
                  true, [](Scratch& s) {
                      writeBytes(s.at("locked.sem"), readBytes(kKestrineN));
                      chmod(s.at("locked.sem").c_str(), 0);
                  }}});
    }
#endif
}

TEST_CASE("module code that crashes or hangs costs one line and its own exit code") {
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
    });
    // demo reports the broken library and goes on with the rest.
    Scratch scratch;
    const Outcome demo = runTool(kPlughost, {"demo", kFixtures + "/crash_in_process.sem", kFixtures + "/healthy.sem",
                                             "--out", native(scratch.at("out"))});
    CHECK(demo.exitCode == 11);
    CHECK(demo.err.find("crash_in_process.sem: the module crashed in process") != std::string::npos);
    CHECK(fs::exists(scratch.path / "out" / "healthy.svg"));
    CHECK(fs::exists(scratch.path / "out" / "healthy.wav"));
    CHECK(!fs::exists(scratch.path / "out" / "crash_in_process.csv"));
}

TEST_CASE("run refuses nonsense as usage errors naming the problem") {
    runRows({
        {"an output pin as input", runWith({"-i", "OUT=0.5"}), 2, "OUT is an output pin"},
        {"the same pin twice", runWith({"-i", "upSET=0.1", "-i", "upSET=0.2"}), 2, "pin upSET is given twice"},
        {"an empty output path", runWith({"--csv", ""}), 2, "--csv needs a file name"},
        {"an infinite rate", runWith({"--rate", "inf"}), 2, "--rate must be a finite number of Hz above 0"},
        {"a rate of 0", runWith({"--rate", "0"}), 2, "--rate must be"},
        {"no frames", {"run", "{kestrine}", "--frames", "0"}, 2, "--frames must be between 1 and 2147483647"},
        {"2^31 frames", {"run", "{kestrine}", "--frames", "2147483648"}, 2, "--frames must be between 1 and 2147483647"},
        {"ten billion frames", {"run", "{kestrine}", "--frames", "10000000000"}, 2, "--frames must be between"},
        {"a block longer than the run", runWith({"--block", "4096"}), 2, "--block 4096 is longer than the run (2000 frames)"},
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
        {"a CSV row without end", runWith({"-i", "upSET={tmp}/long.csv#0"}), 9, "row 1 of", false,
         [](Scratch& s) { writeBytes(s.at("long.csv"), std::string((1 << 20) + 1, '1')); }},
    });
#if !defined(_WIN32)
    // A pipe cannot be read twice (checked whole, then played) and may never end.
    runRows({{"a CSV input that is a FIFO", runWith({"-i", "upSET={tmp}/pipe.csv#0"}), 9, "is not a regular file", true,
              [](Scratch& s) { REQUIRE(mkfifo(s.at("pipe.csv").c_str(), 0600) == 0); }}});
#endif
}

TEST_CASE("outputs never damage anything") {
    const auto copyLibrary = [](Scratch& s) { writeBytes(s.at("lib.sem"), readBytes(kKestrineN)); };
    const auto keepsLibrary = [](Scratch& s, const Outcome&) {
        CHECK(readBytes(s.at("lib.sem")) == readBytes(kKestrineN));
        CHECK(s.entries() == std::vector<std::string>{"lib.sem"});
    };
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
             fs::permissions(s.path / "ro.csv", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         },
         [](Scratch& s, const Outcome&) { CHECK(readBytes(s.at("ro.csv")) == "keep"); }},
        {"an existing file is replaced whole", runWith({"--csv", "{tmp}/old.csv"}), 0, "", false,
         [](Scratch& s) { writeBytes(s.at("old.csv"), "old"); },
         [](Scratch& s, const Outcome&) {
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
             CHECK(std::count(o.out.begin(), o.out.end(), '\n') == 2001);
             CHECK(o.err.find("2000 frames") != std::string::npos);  // the summary moved to stderr
         }},
    });
#if !defined(_WIN32)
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
    if (geteuid() == 0) {
        // A character device like /dev/null, made here: written in place, never replaced.
        struct stat null {};
        REQUIRE(stat("/dev/null", &null) == 0);
        runRows({{"a character device", runWith({"--csv", "{tmp}/null", "-o", "{tmp}/null2"}), 0, "", true,
                  [&](Scratch& s) {
                      REQUIRE(mknod(s.at("null").c_str(), S_IFCHR | 0666, null.st_rdev) == 0);
                      REQUIRE(mknod(s.at("null2").c_str(), S_IFCHR | 0666, null.st_rdev) == 0);
                  },
                  [](Scratch& s, const Outcome&) {
                      CHECK(isDevice(s.at("null")));
                      CHECK(isDevice(s.at("null2")));
                      CHECK(s.entries() == std::vector<std::string>{"null", "null2"});
                  }}});
    }
    // A FIFO with a reader: streamed in, still a FIFO afterwards.
    Scratch scratch;
    const std::string fifo = scratch.at("pipe");
    REQUIRE(mkfifo(fifo.c_str(), 0600) == 0);
    std::string received;
    std::thread reader([&] {
        const int fd = open(fifo.c_str(), O_RDONLY);
        char buffer[65536];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<size_t>(got));
        close(fd);
    });
    const Outcome piped = runTool(kPlughost, {"run", kKestrineN, "--frames", "2000", "--csv", fifo});
    // Should the tool never have opened the FIFO, this lets the reader go.
    const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (unblock >= 0) close(unblock);
    reader.join();
    CHECK(piped.exitCode == 0);
    CHECK(received.rfind("upSET,", 0) == 0);
    CHECK(std::count(received.begin(), received.end(), '\n') == 2001);
    CHECK(fs::is_fifo(fifo));
    CHECK(scratch.entries() == std::vector<std::string>{"pipe"});

    // Standard output that is full, closed or left by its reader is an error
    // in one line, not a success. The reader leaves after 10 bytes of a CSV
    // far larger than a pipe holds, so the write that fails always comes.
    struct Closed {
        std::string command, redirect, said;
    };
    const Closed closedRows[] = {
        {"info \"$1\"", ">/dev/full", "plughost: cannot write standard output: No space left on device\n"},
        {"info \"$1\"", ">&-", "plughost: cannot write standard output: Bad file descriptor\n"},
        {"run \"$1\" --frames 100000 --csv -", ">/dev/full", "plughost: cannot write '-': No space left on device\n"},
        {"run \"$1\" --frames 100000 --csv -", ">&-", "plughost: cannot write '-': Bad file descriptor\n"},
        {"run \"$1\" --frames 100000 --csv -", "| head -c 10 >/dev/null", "plughost: cannot write '-': Broken pipe\n"},
    };
    for (const Closed& row : closedRows) {
        CAPTURE(row.command);
        CAPTURE(row.redirect);
        const std::string line = "cd \"$2\"; { \"$0\" " + row.command + "; echo $? >status; } " +
                                 row.redirect + "; exit $(cat status)";
        const Outcome outcome = runTool("/bin/sh", {"-c", line, kPlughost, kKestrineN, utf8FromPath(scratch.path)});
        CHECK(outcome.exitCode == 10);
        CHECK(outcome.err == row.said);
    }
#endif
}

#if PLUGHOST_HAVE_SNDFILE
TEST_CASE("audio file inputs") {
    Scratch scratch;
    const std::string wav = scratch.at("in.wav");
    REQUIRE(runTool(kPlughost, {"run", kKestrineN, "--frames", "3000", "--rate", "44100", "-i", "upSET=pulse:period=100,width=5",
                                "-o", wav})
                .exitCode == 0);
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
    const std::string folder = scratch.at("ünï 名");
    fs::create_directories(pathFromUtf8(folder));
    const std::string library = folder + "/ünï 名.sem";
    writeBytes(library, readBytes(kKestrineN));
    const Outcome info = runTool(kPlughost, {"info", native(library)});
    CHECK(info.exitCode == 0);
    CHECK(info.out.find("ünï 名.sem") != std::string::npos);
    const Outcome run = runTool(kPlughost, {"run", native(library), "--frames", "1000", "--csv", native(folder + "/出力 a.csv"),
                                            "--plot", native(folder + "/出力 a.svg"), "-o", native(folder + "/出力 a.wav")});
    CHECK(run.exitCode == 0);
    for (const char* name : {"出力 a.csv", "出力 a.svg", "出力 a.wav"}) CHECK(fs::exists(pathFromUtf8(folder + "/" + name)));
    const Outcome missing = runTool(kPlughost, {"info", native(folder + "/ない.sem")});
    CHECK(missing.exitCode == 3);
    CHECK(missing.err.find("ない.sem") != std::string::npos);
    Scratch demoOut;
    const Outcome demo = runTool(kPlughost, {"demo", native(folder), "--out", native(demoOut.at("図 out"))});
    CHECK(demo.exitCode == 0);
    CHECK(fs::exists(pathFromUtf8(demoOut.at("図 out/ünï 名.wav"))));
}

TEST_CASE("demo finds the modules beside its own program") {
    Scratch scratch;
    const Outcome demo = runTool(kPlughost, {"demo", "--out", native(scratch.at("out"))});
    CHECK(demo.exitCode == 0);
    for (const char* name : {"KestrineN", "pSKestrineN", "Kestrine", "Ombrel Latch", "Ombrel_Latch2"})
        for (const char* extension : {".svg", ".csv", ".wav"}) {
            CAPTURE(name);
            CHECK(fs::exists(scratch.path / "out" / (std::string(name) + extension)));
        }
    // Set and reset cross on the same sample: the two priorities differ.
    CHECK(readBytes(scratch.at("out/KestrineN.csv")) != readBytes(scratch.at("out/pSKestrineN.csv")));
}
