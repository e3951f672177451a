// Where a run's outputs go, checked and opened before anything is written.
//
// A regular file or a new name is written to a temporary file of a short
// name in its folder and renamed into place only when every output of the
// run is complete; a replaced file keeps its permission bits. A symbolic
// link is followed: its final target is written that way and the link stays.
// A character device (/dev/null), a FIFO and "-" (standard output) are
// written in place, streamed, and never replaced; so are the descriptors the
// tool was given (/dev/stdout, /dev/fd/N, ...), written through where they
// stand, and on win32 the reserved device names (NUL, CON, ...). A folder, a
// block device, a socket and an existing file the user may not write are
// refused, as are two outputs naming the same file and an output naming a
// file the command reads. If anything fails, every temporary file is
// removed and no target is touched.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tool_error.h"

namespace plughost::writers {

// One line naming the output and the real cause; exit code 10.
class WriteError : public ToolError {
public:
    explicit WriteError(const std::string& message) : ToolError(ExitCode::OutputNotWritable, message) {}
};

[[noreturn]] void fail(const std::string& path, const std::string& reason);

class OutputFile {
public:
    const std::string& name() const { return requested; }  // as the user gave it
    bool toStandardOutput() const { return standardOutput; }
    // Buffered writes; a failure throws WriteError naming the cause.
    void write(const void* data, size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }

private:
    friend class OutputSet;
    void sendPending();
    std::string option;     // as messages name it ("--csv")
    std::string requested;
    std::string target;     // the file finally written: links resolved
    std::string temporary;  // empty when written in place
    bool standardOutput = false;
    std::FILE* stream = nullptr;
    // In a child: the output's number in the parent's set, and bytes not yet sent.
    long sentAs = -1;
    std::string pending;
};

class OutputSet {
public:
    // Here: the files are written by this process. InParent: this is the
    // child that runs module code; it opens nothing, and what it writes goes
    // to the parent, whose own set (the same outputs added in the same order)
    // writes the files.
    enum class Placement { Here, InParent };
    explicit OutputSet(Placement placement = Placement::Here);
    OutputSet(const OutputSet&) = delete;
    OutputSet& operator=(const OutputSet&) = delete;
    ~OutputSet();  // removes every temporary file not committed

    // Adds an output; `option` names it in messages ("--csv"). An empty path
    // and a second output naming the same file are usage errors (exit 2).
    OutputFile& add(const std::string& option, const std::string& path);
    // A file the command reads: an output naming it, before or after, is a
    // usage error, as writing it would destroy what is being read.
    void addInput(const std::string& path);
    // Classifies and opens every output: temporary files created, devices
    // and FIFOs opened. Throws WriteError naming the output and the cause.
    void open();
    // Flushes and closes everything, then renames each temporary file onto its
    // target. Throws WriteError; none of this run's files is left behind then.
    void commit();
    bool anyToStandardOutput() const;
    size_t size() const { return files.size(); }
    OutputFile& at(size_t index) { return *files.at(index); }

private:
    void close(OutputFile& file);
    void refuseInput(const OutputFile& file, const std::string& input) const;
    std::vector<std::unique_ptr<OutputFile>> files;
    std::vector<std::string> inputs;
    Placement placement;
};

}  // namespace plughost::writers
