// Child processes on linux32: posix_spawn with pipes for stdout and stderr,
// each child the leader of a process group of its own.
#include "child/child_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child/output_collector.h"

extern char** environ;

namespace plughost::child {
namespace {

using Clock = std::chrono::steady_clock;

// Between looks at whether the child has ended while something it started
// still holds its pipes open.
constexpr int kLookMs = 100;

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
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
    }
}

volatile sig_atomic_t interrupted = 0;
int wakeFds[2] = {-1, -1};  // written to by the signal handler, polled by runChild

void onInterrupt(int signal) {
    if (interrupted == 0) interrupted = signal;
    const int saved = errno;
    if (wakeFds[1] >= 0) (void)!write(wakeFds[1], "!", 1);
    errno = saved;
}

// A fresh secret for one child's report channel.
std::string newSecret() {
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) {  // no getrandom: the clock and our process are all we have
        const auto now = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
        for (size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] ^= static_cast<unsigned char>((now >> (8 * (i % 8))) ^ (static_cast<unsigned>(getpid()) >> (i % 4)));
    }
    std::string text = "@";
    char hex[3];
    for (unsigned char byte : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text + ":";
}

bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// Whether the child has ended, without reaping it: its process group cannot
// go to another process while it stays unreaped.
bool hasEnded(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The lowest descriptor above `after` that this process does not use: the
// child then has it free too, and every descriptor the user gave stays as it is.
int freeDescriptorAbove(int after) {
    int fd = after + 1;
    while (isOpen(fd)) ++fd;
    return fd;
}

}  // namespace

std::string selfPath(const std::string& argv0) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0) return std::string(path, static_cast<size_t>(length));
    return argv0;
}

