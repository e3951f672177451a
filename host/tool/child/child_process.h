// Starts this program again as a child (posix_spawn on linux32, CreateProcess
// on win32), reads what it reports line by line, and ends it when it stays
// silent for too long. The validator captures a child's stdout and stderr;
// an isolated command shares our stdout with the child, keeps its stderr and
// reads its reports from a channel of their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plughost::child {

struct ChildOutcome {
    bool started = false;
    std::string startError;
    bool timedOut = false;
    bool crashed = false;     // ended by a signal or an exception code
    int exitCode = 0;         // when it exited
    std::string crashText;    // "signal 11 (SIGSEGV)", "exception 0xC0000005 (access violation)"
    std::string errorOutput;  // what it wrote to stderr, cut to a few kilobytes
};

struct ChildOptions {
    // false: the child's stdout lines go to onLine.
    // true: it writes to our stdout, and onLine gets the lines it writes to
    // its report channel, named by a last argument --report=ID.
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

// Done first in a child: no core files, and on win32 no crash dialog or debugger.
void prepareChildProcess();

// The child's side of --report=ID: writes one line, unbuffered, so that it
// arrives even if the process dies right after. Does nothing before
// openReportChannel or when the ID is no channel.
void openReportChannel(const std::string& id);
bool hasReportChannel();
void report(const std::string& line);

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
