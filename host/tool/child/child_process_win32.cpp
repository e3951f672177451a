// Child processes on win32: CreateProcess with pipes for stdout and stderr.
#include "child/child_process.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
    Collector collector{options.onLine, {}, outcome.errorOutput};
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE lineRead = nullptr, lineWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&lineRead, &lineWrite, &inherit, 1 << 16) || !CreatePipe(&errRead, &errWrite, &inherit, 1 << 16)) {
        outcome.startError = "cannot make a pipe";
        return outcome;
    }
    SetHandleInformation(lineRead, HANDLE_FLAG_INHERIT, 0);
    if (errRead) SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    std::vector<HANDLE> shared;
    if (options.shareOutput) {
        args.push_back("--report=" + std::to_string(reinterpret_cast<uintptr_t>(lineWrite)));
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
    PROCESS_INFORMATION process;
    const BOOL created = CreateProcessW(wideFromUtf8(program).c_str(), &line[0], nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    CloseHandle(lineWrite);
    if (errWrite) CloseHandle(errWrite);
    for (HANDLE handle : shared)
        if (handle) CloseHandle(handle);
    if (!created) {
        outcome.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
        CloseHandle(lineRead);
        if (errRead) CloseHandle(errRead);
        return outcome;
    }
    outcome.started = true;
    auto drain = [&](HANDLE pipe, bool isLines) {
        bool any = false;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return any;
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) return any;
            any = true;
            if (isLines) collector.out(buffer, got);
            else collector.err(buffer, got);
        }
    };
    auto lastLine = Clock::now();
    std::optional<double> limit = options.silenceLimit ? options.silenceLimit() : std::nullopt;
    for (;;) {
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
            TerminateProcess(process.hProcess, 0xDEAD);
            WaitForSingleObject(process.hProcess, INFINITE);
            outcome.timedOut = true;
            break;
        }
    }
    collector.flush();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    CloseHandle(lineRead);
    if (errRead) CloseHandle(errRead);
    if (!outcome.timedOut) {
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
}

void openReportChannel(const std::string& id) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(id.c_str(), &end, 10);
    if (end && *end == '\0' && value != 0) reportHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

bool hasReportChannel() { return reportHandle != nullptr; }

void report(const std::string& line) {
    if (!reportHandle) return;
    const std::string text = line + "\n";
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
