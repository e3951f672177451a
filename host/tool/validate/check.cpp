/*
 * Holds the check registry and the helpers that checks share: status words for text and JSON, a
 * printf-style format, lazy library loading and the per-check seed. allChecks builds its list
 * once, on first call, from the six family adders in a fixed order. findCheck searches that list
 * by exact name. A failing check throws CheckFailed, which fail raises, and library() raises it
 * through fail when loading throws LoadError.
 */
#include "check.h"

#include <cstdarg>
#include <cstdio>

#include "plughost/test_kit.h"

namespace plughost::validate {

const char* statusWord(Status status) {
    switch (status) {
    case Status::Pass: return "PASS";
    case Status::Fail: return "FAIL";
    case Status::Crash: return "CRASH";
    case Status::Hang: return "HANG";
    case Status::Skip: return "SKIP";
    }
    // This is reached only for a value outside the five named ones, which then reads as a failure.
    return "FAIL";
}

const char* statusJsonWord(Status status) {
    switch (status) {
    case Status::Pass: return "pass";
    case Status::Fail: return "fail";
    case Status::Crash: return "crash";
    case Status::Hang: return "hang";
    case Status::Skip: return "skip";
    }
    return "fail";
}

std::optional<Status> statusFromWord(const std::string& word) {
    for (Status status : {Status::Pass, Status::Fail, Status::Crash, Status::Hang, Status::Skip})
        if (word == statusWord(status)) return status;
    return std::nullopt;
}

void fail(const std::string& detail) { throw CheckFailed(detail); }

std::string format(const char* pattern, ...) {
    char small[512];
    va_list args;
    va_start(args, pattern);
    const int length = std::vsnprintf(small, sizeof small, pattern, args);
    va_end(args);
    // A negative length means an encoding error, and the pattern comes back unformatted.
    if (length < 0) return pattern;
    if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
    // Here the result does not fit the stack buffer. length excludes the terminator, so one more
    // byte is allocated, the va_list is started again, and the terminator is trimmed afterwards. A
    // 600-character result takes 601 bytes.
    std::string text(static_cast<size_t>(length) + 1, '\0');
    va_start(args, pattern);
    std::vsnprintf(&text[0], text.size(), pattern, args);
    va_end(args);
    text.resize(static_cast<size_t>(length));
    return text;
}

const Library& CheckContext::library() {
    if (!loaded) {
        try {
            // After a successful load, later calls return the same Library. After a failed one,
            // loaded stays empty, so another call tries again.
            loaded.emplace(Library::load(path));
        } catch (const LoadError& error) {
            fail(error.what());
        }
    }
    return *loaded;
}

const std::vector<Check>& allChecks() {
    // Because this is a function-local static, the list is built once, on first use. Its order is
    // the order in which checks run.
    static const std::vector<Check> checks = [] {
        std::vector<Check> list;
        addLibraryChecks(list);
        addInstanceChecks(list);
        addPinChecks(list);
        addProcessingChecks(list);
        addEventChecks(list);
        addAllocChecks(list);
        return list;
    }();
    return checks;
}

const Check* findCheck(const std::string& name) {
    for (const Check& check : allChecks())
        if (name == check.name) return &check;
    return nullptr;
}

uint64_t checkSeed(uint64_t runSeed, const std::string& checkName) {
    // FNV-1a over the name, then one splitmix64 round over both, so that
    // neighbouring run seeds give unrelated check seeds.
    uint64_t hash = 1469598103934665603ull;
    // FNV-1a, 64-bit: each byte is xored in, then the hash is multiplied by the FNV prime,
    // starting from the offset basis.
    for (unsigned char c : checkName) hash = (hash ^ c) * 1099511628211ull;
    return kit::mix64(runSeed + kit::kGoldenGamma * (hash | 1));
}

}  // namespace plughost::validate
