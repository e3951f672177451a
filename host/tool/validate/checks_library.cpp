// library.*: the file, its two exports and what getModuleProperties and
// makeModule answer before any instance exists.
#include <climits>
#include <cstring>

#include "check.h"
#include "driver.h"
#include "plughost/paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace plughost::validate {
namespace {

// The properties record in the middle of a larger patterned buffer, so that a
// write on either side of its 24 bytes shows.
struct PropertiesProbe {
    // 64 bytes of pattern on each side of the record catch writes just before or after it.
    static constexpr size_t kPad = 64;
    unsigned char bytes[kPad + sizeof(wire::ModuleProperties) + kPad];
    // The fill byte, against which every changed byte is judged.
    unsigned char pattern;

    explicit PropertiesProbe(unsigned char fill) : pattern(fill) { std::memset(bytes, fill, sizeof bytes); }
    wire::ModuleProperties* record() { return reinterpret_cast<wire::ModuleProperties*>(bytes + kPad); }
    // Offset from the record's start of the first changed byte in [from, to), or INT_MIN.
    int changed(int from, int to) const {
        // Offsets are relative to the record's start, so a negative `from` reaches into the front
        // pad: changed(-64, 0) scans the 64 bytes before it.
        for (int i = from; i < to; ++i)
            if (bytes[static_cast<int>(kPad) + i] != pattern) return i;
        // INT_MIN serves as "nothing changed", since no scanned offset can equal it.
        return INT_MIN;
    }
    int changedOutside() const {
        const int size = static_cast<int>(sizeof(wire::ModuleProperties));
        // The front pad is checked first; its first changed byte is reported, else the first
        // changed byte in the back pad.
        const int before = changed(-static_cast<int>(kPad), 0);
        return before != INT_MIN ? before : changed(size, size + static_cast<int>(kPad));
    }
    int32_t stamp() const {
        int32_t value;
        // Read by memcpy from the stamp's offset in the padded buffer.
        std::memcpy(&value, bytes + kPad + offsetof(wire::ModuleProperties, stamp), sizeof value);
        return value;
    }
};

std::string loads(CheckContext& context) {
    const std::string& path = context.libraryPath();
    try {
        // checkFile reports a bad file as a LoadError, whose message becomes the failure.
        Library::checkFile(path);
    } catch (const LoadError& error) {
        fail(error.what());
    }
#if defined(_WIN32)
    HMODULE module = LoadLibraryW(wideFromUtf8(path).c_str());
    if (!module) fail(format("cannot load %s: Windows error %lu", path.c_str(), GetLastError()));
    FreeLibrary(module);
#else
    // RTLD_NOW: every symbol the library needs must resolve now.
    const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace for later loads.
    void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) fail(format("cannot load %s: %s", path.c_str(), dlerror()));
    dlclose(handle);
#endif
    return "loads with every symbol resolved";
}

std::string exports(CheckContext& context) {
    const Library& library = context.library();
    // Both exports must resolve to non-null functions.
    require(library.getModuleProperties() && library.makeModule(), "an export resolved to null");
    return "getModuleProperties and makeModule";
}

// Three calls on records filled with three different patterns. A text word
// counts as written when it differs from its round's pattern in at least two
// rounds: a pointer can equal at most one of the patterns, so a module that
// writes the same address every time always shows, wherever it is loaded.
std::string description(CheckContext& context) {
    const Library& library = context.library();
    static const char* const kNames[3] = {"id", "name", "about"};
    // A text written at an address whose bytes all equal one fill looks unwritten in that round
    // only. A pointer 0xA5A5A5A5 matches round 0 but still differs in rounds 1 and 2, and a null
    // pointer looks unwritten only in round 2.
    const unsigned char kFills[3] = {0xA5, 0x5A, 0x00};
    const char* words[3][3] = {};  // [round][text]
    bool written[3][3] = {};
    for (int round = 0; round < 3; ++round) {
        PropertiesProbe probe(kFills[round]);
        // Index 0 must answer nonzero.
        const int32_t answer = library.getModuleProperties()(0, probe.record());
        require(answer != 0, "getModuleProperties(0) answered 0");
        const wire::ModuleProperties& p = *probe.record();
        const char* const roundWords[3] = {p.id, p.name, p.about};
        for (int t = 0; t < 3; ++t) {
            words[round][t] = roundWords[t];
            // Text t occupies bytes 4t..4t+3: id at 0..3, name at 4..7 and about at 8..11.
            written[round][t] = probe.changed(4 * t, 4 * t + 4) != INT_MIN;
        }
        // Bytes 12..19 must stay untouched; the stamp at 20..23 is not judged here.
        const int unused = probe.changed(12, 20);
        require(unused == INT_MIN, format("getModuleProperties(0) wrote byte %d, which is never written", unused));
        const int outside = probe.changedOutside();
        require(outside == INT_MIN,
                format("getModuleProperties(0) wrote byte %d, outside the 24-byte record", outside));
    }
    std::string texts[3];
    for (int t = 0; t < 3; ++t) {
        // Sums the bools, giving how many of the three rounds showed a write.
        const int rounds = written[0][t] + written[1][t] + written[2][t];
        require(rounds >= 2, format("getModuleProperties(0) did not write %s", kNames[t]));
        // The address is taken from round 0 if written there, else from round 1; with two written
        // rounds, one of these is always written.
        const char* address = written[0][t] ? words[0][t] : words[1][t];
        require(address != nullptr, format("getModuleProperties(0) left %s null", kNames[t]));
        // All three rounds are compared. An unwritten round still holds its pattern, which must
        // then equal the address, as with 0xA5A5A5A5 in round 0.
        for (int round = 0; round < 3; ++round)
            require(words[round][t] == address,
                    format("%s changed between calls: %p then %p", kNames[t], static_cast<const void*>(address),
                           static_cast<const void*>(words[round][t])));
        // The text is copied from the module's address, which was checked for null just above.
        texts[t] = address;
    }
    return format("id \"%s\", name \"%s\", about %zu bytes, stable over 3 calls", texts[0].c_str(), texts[1].c_str(),
                  texts[2].size());
}

