// Starts this program again as a child (posix_spawn on linux32, CreateProcess
// on win32), reads what it reports line by line, and ends it when it stays
// silent for too long. The child and whatever it starts form one group (a
// process group on linux32, a job on win32) that is stopped as a whole: on a
// timeout, on an interrupt of ours, and once the child itself has ended, so
// that nothing a module started can hold our pipes open or outlive us.
#pragma once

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
};

struct ChildOptions {
    // false: the child's stdout lines go to onLine.
    // true: it writes to our stdout, and onLine gets the lines it writes to
    // its report channel (see openReportChannel), named by a last argument
    // --report=ID (on linux32 "R,E": the channel's descriptor and the one
    // holding our stderr, both numbers we do not use, so that the user's
    // descriptors reach it unchanged). Only lines that carry the channel's
    // secret count: module code in the child may write to any descriptor it
    // finds, but cannot pass for the tool.
    // Either way its stderr is kept in errorOutput, for the caller to pass on
    // or to replace with a line of its own when the child crashed.
    bool shareOutput = false;
    std::function<void(const std::string& line)> onLine;
    // Asked at the start and after every line: how long the child may now
    // stay silent before it counts as hung and is killed; nullopt: no limit.
    std::function<std::optional<double>()> silenceLimit;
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
// "SIGINT" and the like.
std::string signalText(int signal);

// Done first in a child: no core files, and on win32 no crash dialog or debugger.
void prepareChildProcess();

// The child's side of --report=ID: reads the channel's secret (and, on
// linux32, dies with its parent from then on) before any module code runs.
// report() writes one line, unbuffered, so that it arrives even if the
// process dies right after. Does nothing before openReportChannel or when
// the ID is no channel.
void openReportChannel(const std::string& id);
bool hasReportChannel();
void report(const std::string& line);

// What module code writes to standard output must not mix with the tool's:
// quietOutput(true) points standard output at nothing (the tool's own is
// kept aside) until quietOutput(false) gives it back.
void quietOutput(bool quiet);
// For a child with no standard output of its own: all of it goes nowhere, for good.
void dropOutput();
// The tool's own standard output as a stream: stdout, but in an isolated
// child a stream of its own on the tool's descriptor, which keeps reaching
// the user while module code's standard output is quieted (a patch quiets
// it for its whole render, as it writes its outputs).
std::FILE* toolOutput();

#if !defined(_WIN32)
// Descriptor `fd` of the tool the user started, as this process has it: the
// same number, but in an isolated child standard error is the tool's own
// (kept at another number) and the report channel is none of the user's.
// -1 when the tool did not have it open.
int callerDescriptor(int fd);
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name a
// descriptor the tool was given: -1 for any other name.
int descriptorNamed(const std::string& name);
#endif

// The child's watch over a long run of module calls (a patch), which must
// not cost a report per call: while it is on, a heartbeat ("beat") goes to
// the report channel every 100 ms as long as calls return, so the parent's
// timeout still catches a call that does not. The call in progress is named
// ("name WHO<tab>STAGE") when it has not returned by the next heartbeat and when it
// crashes, so the parent's one line can say which module it was.
void startWatch();
void stopWatch();
// WHO names the module code about to run (a text that lives as long as the
// watch); null: the tool's own code runs again.
void watchCalling(const char* who);

}  // namespace plughost::child
