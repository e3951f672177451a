// Starts this program again as a child (posix_spawn on linux32, CreateProcess
// on win32), reads what it reports line by line, and ends it when it stays
// silent for too long. The child and whatever it starts form one group (a
// process group on linux32, a job on win32) that is stopped as a whole: on a
// timeout, on an interrupt of ours, and once the child itself has ended, so
// that nothing a module started can hold our pipes open or outlive us.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plughost::child {

struct ChildOutcome {
    bool started = false;
    std::string startError;
    bool timedOut = false;
    int interruptedBy = 0;    // our own interrupt (a signal number) that stopped it; 0: none
    bool crashed = false;     // ended by a signal or an exception code
    int exitCode = 0;         // when it exited
    std::string crashText;    // "signal 11 (SIGSEGV)", "exception 0xC0000005 (access violation)"
    std::string errorOutput;  // what it wrote to stderr, cut to a few kilobytes
    bool cancelled = false;   // stopped because stopRequested said so
    // A data frame on the report channel that was not whole: something else
    // wrote into it, so nothing it carried may be trusted.
    bool tampered = false;
    // The call watch's word when the child ended (see watchCalling): the
    // call into module code it was in, kNoCall when none.
    uint32_t watchedCall = 0;
};

struct ChildOptions {
    // false: the child's stdout lines go to onLine (how tests run the tool).
    // true: the child runs module code. It gets nothing of ours: its standard
    // input and output are the null device, its standard error a pipe to us,
    // and its only other descriptor its report channel, named by a last
    // argument --report=ID. Only what carries the channel's secret counts:
    // lines for onLine, and data frames (checked whole) for onData. Module
    // code may write to any descriptor it finds, but cannot pass for the tool.
    // Either way its stderr is kept in errorOutput, for the caller to pass on
    // or to replace with a line of its own when the child crashed.
    bool reportChannel = false;
    std::function<void(const std::string& line)> onLine;
    // A data frame: its kind ("out", or an output's number) and its bytes.
    std::function<void(const std::string& kind, const std::string& bytes)> onData;
    // Asked at the start and after every line: how long the child may now
    // stay silent before it counts as hung and is killed; nullopt: no limit.
    std::function<std::optional<double>()> silenceLimit;
    // Polled about every 100 ms: true stops the child (outcome.cancelled).
    std::function<bool()> stopRequested;
    // Handed to the child on its report channel before anything else it reads.
    std::optional<std::string> handedText;
    // The child's current folder; empty: ours.
    std::string workingFolder;
};

// This program's own file, to start children from.
std::string selfPath(const std::string& argv0);

ChildOutcome runChild(const std::string& program, std::vector<std::string> args, const ChildOptions& options);

// Makes SIGINT, SIGTERM and SIGHUP (Ctrl-C on win32) stop the children
// running and make runChild return with interruptedBy set; the caller
// cleans up and exits. Done once, in the process the user started.
void stopChildrenOnInterrupt();
// The signal that interrupted this program; 0 while none has.
int interruptSignal();
#if defined(_WIN32)
// Called (on the console's own thread) with the signal each interrupt stands
// for, after runChild has been told: how an event loop learns of Ctrl-C.
void onInterrupt(std::function<void(int signal)> callback);
#else
// An interrupt that came to this program through its event loop (which then
// owns the signal's handler): runChild stops its children as for one of ours.
void noteInterrupt(int signal);
#endif
// "SIGINT" and the like.
std::string signalText(int signal);

// What module code may use in a child: its address space on linux32
// (RLIMIT_AS, lowered only: a lower limit the user set stays), its committed
// memory on win32 (its job's limit). A child that dies within the margin of
// it, or whose allocation fails, ran out of memory (exit 13).
constexpr uint64_t kModuleMemoryBytes = uint64_t{1} << 30;
constexpr uint64_t kMemoryLimitMargin = uint64_t{32} << 20;

// Done first in a child: no core files, and on win32 no crash dialog or
// debugger; on linux32 the memory limit (the job sets it on win32).
void prepareChildProcess();