void stopChildrenOnInterrupt() {
    if (pipe2(wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) wakeFds[0] = wakeFds[1] = -1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = &onInterrupt;
    action.sa_flags = SA_RESTART;  // poll still wakes; other calls of ours go on
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int interruptSignal() { return interrupted; }

std::string signalText(int signal) { return signalName(signal); }

void prepareChildProcess() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // In a process group of its own the child is in the terminal's background:
    // with `stty tostop` its writes to the terminal would stop it for good.
    std::signal(SIGTTOU, SIG_IGN);
}

ChildOutcome runChild(const std::string& program, std::vector<std::string> args, const ChildOptions& options) {
    ChildOutcome outcome;
    if (interrupted) {
        outcome.interruptedBy = interrupted;
        return outcome;
    }
    const std::string secret = options.shareOutput ? newSecret() : std::string();
    Collector collector{options.onLine, secret, {}, outcome.errorOutput};
    // Lines: the child's stdout, or its end of a report channel that also
    // carries the secret to it (and our process ID, to see that we live).
    int lines[2] = {-1, -1}, errPipe[2] = {-1, -1};
    const bool made = (options.shareOutput ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lines)
                                           : pipe2(lines, O_CLOEXEC)) == 0 &&
                      pipe2(errPipe, O_CLOEXEC) == 0;
    if (!made) {
        outcome.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {lines[0], lines[1], errPipe[0], errPipe[1]})
            if (fd >= 0) close(fd);
        return outcome;
    }
    if (options.shareOutput) {
        writeAll(lines[0], secret + " " + std::to_string(getpid()) + "\n");
        shutdown(lines[0], SHUT_WR);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.shareOutput) {
        // The report channel and our own standard error (the child's is a pipe
        // to us) go to descriptors we do not use, so that an output the user
        // names by a descriptor of ours reaches the same file in the child.
        const int reportFd = freeDescriptorAbove(2);
        std::string channel = std::to_string(reportFd);
        // Our standard error only where an output names it: module code can
        // write to any descriptor it finds, and this one reaches the user.
        const bool namesError = std::any_of(args.begin(), args.end(),
                                            [](const std::string& arg) {
                                                const size_t equals = arg.find('=');
                                                return descriptorNamed(arg) == 2 ||
                                                       (equals != std::string::npos && descriptorNamed(arg.substr(equals + 1)) == 2);
                                            });
        if (namesError && isOpen(2)) {
            const int errorFd = freeDescriptorAbove(reportFd);
            posix_spawn_file_actions_adddup2(&actions, 2, errorFd);
            channel += "," + std::to_string(errorFd);
        }
        posix_spawn_file_actions_adddup2(&actions, lines[1], reportFd);
        args.push_back("--report=" + channel);
    } else {
        posix_spawn_file_actions_adddup2(&actions, lines[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(lines[1]);
    close(errPipe[1]);
    if (spawned != 0) {
        outcome.startError = "cannot start " + program + ": " + std::strerror(spawned);
        close(lines[0]);
        close(errPipe[0]);
        return outcome;
    }
    outcome.started = true;
    const int fds[2] = {lines[0], errPipe[0]};
    bool open[2] = {true, true};
    auto lastLine = Clock::now();
    std::optional<double> limit = options.silenceLimit ? options.silenceLimit() : std::nullopt;
    // Reads what is there; returns false at the end of the stream.
    const auto readFrom = [&](int i) {
        char buffer[4096];
        const ssize_t got = read(fds[i], buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (got <= 0) return false;
        if (i == 1) {
            collector.err(buffer, static_cast<size_t>(got));
        } else if (collector.out(buffer, static_cast<size_t>(got))) {
            lastLine = Clock::now();
            if (options.silenceLimit) limit = options.silenceLimit();
        }
        return true;
    };
    for (;;) {
        if (interrupted) {
            outcome.interruptedBy = interrupted;
            break;
        }
        int waitMs = kLookMs;
        if (limit) {
            const double silent = std::chrono::duration<double>(Clock::now() - lastLine).count();
            if (silent > *limit) {
                outcome.timedOut = true;
                break;
            }
            waitMs = static_cast<int>(std::min<double>(waitMs, (*limit - silent) * 1000.0 + 1));
        }
        pollfd polled[3] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}, {wakeFds[0], POLLIN, 0}};
        const int ready = poll(polled, 3, open[0] || open[1] ? waitMs : std::min(waitMs, 10));
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2 && ready > 0; ++i)
            if (open[i] && (polled[i].revents & (POLLIN | POLLHUP | POLLERR))) open[i] = readFrom(i);
        // Both streams ended, or they stay open only because of something the
        // child started: either way, once the child has ended, so are we.
        if (hasEnded(pid)) break;
    }
    // The child and all it started go as a group; what they wrote before is still read.
    kill(-pid, SIGKILL);
    for (int i = 0; i < 2; ++i) {
        if (!open[i]) continue;
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        for (size_t rounds = 0; rounds < 256 && readFrom(i);) {
            pollfd more{fds[i], POLLIN, 0};
            if (poll(&more, 1, 0) <= 0) break;
            ++rounds;
        }
    }
    collector.flush();
    close(fds[0]);
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (outcome.timedOut || outcome.interruptedBy) return outcome;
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
int callerErrorFd = -1;  // the tool's standard error, in its isolated child
std::string reportSecret;

// A line from the channel, before anything else has been read from it.
std::string readLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n') return line;
        line += c;
    }
}

// A descriptor that writes to nothing, above the standard three even when one of them is closed.
int openNothing() {
    const int opened = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int moved = opened >= 0 ? fcntl(opened, F_DUPFD_CLOEXEC, 10) : -1;
    if (opened >= 0) close(opened);
    return moved;
}

// The tool's standard output (-1: it had none) and nothing, set aside at the first quiet.
struct AsideOutput {
    int tool;
    int nothing;
};

const AsideOutput& asideOutput() {
    static const AsideOutput aside{fcntl(1, F_DUPFD_CLOEXEC, 10), openNothing()};
    return aside;
}

}  // namespace

