// Child processes on win32: CreateProcess with pipes for stdout and stderr,
// each child in a job object that ends with it.
#include "child/child_process.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "child/channel_frame.h"
#include "child/output_collector.h"
#include "child/watch_rule.h"
#include "plughost/paths.h"
#include "tool_error.h"

namespace plughost::child {
namespace {

using Clock = std::chrono::steady_clock;

// Maps the code a child ended with to a name for crashText. The code is whatever endOnException
// passed to TerminateProcess, so an unhandled exception in the child arrives here as its exit
// code. Any code not listed gets "exception".
const char* exceptionName(DWORD code) {
    switch (code) {
    case 0xC0000005: return "access violation";
    case 0xC0000094: return "integer divide by zero";
    case 0xC0000095: return "integer overflow";
    case 0xC00000FD: return "stack overflow";
    case 0xC000001D: return "illegal instruction";
    case 0xC0000096: return "privileged instruction";
    case 0xC000008C: return "array bounds exceeded";
    case 0xC0000409: return "stack buffer overrun";
    case 0xC0000374: return "heap corruption";
    case 0x80000003: return "breakpoint";
    case 0xC0000006: return "in-page error";
    default: return "exception";
    }
}

// Quotes one argument so the child's command-line parser splits it back unchanged. An argument
// with no space, tab or quote goes as it is. An empty one becomes "" so it still counts as an
// argument. Backslashes matter only before a quote, so they are counted and written out only when
// the next character is known.
std::string quoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // A run of n backslashes before a quote becomes 2n+1 backslashes and the quote. For
        // example a\"b becomes "a\\\"b".
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// Zero until the first console event; the compare-exchange keeps that first value. It uses 1 or 2,
// the numbering that signalText reads back.
std::atomic<int> interrupted{0};
std::function<void(int)> interruptCallback;  // set before any interrupt can matter to it

// Runs on a thread the system starts for the console event. FALSE passes other events on to the
// next handler. TRUE marks the event handled, so the process goes on, and runChild's loop sees
// interrupted and stops its child.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    int none = 0;
    // A later event keeps the stored value, so the callback may be given the value of an earlier
    // event.
    interrupted.compare_exchange_strong(none, event == CTRL_CLOSE_EVENT ? 1 : 2);  // as SIGHUP, SIGINT
    if (interruptCallback) interruptCallback(interrupted.load());
    return TRUE;
}

// A fresh secret for one child's report channel.
std::string newSecret() {
    // The secret is "@", then 32 lowercase hex digits from four rand_s words, then ":".
    std::string text = "@";
    for (int i = 0; i < 4; ++i) {
        unsigned int value = 0;
        rand_s(&value);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", value);
        text += hex;
    }
    return text + ":";
}

// Set once the report channel is open: a crash handler may not allocate.
std::string oomLine;
// Defined further down next to channelLock; the crash paths reach it through sayIfOutOfMemory.
bool writeChannel(std::string_view text);

// Whether this process has committed nearly all the memory its job lets it:
// a crash then is most likely an allocation that failed. Its private
// committed memory, summed over its address space (what the job limits;
// the process counters of Wine leave untouched pages out).
bool atMemoryLimit() {
    // Walks the address space one region at a time from address zero, until VirtualQuery fails
    // past the top. It adds up the private committed regions and compares the sum with
    // kModuleMemoryBytes, the per-process limit runChild gives a job.
    uint64_t committed = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) committed += region.RegionSize;
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        // Stops if the next address wraps around instead of moving forward.
        if (next <= at) break;
        at = next;
    }
    return committed + kMemoryLimitMargin >= kModuleMemoryBytes;
}

// oomLine stays empty until openReportChannel succeeds, so without a channel nothing is written.
void sayIfOutOfMemory() {
    if (!oomLine.empty() && atMemoryLimit()) writeChannel(oomLine);
}

// Flushes stdout so buffered output is not lost, and says whether memory ran out. Then it ends the
// process with the exception code as its exit code, which runChild turns into crashText.
LONG WINAPI endOnException(EXCEPTION_POINTERS* info) {
    std::fflush(stdout);
    sayIfOutOfMemory();
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort() (std::terminate, an allocation that failed in module code whose
// exception cannot leave it) ends the process with exit code 3 and no
// exception: whether memory ran out is said here, before it does.
void onAbort(int) { sayIfOutOfMemory(); }

}  // namespace

// 32768 wide characters is the longest path. A result that fills the buffer may be cut short, so
// argv0 is used instead.
std::string selfPath(const std::string& argv0) {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return length > 0 && length < 32768 ? utf8FromWide(std::wstring(path, length)) : argv0;
}

// Adds onConsoleEvent to the process's list of console handlers.
void stopChildrenOnInterrupt() { SetConsoleCtrlHandler(&onConsoleEvent, TRUE); }

int interruptSignal() { return interrupted.load(); }

// Replaces any earlier callback; onConsoleEvent calls it after storing the event.
void onInterrupt(std::function<void(int)> callback) { interruptCallback = std::move(callback); }

// Names the numbers onConsoleEvent stores (1 and 2), with 15 named as well; any other number is
// written out as a number.
std::string signalText(int signal) {
    switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 15: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
    }
}