const int32_t kOtherIndexes[] = {1, -1, 1000, 2, INT_MAX, INT_MIN};

std::string stamp(CheckContext& context) {
    const Library& library = context.library();
    // The stamp must be written for index 0 and for indexes the module does not serve.
    for (int32_t index : {0, 1, -1, 1000, INT_MAX}) {
        PropertiesProbe probe(0xC3);
        library.getModuleProperties()(index, probe.record());
        require(probe.stamp() == wire::kStamp,
                format("getModuleProperties(%d) left stamp %d, not %d", index, probe.stamp(), wire::kStamp));
    }
    return format("stamp %d for indexes 0, 1, -1, 1000, INT_MAX", wire::kStamp);
}

std::string otherIndexes(CheckContext& context) {
    const Library& library = context.library();
    for (int32_t index : kOtherIndexes) {
        PropertiesProbe probe(0x3C);
        const int32_t answer = library.getModuleProperties()(index, probe.record());
        require(answer == 0, format("getModuleProperties(%d) answered %d, not 0", index, answer));
        // Bytes 0..19 must keep the pattern; only the stamp may change.
        const int written = probe.changed(0, 20);
        require(written == INT_MIN,
                format("getModuleProperties(%d) wrote byte %d; only the stamp (bytes 20..23) may be", index, written));
        const int outside = probe.changedOutside();
        require(outside == INT_MIN,
                format("getModuleProperties(%d) wrote byte %d, outside the 24-byte record", index, outside));
    }
    return "indexes 1, -1, 1000, 2, INT_MAX, INT_MIN answer 0 and write only the stamp";
}

// Stub host callback that ignores its arguments and answers 0 to every request.
intptr_t PLUGHOST_CDECL silentHost(wire::ModuleRecord*, int32_t, int32_t, int32_t, void*, float) { return 0; }

std::string makeRejects(CheckContext& context) {
    const Library& library = context.library();
    // Each pair is {index, profile}: four bad indexes with profile 1, four bad profiles with index
    // 0, and both wrong at once.
    const int32_t cases[][2] = {{1, 1}, {-1, 1}, {1000, 1}, {INT_MIN, 1}, {0, 0}, {0, 2}, {0, -1}, {0, 1000}, {1, 0}};
    for (const auto& c : cases) {
        wire::ModuleRecord* record = library.makeModule()(c[0], c[1], &silentHost, nullptr);
        if (record) {
            // Closed through its own record when it looks like one, so nothing is left behind.
            if (record->magic == wire::kModuleMagic && record->dispatchEntry)
                record->dispatchEntry(record, static_cast<int32_t>(wire::code(wire::ModuleRequest::Close)), 0, 0, nullptr, 0.0f);
            // Fails after the Close, so an accepted record still gets closed first.
            fail(format("makeModule(index %d, profile %d) answered a record, not null", c[0], c[1]));
        }
    }
    return "null for every index but 0 and every profile but 1";
}

}  // namespace

void addLibraryChecks(std::vector<Check>& checks) {
    checks.push_back({"library.load", &loads, true,
                      "the file is a whole 32-bit library of this platform and loads with every symbol resolved"});
    checks.push_back({"library.exports", &exports, true,
                      "getModuleProperties and makeModule are exported by name"});
    checks.push_back({"library.description", &description, false,
                      "getModuleProperties(0) fills id, name and about, the same texts at the same addresses on every call, and writes nothing else"});
    checks.push_back({"library.stamp", &stamp, false,
                      "the stamp word is 2230 for index 0 and for other indexes"});
    checks.push_back({"library.other-indexes", &otherIndexes, false,
                      "getModuleProperties answers 0 for every index but 0 and writes only the stamp"});
    checks.push_back({"library.make-rejects", &makeRejects, false,
                      "makeModule answers null for every index but 0 and every profile but 1"});
}

}  // namespace plughost::validate
