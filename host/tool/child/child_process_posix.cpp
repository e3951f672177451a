// Child processes on linux32: posix_spawn with pipes for stdout and stderr,
// each child the leader of a process group of its own.
#include "child/child_process.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child/channel_frame.h"
#include "child/output_collector.h"
#include "child/watch_rule.h"
#include "tool_error.h"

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

// The report channel's number in the child, the first after the standard
// three, and the call watch's shared words after it.
constexpr int kChannelFd = 3;
constexpr int kWatchFd = 4;
constexpr size_t kWatchBytes = 8192;
static_assert(kWatchWords * sizeof(uint32_t) <= kWatchBytes);

// The call watch's words, in memory shared with the child: an anonymous
// file, mapped here and handed over. None when the system refuses one; the
// child then keeps the words to itself and a call is named by its library.
struct WatchMapping {
    int fd = -1;
    volatile uint32_t* words = nullptr;
    WatchMapping() {
        fd = memfd_create("plughost-watch", MFD_CLOEXEC);
        if (fd < 0) return;
        void* mapped = ftruncate(fd, kWatchBytes) == 0
                           ? mmap(nullptr, kWatchBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                           : MAP_FAILED;
        if (mapped == MAP_FAILED) {
            close(fd);
            fd = -1;
            return;
        }
        words = static_cast<volatile uint32_t*>(mapped);
    }
    ~WatchMapping() {
        if (words) munmap(const_cast<uint32_t*>(words), kWatchBytes);
        closeFile();
    }
    void closeFile() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    WatchMapping(const WatchMapping&) = delete;
    WatchMapping& operator=(const WatchMapping&) = delete;
};

// Containment: the children runChild started and has not reaped yet. This
// process is a subreaper (PR_SET_CHILD_SUBREAPER), so whatever they start and
// leave behind (a module that calls setsid and forks leaves its process group)
// is given to this process when its parent ends; any child of ours that is
// not one of these is such an orphan, and is ended once a child has. A
// subreaper needs no privilege, where a cgroup of our own needs a delegated
// hierarchy that most sessions do not give.
std::mutex childrenLock;
std::set<pid_t> ownChildren;

// The process IDs whose parent is this process, from /proc.
std::vector<pid_t> childrenOfOurs() {
    std::vector<pid_t> found;
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (!proc) return found;
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        char path[64], text[512];
        std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        if (got <= 0) continue;
        text[got] = '\0';
        // "PID (NAME) STATE PPID ...": the name may hold anything, so read after its last ')'.
        const char* after = std::strrchr(text, ')');
        char state = 0;
        long parent = 0;
        if (after && std::sscanf(after + 1, " %c %ld", &state, &parent) == 2 && parent == self) found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

// Ends every child of ours that runChild did not start, and what each leaves
// to us in turn. Called with childrenLock held.
void endOrphans() {
    for (int round = 0; round < 1000; ++round) {
        std::vector<pid_t> orphans;
        for (const pid_t pid : childrenOfOurs())
            if (!ownChildren.count(pid)) orphans.push_back(pid);
        if (orphans.empty()) return;
        for (const pid_t pid : orphans) kill(pid, SIGKILL);
        for (const pid_t pid : orphans)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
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

void noteInterrupt(int signal) { onInterrupt(signal); }

std::string signalText(int signal) { return signalName(signal); }

namespace {

uint64_t memoryLimit = 0;  // the child's address space, once prepared
long pageBytes = 4096;

}  // namespace

void prepareChildProcess() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    pageBytes = sysconf(_SC_PAGESIZE);
    // Module code's own memory limit, or a lower one the user set.
    rlimit space{};
    getrlimit(RLIMIT_AS, &space);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's shadow memory needs more room than any limit leaves
    if (space.rlim_cur == RLIM_INFINITY || space.rlim_cur > kModuleMemoryBytes) {
        space.rlim_cur = static_cast<rlim_t>(kModuleMemoryBytes);
        setrlimit(RLIMIT_AS, &space);
    }
#endif
    memoryLimit = space.rlim_cur == RLIM_INFINITY ? 0 : static_cast<uint64_t>(space.rlim_cur);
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
    const bool channel = options.reportChannel;
    const std::string secret = channel ? newSecret() : std::string();
    Collector collector(options.onLine, options.onData, secret, outcome.errorOutput, outcome.tampered);
    std::optional<WatchMapping> watch;
    if (channel) watch.emplace();
    const bool watched = watch && watch->words;
    // Lines: the child's stdout, or its end of a report channel that also
    // carries the secret to it (and our process ID, to see that we live).
    int lines[2] = {-1, -1}, errPipe[2] = {-1, -1};
    const bool made = (channel ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lines) : pipe2(lines, O_CLOEXEC)) == 0 &&
                      pipe2(errPipe, O_CLOEXEC) == 0;
    if (!made) {
        outcome.startError = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {lines[0], lines[1], errPipe[0], errPipe[1]})
            if (fd >= 0) close(fd);
        return outcome;
    }
    std::string hello;
    if (channel) {
        hello = secret + " " + std::to_string(getpid()) + "\n";
        if (options.handedText) hello += std::to_string(options.handedText->size()) + "\n" + *options.handedText;
        else hello += "-\n";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (channel) {
        // Nothing of ours but the channel: module code in the child may write
        // to every descriptor it finds, and none of them may reach the user.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, lines[1], kChannelFd);
        if (watched) posix_spawn_file_actions_adddup2(&actions, watch->fd, kWatchFd);
        args.push_back("--report=" + std::to_string(kChannelFd) + (watched ? ":" + std::to_string(kWatchFd) : ""));
    } else {
        posix_spawn_file_actions_adddup2(&actions, lines[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
    if (channel) posix_spawn_file_actions_addclosefrom_np(&actions, (watched ? kWatchFd : kChannelFd) + 1);  // last: the pipes above are moved by then
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    static std::once_flag reaper;
    std::call_once(reaper, [] { prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL); });
    std::unique_lock<std::mutex> registering(childrenLock);
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    if (spawned == 0) ownChildren.insert(pid);
    registering.unlock();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(lines[1]);
    close(errPipe[1]);
    if (watched) watch->closeFile();  // the mapping stays
    if (spawned != 0) {
        outcome.startError = "cannot start " + program + ": " + std::strerror(spawned);
        close(lines[0]);
        close(errPipe[0]);
        return outcome;
    }
    outcome.started = true;
    // The hello goes out as the child reads it; the rest of our loop waits on it.
    size_t helloSent = 0;
    if (channel) fcntl(lines[0], F_SETFL, fcntl(lines[0], F_GETFL) | O_NONBLOCK);
    const auto sendHello = [&] {
        while (helloSent < hello.size()) {
            const ssize_t wrote = send(lines[0], hello.data() + helloSent, hello.size() - helloSent, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) helloSent = hello.size();  // the child is gone
                break;
            }
            helloSent += static_cast<size_t>(wrote);
        }
        if (helloSent == hello.size()) shutdown(lines[0], SHUT_WR);
    };
    if (channel) sendHello();
    const int fds[2] = {lines[0], errPipe[0]};
    bool open[2] = {true, true};
    auto lastLine = Clock::now();
    std::optional<double> limit = options.silenceLimit ? options.silenceLimit() : std::nullopt;
    // Reads what is there; returns false at the end of the stream.
    const auto readFrom = [&](int i) {
        char buffer[65536];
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
        if (options.stopRequested && options.stopRequested()) {
            outcome.cancelled = true;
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
        const bool helloPending = helloSent < hello.size();
        pollfd polled[3] = {{open[0] ? fds[0] : -1, static_cast<short>(POLLIN | (helloPending ? POLLOUT : 0)), 0},
                            {open[1] ? fds[1] : -1, POLLIN, 0},
                            {wakeFds[0], POLLIN, 0}};
        const int ready = poll(polled, 3, open[0] || open[1] ? waitMs : std::min(waitMs, 10));
        if (ready < 0 && errno != EINTR) break;
        if (helloPending && ready > 0 && (polled[0].revents & POLLOUT)) sendHello();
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
        for (size_t rounds = 0; rounds < 4096 && readFrom(i);) {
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
    if (watched) outcome.watchedCall = watchedCallOf(watch->words);
    {
        const std::lock_guard<std::mutex> ending(childrenLock);
        ownChildren.erase(pid);
        endOrphans();
    }
    if (outcome.timedOut || outcome.interruptedBy || outcome.cancelled) return outcome;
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

// The crash handler: names the watched call, and says when memory ran out.
void watchCrashes();

int reportFd = -1;
std::string reportSecret;
std::optional<std::string> handed;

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

bool readExactly(int fd, std::string& text, size_t size) {
    text.resize(size);
    for (size_t done = 0; done < size;) {
        const ssize_t got = read(fd, &text[done], size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

void openReportChannel(const std::string& id) {
    char* end = nullptr;
    const long fd = std::strtol(id.c_str(), &end, 10);
    if (!end || (*end != '\0' && *end != ':') || fd <= 2) return;
    if (*end == ':') {
        const long watchFd = std::strtol(end + 1, &end, 10);
        if (!end || *end != '\0' || watchFd <= 2) return;
        void* mapped = mmap(nullptr, kWatchBytes, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(watchFd), 0);
        close(static_cast<int>(watchFd));  // the mapping stays; module code finds no descriptor of it
        if (mapped != MAP_FAILED) watchedCalls = static_cast<volatile uint32_t*>(mapped);
    }
    const std::string hello = readLine(static_cast<int>(fd));
    const size_t space = hello.find(' ');
    if (space == std::string::npos) return;
    // From here on the parent's death is ours; a parent already gone is noticed too.
    prctl(PR_SET_PDEATHSIG, static_cast<unsigned long>(SIGKILL), 0UL, 0UL, 0UL);
    if (std::to_string(getppid()) != hello.substr(space + 1)) _exit(static_cast<int>(128 + SIGKILL));
    const std::string length = readLine(static_cast<int>(fd));
    if (length != "-") {
        std::string text;
        if (!readExactly(static_cast<int>(fd), text, static_cast<size_t>(std::strtoull(length.c_str(), nullptr, 10)))) return;
        handed = std::move(text);
    }
    reportSecret = hello.substr(0, space);
    reportFd = static_cast<int>(fd);
    fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    watchCrashes();
}

std::optional<std::string> takeHandedText() {
    std::optional<std::string> text = std::move(handed);
    handed.reset();
    return text;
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

bool hasReportChannel() { return reportFd >= 0; }

void report(const std::string& line) {
    if (reportFd >= 0) writeAll(reportFd, reportSecret + line + "\n");
}

const std::string& channelSecret() { return reportSecret; }

// One write for header and bytes: nothing of ours can come between them. A
// frame larger than the channel's free room goes out in several writes, so
// the watch's heartbeat (SIGALRM) waits until the frame is whole.
void sendFrame(const std::string& frame) {
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &saved);
    const bool sent = writeAll(reportFd, frame);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    if (!sent) throw ToolError(ExitCode::OutputNotWritable, "the report channel to plughost is closed");
}

namespace {

volatile int32_t watchedFrames = 0;  // one word: read whole by the signal handler
WatchRule rule;
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

uint32_t threadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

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
std::string beatPrefix, oomLine;

// "beat FRAMES", formatted without allocating.
void writeBeat() {
    char digits[24];
    size_t at = sizeof digits;
    digits[--at] = '\0';
    digits[--at] = '\n';
    auto frames = static_cast<uint64_t>(watchedFrames);
    do {
        digits[--at] = static_cast<char>('0' + frames % 10);
        frames /= 10;
    } while (frames > 0 && at > 0);
    writeRaw(beatPrefix.c_str());
    writeRaw(digits + at);
}

// No beat while a call stays where it was: the parent's timeout runs.
void onTick(int) {
    const int saved = errno;
    if (rule.tick()) writeBeat();
    errno = saved;
}

// Whether this process has used nearly all the address space it may: a
// crash then is most likely an allocation that failed (a module that takes
// memory without bound, or our own allocation it left no room for).
bool atMemoryLimit() {
    if (memoryLimit == 0) return false;
    char text[64] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    uint64_t pages = 0;
    for (ssize_t i = 0; i < got && text[i] >= '0' && text[i] <= '9'; ++i) pages = pages * 10 + static_cast<uint64_t>(text[i] - '0');
    return pages * static_cast<uint64_t>(pageBytes) + kMemoryLimitMargin >= memoryLimit;
}

// Tells the parent which thread's call crashed, and whether memory ran out.
void onCrash(int signal) {
    noteCrashOn(threadId());
    if (atMemoryLimit()) writeRaw(oomLine.c_str());
    std::signal(signal, SIG_DFL);
    raise(signal);
}

void setTimer(long microseconds) {
    itimerval timer{};
    timer.it_interval.tv_usec = microseconds;
    timer.it_value.tv_usec = microseconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void watchCrashes() {
    oomLine = reportSecret + "oom\n";
    for (int signal : kCrashSignals) std::signal(signal, &onCrash);
}

}  // namespace

void watchThisThread(WatchSlot& slot) {
    slot.thread = threadId();
    // The ticks go to the thread that started the watch, which holds them
    // back while it writes a data frame.
    if (&slot == &watchSlots[0]) return;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

void startWatch() {
    if (reportFd < 0) return;
    beatPrefix = reportSecret + "beat ";
    watchThisThread(watchSlots[0]);
    struct sigaction action {};
    action.sa_handler = &onTick;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    setTimer(100000);
}

void stopWatch() {
    if (reportFd < 0) return;
    setTimer(0);
    // Ignored, not its default: a tick already sent but not yet delivered
    // (late under a slow tracer) would otherwise end the process.
    std::signal(SIGALRM, SIG_IGN);
    for (size_t w = 0; w < kWatchWords; ++w) watchedCalls[w] = kNoCall;
}

void watchFrames(int64_t frames) { watchedFrames = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX)); }

}  // namespace plughost::child