// Prepares a process that will run module code. The error modes stop system dialogs that would
// leave a windowless child waiting for a click. Unhandled exceptions end the process through
// endOnException, and abort() reports memory first.
void prepareChildProcess() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endOnException);
    std::signal(SIGABRT, &onAbort);
}

namespace {

// An inheritable NUL handle, or nullptr on failure. runChild leaves a nullptr out of the inherited
// list.
HANDLE openNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE handle = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Starts the child with only `handles` inherited where the system can say
// so; a system that cannot takes the inheritable handles as they are.
BOOL createWithHandles(const std::string& program, std::wstring& line, const std::wstring& folder, STARTUPINFOW& startup,
                       std::vector<HANDLE> handles, PROCESS_INFORMATION& process) {
    // The child starts suspended so runChild can put it in the job before it runs any code, and so
    // before it can start anything outside the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED;
    const wchar_t* current = folder.empty() ? nullptr : folder.c_str();
    SIZE_T size = 0;
    // The first call only reports the size the list needs; a size of zero skips to the plain
    // CreateProcessW.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (size && InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        // The handle list limits inheritance to exactly these handles, and each must already be
        // inheritable.
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(), handles.size() * sizeof(HANDLE),
                                      nullptr, nullptr)) {
            STARTUPINFOEXW extended;
            std::memset(&extended, 0, sizeof extended);
            extended.StartupInfo = startup;
            extended.StartupInfo.cb = sizeof extended;
            extended.lpAttributeList = list;
            const BOOL created = CreateProcessW(wideFromUtf8(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                                flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, current,
                                                &extended.StartupInfo, &process);
            DeleteProcThreadAttributeList(list);
            if (created) return TRUE;
        } else {
            DeleteProcThreadAttributeList(list);
        }
    }
    // The fallback inherits every inheritable handle of this process. That is why runChild marks
    // its own pipe ends non-inheritable. The command line is passed as a writable buffer because
    // CreateProcessW may change it.
    return CreateProcessW(wideFromUtf8(program).c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, current, &startup,
                          &process);
}

// The call watch's words, in memory shared with the child: a mapping of the
// paging file whose handle the child inherits. None when the system refuses
// one; the child then keeps the words to itself.
constexpr DWORD kWatchBytes = 8192;
static_assert(kWatchWords * sizeof(uint32_t) <= kWatchBytes);
// The shared words live until runChild returns. The child maps its own view through the handle
// number given in --report. When words is null, watched is false and no handle is passed.
struct WatchMapping {
    HANDLE handle = nullptr;
    volatile uint32_t* words = nullptr;
    WatchMapping() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // INVALID_HANDLE_VALUE asks for memory backed by the paging file instead of a named file.
        handle = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, kWatchBytes, nullptr);
        if (!handle) return;
        words = static_cast<volatile uint32_t*>(MapViewOfFile(handle, FILE_MAP_ALL_ACCESS, 0, 0, kWatchBytes));
        if (!words) {
            CloseHandle(handle);
            handle = nullptr;
        }
    }
    ~WatchMapping() {
        if (words) UnmapViewOfFile(const_cast<uint32_t*>(words));
        if (handle) CloseHandle(handle);
    }
    WatchMapping(const WatchMapping&) = delete;
    WatchMapping& operator=(const WatchMapping&) = delete;
};

// Writes in parts of at most 64 KiB so each length fits a DWORD. A write of zero bytes counts as
// failure, so the loop cannot spin.
bool writeAllTo(HANDLE handle, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        DWORD wrote = 0;
        const DWORD part = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 16));
        if (!WriteFile(handle, text.data() + done, part, &wrote, nullptr) || wrote == 0) return false;
        done += wrote;
    }
    return true;
}

}  // namespace

