// Child processes on win32: CreateProcess with pipes for stdout and stderr.
#include "child/child_process.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "child/output_collector.h"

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
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return length > 0 && length < sizeof path ? std::string(path, length) : argv0;
}

void prepareChildProcess() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&endOnException);
}

ChildOutcome runChild(const std::string& program, const std::vector<std::string>& args, double silenceSeconds,
                      const std::function<void(const std::string& line)>& onLine) {
    ChildOutcome outcome;
    Collector collector{onLine, {}, outcome.errorOutput};
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead, outWrite, errRead, errWrite;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        outcome.startError = "cannot make a pipe";
        return outcome;
    }
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine = quoteArgument(program);
    for (const std::string& arg : args) commandLine += " " + quoteArgument(arg);
    STARTUPINFOA startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION process;
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL created = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (!created) {
        outcome.startError = "CreateProcess failed with error " + std::to_string(GetLastError());
        CloseHandle(outRead);
        CloseHandle(errRead);
        return outcome;
    }
    outcome.started = true;
    auto drain = [&](HANDLE pipe, bool isOut) {
        bool any = false;
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return any;
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) return any;
            any = true;
            if (isOut) collector.out(buffer, got);
            else collector.err(buffer, got);
        }
    };
    auto lastOutput = Clock::now();
    for (;;) {
        const bool exited = WaitForSingleObject(process.hProcess, 2) == WAIT_OBJECT_0;
        const size_t before = collector.partial.size();
        if (drain(outRead, true) || collector.partial.size() != before) lastOutput = Clock::now();
        drain(errRead, false);
        if (exited) {
            drain(outRead, true);
            drain(errRead, false);
            break;
        }
        if (std::chrono::duration<double>(Clock::now() - lastOutput).count() > silenceSeconds) {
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
    CloseHandle(outRead);
    CloseHandle(errRead);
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

}  // namespace plughost::child
