// Child processes on linux32: posix_spawn with pipes for stdout and stderr.
#include "child/child_process.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child/output_collector.h"

extern char** environ;

namespace plughost::child {
namespace {

using Clock = std::chrono::steady_clock;

const char* signalName(int signal) {
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGKILL: return "SIGKILL";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
    }
}

}  // namespace

std::string selfPath(const std::string& argv0) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) return std::string(path, static_cast<size_t>(length));
    return argv0;
}

void prepareChildProcess() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

ChildOutcome runChild(const std::string& program, const std::vector<std::string>& args, double silenceSeconds,
                      const std::function<void(const std::string& line)>& onLine) {
    ChildOutcome outcome;
    Collector collector{onLine, {}, outcome.errorOutput};
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        outcome.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        return outcome;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        outcome.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(outPipe[0]);
        close(outPipe[1]);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        outcome.startError = "cannot start " + program + ": " + std::strerror(spawned);
        close(outPipe[0]);
        close(errPipe[0]);
        return outcome;
    }
    outcome.started = true;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    bool open[2] = {true, true};
    auto lastOutput = Clock::now();
    while (open[0] || open[1]) {
        const double silent = std::chrono::duration<double>(Clock::now() - lastOutput).count();
        if (silent > silenceSeconds) {
            kill(pid, SIGKILL);
            outcome.timedOut = true;
            break;
        }
        const int waitMs = static_cast<int>((silenceSeconds - silent) * 1000.0) + 1;
        for (int i = 0; i < 2; ++i) fds[i].fd = open[i] ? (i ? errPipe[0] : outPipe[0]) : -1;
        const int ready = poll(fds, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            if (i == 0) {
                collector.out(buffer, static_cast<size_t>(got));
                lastOutput = Clock::now();
            } else {
                collector.err(buffer, static_cast<size_t>(got));
            }
        }
    }
    collector.flush();
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (outcome.timedOut) return outcome;
    if (WIFSIGNALED(status)) {
        outcome.crashed = true;
        const int signal = WTERMSIG(status);
        outcome.crashText = "signal " + std::to_string(signal) + " (" + signalName(signal) + ")";
    } else if (WIFEXITED(status)) {
        outcome.exitCode = WEXITSTATUS(status);
    }
    return outcome;
}

}  // namespace plughost::child