// Each pass checks for an interrupt or a stop request, waits up to 2 ms on the process, drains
// both pipes, then checks the silence limit. Only a child that ended by itself is classed as a
// crash or an exit code.
ChildOutcome runChild(const std::string& program, std::vector<std::string> args, const ChildOptions& options) {
    ChildOutcome outcome;
    if (interrupted) {
        outcome.interruptedBy = interrupted;
        return outcome;
    }
    const bool channel = options.reportChannel;
    const std::string secret = channel ? newSecret() : std::string();
    Collector collector(options.onLine, options.onData, secret, outcome.errorOutput, outcome.tampered);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE lineRead = nullptr, lineWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    HANDLE helloRead = nullptr, helloWrite = nullptr;  // carries the secret (and a handed text) to the child
    // The pipes are made inheritable, then the three lines below take inheritance off the ends
    // this process keeps. If the child held helloWrite, its read of the hello would never see the
    // end.
    if (!CreatePipe(&lineRead, &lineWrite, &inherit, 1 << 16) || !CreatePipe(&errRead, &errWrite, &inherit, 1 << 16) ||
        !CreatePipe(&helloRead, &helloWrite, &inherit, 1 << 12)) {
        outcome.startError = "cannot make a pipe";
        return outcome;
    }
    SetHandleInformation(lineRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(helloWrite, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // Handles this process made only for the child; closed once the child has its copies.
    std::vector<HANDLE> owned;  // closed once the child has its copies
    std::optional<WatchMapping> watch;
    if (channel) watch.emplace();
    const bool watched = watch && watch->words;
    // Inherited handles keep their values in the child, so their numbers go on the command line as
    // CHANNEL:HELLO[:WATCH], the order openReportChannel parses.
    if (channel) {
        // Nothing of ours but the channel: module code in the child may write
        // to every handle it finds, and none of them may reach the user.
        args.push_back("--report=" + std::to_string(reinterpret_cast<uintptr_t>(lineWrite)) + ":" +
                       std::to_string(reinterpret_cast<uintptr_t>(helloRead)) +
                       (watched ? ":" + std::to_string(reinterpret_cast<uintptr_t>(watch->handle)) : ""));
        startup.hStdInput = openNul(GENERIC_READ);
        startup.hStdOutput = openNul(GENERIC_WRITE);
        owned = {startup.hStdInput, startup.hStdOutput};
    } else {
        // Without a channel the child shares this process's stdin, and its stdout is the lines
        // pipe.
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = lineWrite;
    }
    startup.hStdError = errWrite;
    std::string commandLine = quoteArgument(program);
    for (const std::string& arg : args) commandLine += " " + quoteArgument(arg);
    std::wstring line = wideFromUtf8(commandLine);
    // The child and whatever it starts end together when the job's handle closes.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        std::memset(&limits, 0, sizeof limits);
        // Closing this process's job handle ends every process still in the job.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (channel) {  // module code's own memory limit
            // The same number atMemoryLimit compares against in the child.
            limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
            limits.ProcessMemoryLimit = static_cast<SIZE_T>(kModuleMemoryBytes);
        }
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    PROCESS_INFORMATION process;
    // Each handle appears once: the standard handles are added only if not already listed.
    std::vector<HANDLE> inherited = {lineWrite, helloRead, errWrite};
    if (watched) inherited.push_back(watch->handle);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput})
        if (handle && handle != INVALID_HANDLE_VALUE && std::find(inherited.begin(), inherited.end(), handle) == inherited.end())
            inherited.push_back(handle);
    const BOOL created = createWithHandles(program, line, wideFromUtf8(options.workingFolder), startup, inherited, process);
    if (created) {
        if (job) AssignProcessToJobObject(job, process.hProcess);
        ResumeThread(process.hThread);
    }
    // Ends the job and the child, then waits, so the exit code read after the loop is final and
    // not the still-running value.
    const auto stopAll = [&] {
        if (job) TerminateJobObject(job, 0xDEAD);
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, INFINITE);
    };
    // Closing our copies of the child's ends means a pipe reports its end once the child's side
    // closes.
    CloseHandle(lineWrite);
    CloseHandle(helloRead);
    if (errWrite) CloseHandle(errWrite);
    for (HANDLE handle : owned)
        if (handle) CloseHandle(handle);
    // Nothing started: every remaining handle is closed here, because the cleanup after the loop
    // is never reached.
    if (!created) {
        outcome.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
        if (job) CloseHandle(job);
        CloseHandle(helloWrite);
        CloseHandle(lineRead);
        if (errRead) CloseHandle(errRead);
        return outcome;
    }
    if (channel) {
        // The child reads this first, before any module code runs; a child
        // that died at once breaks the pipe, which ends the write.
        std::string hello = secret + "\n";
        // The hello is the secret line, then either a length line and that many bytes, or "-". For
        // example a handed "abc" goes as "3\nabc".
        hello += options.handedText ? std::to_string(options.handedText->size()) + "\n" + *options.handedText : "-\n";
        writeAllTo(helloWrite, hello);
    }
    // Closing the write end lets the child's reads reach end-of-file after the hello.
    CloseHandle(helloWrite);
    outcome.started = true;
    // Whether a line that counts came.
    auto drain = [&](HANDLE pipe, bool isLines) {
        bool any = false;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return any;
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) return any;
            if (isLines) any |= collector.out(buffer, got);
            else collector.err(buffer, got);
        }
    };
    auto lastLine = Clock::now();
    std::optional<double> limit = options.silenceLimit ? options.silenceLimit() : std::nullopt;
    for (;;) {
        if (interrupted) {
            outcome.interruptedBy = interrupted;
            stopAll();
            break;
        }
        if (options.stopRequested && options.stopRequested()) {
            outcome.cancelled = true;
            stopAll();
            break;
        }
        // The 2 ms wait paces the loop. Because exited is taken before the drains, everything the
        // child wrote before it ended is read in the same pass.
        const bool exited = WaitForSingleObject(process.hProcess, 2) == WAIT_OBJECT_0;
        if (drain(lineRead, true)) {
            lastLine = Clock::now();
            if (options.silenceLimit) limit = options.silenceLimit();
        }
        if (errRead) drain(errRead, false);
        // One more pass catches bytes that arrived during the first; the loop then ends even if
        // something the child started still holds a pipe.
        if (exited) {
            drain(lineRead, true);
            if (errRead) drain(errRead, false);
            break;
        }
        // The limit is checked after draining, so a line that came during the last wait counts
        // before a timeout.
        if (limit && std::chrono::duration<double>(Clock::now() - lastLine).count() > *limit) {
            stopAll();
            outcome.timedOut = true;
            break;
        }
    }
    if (job) CloseHandle(job);  // whatever the child started goes with it
    collector.flush();
    DWORD code = 0;
    // The code is the child's exit code, the exception code passed on by endOnException, or the
    // code stopAll ended it with.
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(lineRead);
    if (errRead) CloseHandle(errRead);
    // Read after the child has ended; the view stays mapped until watch goes out of scope on
    // return.
    if (watched) outcome.watchedCall = watchedCallOf(watch->words);
    if (!outcome.timedOut && !outcome.interruptedBy && !outcome.cancelled) {
        // Codes at or above 0xC0000000 and the listed breakpoint code count as crashes. For
        // example 0xC0000005 gives "exception 0xC0000005 (access violation)", while an abort's
        // exit code 3 stays an ordinary exit code.
        if (code >= 0xC0000000u || code == 0x80000003u) {
            outcome.crashed = true;
            char text[80];
            std::snprintf(text, sizeof text, "exception 0x%08lX (%s)", static_cast<unsigned long>(code),
                          exceptionName(code));
            outcome.crashText = text;
        } else {
            outcome.exitCode = static_cast<int>(code);
        }
    }
    return outcome;
}

