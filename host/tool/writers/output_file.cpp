#include "writers/output_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace plughost::writers {

std::string ticked(std::string_view s) {
    std::string out = "'";
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out + "'";
}

void fail(const std::string& path, const std::string& reason) {
    throw WriteError("cannot write " + ticked(path) + ": " + reason);
}

// The name differs per call and per moment, so two writers never share one.
TempFile::TempFile(const std::string& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::error_code ec;
    do {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%llx-%x.tmp", now & 0xffffffffffull, counter++);
        path_ = target + suffix;
    } while (std::filesystem::exists(path_, ec));
}

TempFile::~TempFile() {
    if (committed_) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void TempFile::commit() {
    std::error_code ec;
    std::filesystem::rename(path_, target_, ec);
    if (ec) {
        std::filesystem::remove(path_, ec);
        committed_ = true;  // nothing left to clean up
        fail(target_, "cannot put the file in place: " + ec.message());
    }
    committed_ = true;
}

void writeWhole(const std::string& path, const std::string& content) {
    TempFile temp(path);
    std::FILE* file = std::fopen(temp.path().c_str(), "wb");
    if (!file) fail(path, std::strerror(errno));
    const bool wrote = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const int writeErrno = errno;
    const bool closed = std::fclose(file) == 0;
    if (!wrote || !closed) fail(path, std::strerror(wrote ? errno : writeErrno));
    temp.commit();
}

void requireEqualLengths(const std::string& path, const std::vector<Trace>& traces) {
    if (traces.empty()) fail(path, "no traces to write");
    for (const Trace& trace : traces)
        if (trace.samples.size() != traces[0].samples.size())
            fail(path, "traces differ in length (" + ticked(traces[0].name) + " has " +
                           std::to_string(traces[0].samples.size()) + " frames, " + ticked(trace.name) + " has " +
                           std::to_string(trace.samples.size()) + ")");
}

}  // namespace plughost::writers
