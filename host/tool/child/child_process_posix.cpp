// Child processes on linux32: posix_spawn with pipes for stdout and stderr.
#include "child/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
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

ChildOutcome runChild(const std::string& program, std::vector<std::string> args, const ChildOptions& options) {
    ChildOutcome outcome;
    Collector collector{options.onLine, {}, outcome.errorOutput};
    constexpr int kReportFd = 3;
    int linePipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (pipe2(linePipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        outcome.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {linePipe[0], linePipe[1], errPipe[0], errPipe[1]})
            if (fd >= 0) close(fd);
        return outcome;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.shareOutput) {
        posix_spawn_file_actions_adddup2(&actions, linePipe[1], kReportFd);
        args.push_back("--report=" + std::to_string(kReportFd));
    } else {
        posix_spawn_file_actions_adddup2(&actions, linePipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(linePipe[1]);
    if (errPipe[1] >= 0) close(errPipe[1]);
    if (spawned != 0) {
        outcome.startError = "cannot start " + program + ": " + std::strerror(spawned);
        close(linePipe[0]);
        if (errPipe[0] >= 0) close(errPipe[0]);
        return outcome;
    }
    outcome.started = true;
    int fds[2] = {linePipe[0], errPipe[0]};
    bool open[2] = {true, errPipe[0] >= 0};
    auto lastLine = Clock::now();
    std::optional<double> limit = options.silenceLimit ? options.silenceLimit() : std::nullopt;
    while (open[0] || open[1]) {
        int waitMs = -1;
        if (limit) {
            const double silent = std::chrono::duration<double>(Clock::now() - lastLine).count();
            if (silent > *limit) {
                kill(pid, SIGKILL);
                outcome.timedOut = true;
                break;
            }
            // At most a minute at a time: a long limit stays within poll's int.
            waitMs = static_cast<int>(std::min(*limit - silent, 60.0) * 1000.0) + 1;
        }
        pollfd polled[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
        const int ready = poll(polled, 2, waitMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t got = read(fds[i], buffer, sizeof buffer);
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            if (i == 0) {
                collector.out(buffer, static_cast<size_t>(got));
                lastLine = Clock::now();
                if (options.silenceLimit) limit = options.silenceLimit();
            } else {
                collector.err(buffer, static_cast<size_t>(got));
            }
        }
    }
    collector.flush();
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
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

namespace {
int reportFd = -1;
}

void openReportChannel(const std::string& id) {
    char* end = nullptr;
    const long fd = std::strtol(id.c_str(), &end, 10);
    if (end && *end == '\0' && fd > 2) reportFd = static_cast<int>(fd);
}

bool hasReportChannel() { return reportFd >= 0; }

void report(const std::string& line) {
    if (reportFd < 0) return;
    const std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(reportFd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
}

namespace {

const char* volatile watchedCaller = nullptr;
volatile uint32_t watchProgress = 0;
uint32_t progressSeen = 0;
bool callerNamed = false;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Only write(2) here: these run in signal handlers.
void writeRaw(const char* text) {
    size_t left = std::strlen(text);
    while (left > 0 && reportFd >= 0) {
        const ssize_t wrote = write(reportFd, text, left);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        text += wrote;
        left -= static_cast<size_t>(wrote);
    }
}

void nameCaller() {
    const char* who = watchedCaller;
    if (!who) return;
    writeRaw("name ");
    writeRaw(who);
    writeRaw("\n");
}

void onTick(int) {
    const int saved = errno;
    const uint32_t progress = watchProgress;
    if (!watchedCaller || progress != progressSeen) {
        progressSeen = progress;
        callerNamed = false;
        writeRaw("beat\n");
    } else if (!callerNamed) {
        callerNamed = true;  // and no more beats: the parent's timeout runs
        nameCaller();
    }
    errno = saved;
}

void onCrash(int signal) {
    nameCaller();
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void setTimer(long microseconds) {
    itimerval timer{};
    timer.it_interval.tv_usec = microseconds;
    timer.it_value.tv_usec = microseconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

void startWatch() {
    if (reportFd < 0) return;
    struct sigaction action {};
    action.sa_handler = &onTick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    for (int signal : kCrashSignals) std::signal(signal, &onCrash);
    setTimer(100000);
}

void stopWatch() {
    if (reportFd < 0) return;
    setTimer(0);
    std::signal(SIGALRM, SIG_DFL);
    for (int signal : kCrashSignals) std::signal(signal, SIG_DFL);
    watchedCaller = nullptr;
}

void watchCalling(const char* who) {
    watchedCaller = who;
    watchProgress = watchProgress + 1;
}

}  // namespace plughost::child