namespace {

// Null until openReportChannel has finished; hasReportChannel and each write check it.
HANDLE reportHandle = nullptr;
// Put in front of every line the child reports.
std::string reportSecret;
// Text the parent handed over, given out once by takeHandedText.
std::optional<std::string> handed;
// The heartbeat thread reports too: one write at a time on the channel.
CRITICAL_SECTION channelLock;

// Decimal digits only; trailing text or zero gives nullptr. For example "124" gives handle 124.
HANDLE handleFrom(const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (!end || *end != '\0' || value == 0) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// Reads one byte at a time so nothing after the newline is consumed. End of file or an error
// returns what was read so far.
std::string readLineFrom(HANDLE handle) {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(handle, &c, 1, &got, nullptr) && got == 1 && c != '\n') line += c;
    return line;
}

// reportHandle is set only after channelLock is initialized, so this check also keeps an
// uninitialized lock from being entered. The lock keeps heartbeat lines from landing inside
// another thread's write.
bool writeChannel(std::string_view text) {
    if (!reportHandle) return false;
    EnterCriticalSection(&channelLock);
    bool written = true;
    for (size_t done = 0; done < text.size() && written;) {
        DWORD wrote = 0;
        written = WriteFile(reportHandle, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr) && wrote > 0;
        done += wrote;
    }
    LeaveCriticalSection(&channelLock);
    return written;
}

}  // namespace

