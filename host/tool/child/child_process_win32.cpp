// Child processes on win32: CreateProcess with pipes for stdout and stderr,
// each child in a job object that ends with it.
#define _CRT_RAND_S  // rand_s, for the report channel's secret
#include "child/child_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "child/output_collector.h"
#include "plughost/paths.h"

namespace plughost::child {
namespace {

using Clock = std::chrono::steady_clock;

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

std::string quoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') quoted.append(backslashes * 2 + 1, '\\');
        else quoted.append(backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::atomic<int> interrupted{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    int none = 0;
    interrupted.compare_exchange_strong(none, event == CTRL_CLOSE_EVENT ? 1 : 2);  // as SIGHUP, SIGINT
    return TRUE;
}

// A fresh secret for one child's report channel.
std::string newSecret() {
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

LONG WINAPI endOnException(EXCEPTION_POINTERS* info) {
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

std::string selfPath(const std::string& argv0) {
    wchar_t path[32768];
    const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return length > 0 && length < 32768 ? utf8FromWide(std::wstring(path, length)) : argv0;
}

void stopChildrenOnInterrupt() { SetConsoleCtrlHandler(&onConsoleEvent, TRUE); }

int interruptSignal() { return interrupted.load(); }

std::string signalText(int signal) {
    switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT";
    case 15: return "SIGTERM";
    default: return "signal " + std::to_string(signal);
    }
}

void prepareChildProcess() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endOnException);
}

namespace {

// A handle of ours the child may inherit as one of its standard handles.
HANDLE inheritable(DWORD which) {
    HANDLE handle = GetStdHandle(which), copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

}  // namespace

ChildOutcome runChild(const std::string& program, std::vector<std::string> args, const ChildOptions& options) {
    ChildOutcome outcome;
    if (interrupted) {
        outcome.interruptedBy = interrupted;
        return outcome;
    }
    const std::string secret = options.shareOutput ? newSecret() : std::string();
    Collector collector{options.onLine, secret, {}, outcome.errorOutput};
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE lineRead = nullptr, lineWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    HANDLE helloRead = nullptr, helloWrite = nullptr;  // carries the secret to the child
    if (!CreatePipe(&lineRead, &lineWrite, &inherit, 1 << 16) || !CreatePipe(&errRead, &errWrite, &inherit, 1 << 16) ||
        !CreatePipe(&helloRead, &helloWrite, &inherit, 1 << 12)) {
        outcome.startError = "cannot make a pipe";
        return outcome;
    }
    SetHandleInformation(lineRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(helloWrite, HANDLE_FLAG_INHERIT, 0);
    if (options.shareOutput) {
        const std::string hello = secret + "\n";
        DWORD wrote = 0;
        WriteFile(helloWrite, hello.data(), static_cast<DWORD>(hello.size()), &wrote, nullptr);
    }
    CloseHandle(helloWrite);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    std::vector<HANDLE> shared;
    if (options.shareOutput) {
        args.push_back("--report=" + std::to_string(reinterpret_cast<uintptr_t>(lineWrite)) + ":" +
                       std::to_string(reinterpret_cast<uintptr_t>(helloRead)));
        for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE}) shared.push_back(inheritable(which));
        startup.hStdInput = shared[0];
        startup.hStdOutput = shared[1];
    } else {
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
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    PROCESS_INFORMATION process;
    const BOOL created = CreateProcessW(wideFromUtf8(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup, &process);
    if (created) {
        if (job) AssignProcessToJobObject(job, process.hProcess);
        ResumeThread(process.hThread);
    }
    const auto stopAll = [&] {
        if (job) TerminateJobObject(job, 0xDEAD);
        TerminateProcess(process.hProcess, 0xDEAD);
        WaitForSingleObject(process.hProcess, INFINITE);
    };
    CloseHandle(lineWrite);
    CloseHandle(helloRead);
    if (errWrite) CloseHandle(errWrite);
    for (HANDLE handle : shared)
        if (handle) CloseHandle(handle);
    if (!created) {
        outcome.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
        if (job) CloseHandle(job);
        CloseHandle(lineRead);
        if (errRead) CloseHandle(errRead);
        return outcome;
    }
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
        const bool exited = WaitForSingleObject(process.hProcess, 2) == WAIT_OBJECT_0;
        if (drain(lineRead, true)) {
            lastLine = Clock::now();
            if (options.silenceLimit) limit = options.silenceLimit();
        }
        if (errRead) drain(errRead, false);
        if (exited) {
            drain(lineRead, true);
            if (errRead) drain(errRead, false);
            break;
        }
        if (limit && std::chrono::duration<double>(Clock::now() - lastLine).count() > *limit) {
            stopAll();
            outcome.timedOut = true;
            break;
        }
    }
    if (job) CloseHandle(job);  // whatever the child started goes with it
    collector.flush();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(lineRead);
    if (errRead) CloseHandle(errRead);
    if (!outcome.timedOut && !outcome.interruptedBy) {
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

HANDLE reportHandle = nullptr;
std::string reportSecret;

HANDLE handleFrom(const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (!end || *end != '\0' || value == 0) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

void openReportChannel(const std::string& id) {
    const size_t colon = id.find(':');
    if (colon == std::string::npos) return;
    HANDLE hello = handleFrom(id.substr(colon + 1));
    HANDLE channel = handleFrom(id.substr(0, colon));
    if (!hello || !channel) return;
    std::string secret;
    char c = 0;
    DWORD got = 0;
    while (ReadFile(hello, &c, 1, &got, nullptr) && got == 1 && c != '\n') secret += c;
    CloseHandle(hello);
    if (secret.empty()) return;
    reportSecret = secret;
    reportHandle = channel;
    SetHandleInformation(reportHandle, HANDLE_FLAG_INHERIT, 0);
}

bool hasReportChannel() { return reportHandle != nullptr; }

namespace {

// The tool's standard output and nothing, set aside at the first quiet.
struct AsideOutput {
    int tool;
    HANDLE toolHandle;
    int nothing;
};

const AsideOutput& asideOutput() {
    static const AsideOutput aside{_dup(1), GetStdHandle(STD_OUTPUT_HANDLE), _open("NUL", _O_WRONLY | _O_BINARY)};
    return aside;
}

}  // namespace

void quietOutput(bool quiet) {
    std::fflush(stdout);
    const AsideOutput& aside = asideOutput();
    if (quiet) {
        if (aside.nothing < 0) return;
        _dup2(aside.nothing, 1);
        SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(aside.nothing)));
    } else {
        if (aside.tool >= 0) _dup2(aside.tool, 1);
        SetStdHandle(STD_OUTPUT_HANDLE, aside.toolHandle);
    }
}

std::FILE* toolOutput() {
    if (!reportHandle) return stdout;
    static std::FILE* const stream = [] {
        const int tool = asideOutput().tool;
        const int copy = tool >= 0 ? _dup(tool) : -1;
        std::FILE* opened = copy >= 0 ? _fdopen(copy, "wb") : nullptr;
        if (!opened && copy >= 0) _close(copy);
        return opened ? opened : stdout;
    }();
    return stream;
}

void dropOutput() {
    std::fflush(stdout);
    const int nothing = _open("NUL", _O_WRONLY | _O_BINARY);
    if (nothing < 0) return;
    _dup2(nothing, 1);
    _close(nothing);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}

void report(const std::string& line) {
    if (!reportHandle) return;
    const std::string text = reportSecret + line + "\n";
    DWORD wrote = 0;
    WriteFile(reportHandle, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

namespace {

const char* volatile watchedCaller = nullptr;
volatile LONG watchProgress = 0;
volatile LONG watching = 0;
HANDLE watchThread = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER filterBefore = nullptr;

void nameCaller() {
    const char* who = watchedCaller;
    if (who) report(std::string("name ") + who);
}

DWORD WINAPI heartbeat(void*) {
    LONG seen = watchProgress;
    bool named = false;
    while (watching) {
        Sleep(100);
        const LONG progress = watchProgress;
        if (!watchedCaller || progress != seen) {
            seen = progress;
            named = false;
            report("beat");
        } else if (!named) {
            named = true;
            nameCaller();
        }
    }
    return 0;
}

// Names the call, then ends the process as the filter before it would.
LONG WINAPI onCrash(EXCEPTION_POINTERS* exception) {
    nameCaller();
    return filterBefore ? filterBefore(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void startWatch() {
    if (!reportHandle) return;
    watching = 1;
    filterBefore = SetUnhandledExceptionFilter(&onCrash);
    watchThread = CreateThread(nullptr, 0, &heartbeat, nullptr, 0, nullptr);
}

void stopWatch() {
    if (!watchThread) return;
    watching = 0;
    WaitForSingleObject(watchThread, INFINITE);
    CloseHandle(watchThread);
    watchThread = nullptr;
    SetUnhandledExceptionFilter(filterBefore);
    watchedCaller = nullptr;
}

void watchCalling(const char* who) {
    watchedCaller = who;
    InterlockedIncrement(&watchProgress);
}

}  // namespace plughost::child
