// Sources read from files: FILE.wav[#CH] (where the build has audio files) and
// FILE.csv[#COL]. fileReference is the one place that decides whether a source
// text names a file.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sources/sources.h"

namespace plughost::sources {

struct FileReference {
    std::string path;
    std::optional<std::string> selector;  // what follows the last '#'
    bool audio;                           // .wav; otherwise .csv
};

// FILE.wav or FILE.csv (any case), optionally followed by #selector; nullopt
// for any other text. The extension is checked first so that a Windows path
// with a drive letter is not taken for a generator.
std::optional<FileReference> fileReference(const std::string& text);

// Opens the file; its problems throw SourceError with origin File.
std::unique_ptr<SignalSource> openFileSource(const std::string& text, const FileReference& file);

// A run reads each input file more than once (checked whole, then played, by
// every render), so the first open in this process stamps it (its size and
// time of change) and every later open holds it to that stamp: a file that
// shrank or changed between two reads is a SourceError (File) naming it.
// checkUnchanged holds a source's file to its stamp once more, after the run
// has read it; it does nothing for a text that names no file or one never opened.
void checkUnchanged(const std::string& text);

}  // namespace plughost::sources