// The child's side of --report=ID: reads the channel's secret (and, on
// linux32, dies with its parent from then on) before any module code runs.
// report() writes one line, unbuffered, so that it arrives even if the
// process dies right after. Does nothing before openReportChannel or when
// the ID is no channel.
void openReportChannel(const std::string& id);
bool hasReportChannel();
void report(const std::string& line);

// The tool's standard output in a child: sent to the parent on the report
// channel, which prints it when the child has finished well. Outside a
// child, written to standard output.
void say(const std::string& text);
// Bytes for the parent to write into output number `index` (in the order
// the command adds its outputs). Sent in frames of a bounded size.
void sendOutputBytes(size_t index, const void* data, size_t size);
// Bytes of the child's result (data frames of kind "result").
void sendResultBytes(const char* data, size_t size);
// The text the parent handed over with ChildOptions::handedText, if any;
// given once, so that it is not kept after its one reader is done with it.
std::optional<std::string> takeHandedText();

#if !defined(_WIN32)
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a
// descriptor the tool was given: -1 for any other name.
int descriptorNamed(const std::string& name);
#endif

// The child's watch over a long run of module calls (a patch), which must
// not cost a report per call: while it is on, a heartbeat ("beat") goes to
// the report channel every 100 ms as long as calls return, so the parent's
// timeout still catches a call that does not.
void startWatch();
void stopWatch();

// The call in progress is one word per thread that calls module code, kept
// in memory the parent shares (a mapping it hands the child with the report
// channel): whether module code crashes, hangs or ends the process itself,
// the parent reads the words afterwards and names the call from them
// (ChildOutcome::watchedCall). What a word means is the
// caller's (patch/call_site.h); kNoCall: the tool's own code runs. Without a
// shared mapping the words are the child's own.
inline constexpr uint32_t kNoCall = 0;
inline constexpr size_t kWatchSlots = 64;
// A cache line: each thread's word and slot have one of their own, as each
// call stores to both; threads storing to one line would hand it between
// their cores on every call.
inline constexpr size_t kLine = 64;
inline constexpr size_t kWordsPerLine = kLine / sizeof(uint32_t);
// The shared words: the call word of slot s at callWord(s), a line apart;
// then the slot (its index + 1, 0 for none) of the thread that crashed,
// stored by the crash handler; then the slot the heartbeat found stuck in
// one call.
constexpr size_t callWord(size_t slot) { return slot * kWordsPerLine; }
inline constexpr size_t kCrashedSlotWord = callWord(kWatchSlots), kStuckSlotWord = kCrashedSlotWord + 1,
                        kWatchWords = kCrashedSlotWord + 2;
extern volatile uint32_t* watchedCalls;

// One thread's slot: the calls it has made so far and the system's id of
// the thread, for the heartbeat and the crash handler; written by that
// thread only. Its word is watchedCalls[callWord(its index)]. Each thread
// that calls module code under the watch has a slot of its own; the thread
// that starts the watch has slot 0.
struct alignas(kLine) WatchSlot {
    volatile uint32_t progress = 0;
    volatile uint32_t thread = 0;
};
extern WatchSlot watchSlots[kWatchSlots];
// Makes `slot` the calling thread's: a crash on this thread names its call.
void watchThisThread(WatchSlot& slot);

// CALL names the module code about to run on the slot's thread. Inline: a
// one-frame loop passes here every frame.
inline void watchCalling(WatchSlot& slot, uint32_t call) {
    watchedCalls[callWord(static_cast<size_t>(&slot - watchSlots))] = call;
    slot.progress = slot.progress + 1;
}
// Names the call about to run with one store and no count of progress: for
// a tight run of calls (a one-frame loop) that ends each pass over its
// instances with watchCalling(slot, kNoCall). The heartbeat takes a new word
// as progress, so a call counts as hung only when neither changed.
inline void watchNaming(WatchSlot& slot, uint32_t call) {
    watchedCalls[callWord(static_cast<size_t>(&slot - watchSlots))] = call;
}
// The frames a patch has rendered, sent with each heartbeat.
void watchFrames(int64_t frames);

}  // namespace plughost::child