void openReportChannel(const std::string& id) {
    char* end = nullptr;
    const long fd = std::strtol(id.c_str(), &end, 10);
    long errorFd = -1;
    if (end && *end == ',') errorFd = std::strtol(end + 1, &end, 10);
    if (!end || *end != '\0' || fd <= 2) return;
    const std::string hello = readLine(static_cast<int>(fd));
    const size_t space = hello.find(' ');
    if (space == std::string::npos) return;
    // From here on the parent's death is ours; a parent already gone is noticed too.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::to_string(getppid()) != hello.substr(space + 1)) _exit(static_cast<int>(128 + SIGKILL));
    reportSecret = hello.substr(0, space);
    reportFd = static_cast<int>(fd);
    fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    if (errorFd > 2) callerErrorFd = static_cast<int>(errorFd);
}

// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a
// descriptor the tool was given: -1 for any other name.
int descriptorNamed(const std::string& name) {
    const std::pair<const char*, int> standard[] = {{"/dev/stdin", 0}, {"/dev/stdout", 1}, {"/dev/stderr", 2}};
    for (const auto& [path, fd] : standard)
        if (name == path) return fd;
    for (const char* folder : {"/dev/fd/", "/proc/self/fd/"}) {
        const size_t length = std::strlen(folder);
        if (name.compare(0, length, folder) != 0 || name.size() == length || name.size() > length + 6) continue;
        int fd = 0;
        for (size_t i = length; i < name.size(); ++i) {
            if (name[i] < '0' || name[i] > '9') return -1;
            fd = fd * 10 + (name[i] - '0');
        }
        return fd;
    }
    return -1;
}

int callerDescriptor(int fd) {
    if (reportFd < 0) return fd;
    if (fd == 2) return callerErrorFd;
    return fd == reportFd || fd == callerErrorFd ? -1 : fd;
}

bool hasReportChannel() { return reportFd >= 0; }

void report(const std::string& line) {
    if (reportFd >= 0) writeAll(reportFd, reportSecret + line + "\n");
}

void quietOutput(bool quiet) {
    std::fflush(stdout);
    const AsideOutput& aside = asideOutput();
    if (quiet) {
        if (aside.nothing >= 0) dup2(aside.nothing, 1);
    } else if (aside.tool >= 0) {
        dup2(aside.tool, 1);
    } else {
        close(1);  // the tool had no standard output: it still has none
    }
}

std::FILE* toolOutput() {
    if (reportFd < 0) return stdout;
    static std::FILE* const stream = [] {
        const int tool = asideOutput().tool;
        const int copy = tool >= 0 ? fcntl(tool, F_DUPFD_CLOEXEC, 10) : -1;
        std::FILE* opened = copy >= 0 ? fdopen(copy, "wb") : nullptr;
        if (!opened && copy >= 0) close(copy);
        return opened ? opened : stdout;
    }();
    return stream;
}

void dropOutput() {
    std::fflush(stdout);
    const int nothing = openNothing();
    if (nothing < 0) return;
    dup2(nothing, 1);
    close(nothing);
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

// The watch's lines carry the channel's secret like every report; made
// before the watch starts, as a signal handler may not allocate.
std::string beatLine, namePrefix;

void nameCaller() {
    const char* who = watchedCaller;
    if (!who) return;
    writeRaw(namePrefix.c_str());
    writeRaw(who);
    writeRaw("\n");
}

void onTick(int) {
    const int saved = errno;
    const uint32_t progress = watchProgress;
    if (!watchedCaller || progress != progressSeen) {
        progressSeen = progress;
        callerNamed = false;
        writeRaw(beatLine.c_str());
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
    beatLine = reportSecret + "beat\n";
    namePrefix = reportSecret + "name ";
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
    // Ignored, not its default: a tick already sent but not yet delivered
    // (late under a slow tracer) would otherwise end the process.
    std::signal(SIGALRM, SIG_IGN);
    for (int signal : kCrashSignals) std::signal(signal, SIG_DFL);
    watchedCaller = nullptr;
}

void watchCalling(const char* who) {
    watchedCaller = who;
    watchProgress = watchProgress + 1;
}

}  // namespace plughost::child