// On any failure reportHandle stays null, so the child runs as one that cannot report.
void openReportChannel(const std::string& id) {
    // CHANNEL:HELLO[:WATCH]
    const size_t colon = id.find(':');
    if (colon == std::string::npos) return;
    const size_t second = id.find(':', colon + 1);
    // The hello handle ends at the second colon, or at the end of the text when there is no watch.
    HANDLE hello = handleFrom(id.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1));
    HANDLE channel = handleFrom(id.substr(0, colon));
    if (!hello || !channel) return;
    if (second != std::string::npos) {
        if (HANDLE mapping = handleFrom(id.substr(second + 1))) {
            void* words = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kWatchBytes);
            CloseHandle(mapping);  // the view stays; module code finds no handle of it
            if (words) watchedCalls = static_cast<volatile uint32_t*>(words);
        }
    }
    const std::string secret = readLineFrom(hello);
    const std::string length = readLineFrom(hello);
    if (length != "-") {
        // strtoull gives zero for an empty or non-numeric length, so nothing is read.
        std::string text(static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10)), '\0');
        size_t done = 0;
        DWORD got = 0;
        while (done < text.size() && ReadFile(hello, &text[done], static_cast<DWORD>(std::min<size_t>(text.size() - done, 1 << 16)), &got, nullptr) && got > 0)
            done += got;
        if (done < text.size()) {
            CloseHandle(hello);
            return;  // no channel: the child then fails as one that cannot report
        }
        handed = std::move(text);
    }
    CloseHandle(hello);
    // An empty secret, such as a hello pipe closed before any byte, leaves no channel.
    if (secret.empty()) return;
    InitializeCriticalSection(&channelLock);
    reportSecret = secret;
    oomLine = secret + "oom\n";
    reportHandle = channel;
    // Processes that module code starts do not inherit the channel.
    SetHandleInformation(reportHandle, HANDLE_FLAG_INHERIT, 0);
}

// After the move the optional would still hold a moved-from string; reset makes a second call
// return nullopt.
std::optional<std::string> takeHandedText() {
    std::optional<std::string> text = std::move(handed);
    handed.reset();
    return text;
}

bool hasReportChannel() { return reportHandle != nullptr; }

void report(const std::string& line) {
    if (reportHandle) writeChannel(reportSecret + line + "\n");
}

const std::string& channelSecret() { return reportSecret; }

// A frame is one writeChannel call under the lock, so a heartbeat line cannot split it. A closed
// channel throws.
void sendFrame(const std::string& frame) {
    if (!writeChannel(frame)) throw ToolError(ExitCode::OutputNotWritable, "the report channel to plughost is closed");
}

namespace {

// Set by watchFrames on any thread and read by the heartbeat thread.
volatile LONG watchedFrames = 0;
// The heartbeat loops while this is 1; stopWatch clears it and then waits for the thread.
volatile LONG watching = 0;
HANDLE watchThread = nullptr;
// The filter in place before startWatch. onCrash passes control to it, and stopWatch puts it back.
LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = nullptr;

// No beat while a call stays where it was: the parent's timeout runs.
DWORD WINAPI heartbeat(void*) {
    WatchRule rule;
    while (watching) {
        Sleep(100);
        if (rule.tick()) report("beat " + std::to_string(watchedFrames));
    }
    return 0;
}

// Tells the parent which thread's call crashed, then ends the process as
// the filter before it would.
LONG WINAPI onCrash(EXCEPTION_POINTERS* exception) {
    // Recorded before the earlier filter runs, because that filter may end the process.
    noteCrashOn(GetCurrentThreadId());
    return filterBefore ? filterBefore(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

// Beats come from their own thread here, so there are no signals for this thread to block.
void watchThisThread(WatchSlot& slot) { slot.thread = GetCurrentThreadId(); }

// watching is set before the thread starts, so its loop does not end at once.
void startWatch() {
    if (!reportHandle) return;
    watchThisThread(watchSlots[0]);
    watching = 1;
    filterBefore = SetUnhandledExceptionFilter(&onCrash);
    watchThread = CreateThread(nullptr, 0, &heartbeat, nullptr, 0, nullptr);
}

// Waits for the heartbeat to end before restoring the filter. It then resets the shared words so a
// later crash names no stale call.
void stopWatch() {
    if (!watchThread) return;
    watching = 0;
    WaitForSingleObject(watchThread, INFINITE);
    CloseHandle(watchThread);
    watchThread = nullptr;
    SetUnhandledExceptionFilter(filterBefore);
    for (size_t w = 0; w < kWatchWords; ++w) watchedCalls[w] = kNoCall;
}

// Capped to fit a LONG; 5000000000 frames becomes 2147483647.
void watchFrames(int64_t frames) { watchedFrames = static_cast<LONG>(std::min<int64_t>(frames, 0x7fffffff)); }

}  // namespace plughost::child
