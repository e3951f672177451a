// Output files: a temporary file beside the target that becomes the target
// only when complete, and the one-line messages output problems get.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "writers/writers.h"

namespace plughost::writers {

// Messages stay on one line whatever the path holds.
std::string ticked(std::string_view s);
// Throws WriteError("cannot write 'PATH': REASON").
[[noreturn]] void fail(const std::string& path, const std::string& reason);

// A file beside the target that becomes the target only on commit(); until
// then the target is not touched, and the file is removed if anything fails.
class TempFile {
public:
    explicit TempFile(const std::string& target);
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();
    const std::string& path() const { return path_; }
    void commit();

private:
    std::string target_, path_;
    bool committed_ = false;
};

void writeWhole(const std::string& path, const std::string& content);
void requireEqualLengths(const std::string& path, const std::vector<Trace>& traces);

}  // namespace plughost::writers
