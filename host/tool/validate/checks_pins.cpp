// pins.*: the pin descriptions and how an instance copes with a host that
// counts fewer or more pins than it describes.
#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "check.h"
#include "driver.h"

namespace plughost::validate {
namespace {

// Checks the pin descriptions a module gives and how it behaves when the host's pin count
// disagrees with them. Descriptions are read as raw 32-bit words, so two reads, two instances, or
// reads before and after Open can be compared word by word; words 3 to 5 are compared by the text
// they point at rather than by address. A probe buffer, padded on both sides of the record, shows
// any write beyond the record's eight words. Two fill patterns show whether the flags word is
// written whole. addPinChecks registers the five checks by name, each with a one-line summary.
constexpr int32_t kDescriptionLimit = 256;

// Every description word by word, asked through the record on a zeroed record.
std::vector<std::array<uint32_t, 8>> readDescriptions(Instance& instance) {
    std::vector<std::array<uint32_t, 8>> descriptions;
    // Reading stops at the first index the module answers false for, or after kDescriptionLimit
    // descriptions. A module that answers true for every index therefore yields 256 entries rather
    // than looping forever.
    for (int32_t d = 0; d < kDescriptionLimit; ++d) {
        wire::PinProperties properties;
        // Zeroing first means a field the module leaves unset reads as 0 on every read, so
        // leftover stack content cannot make two reads differ.
        std::memset(&properties, 0, sizeof properties);
        if (!instance.getPinProperties(d, &properties)) break;
        std::array<uint32_t, 8> words;
        // Copies the record's bytes into the eight words of one entry, so whole descriptions
        // compare with == and can be reported word by word.
        std::memcpy(words.data(), &properties, sizeof properties);
        descriptions.push_back(words);
    }
    return descriptions;
}

// Treats a description word as the address of a C string and returns its text, showing a null word
// as "(null)". Two instances whose name strings sit at different addresses still compare equal
// when the texts match.
std::string text(uint32_t word) {
    const char* s = reinterpret_cast<const char*>(static_cast<uintptr_t>(word));
    return s ? std::string(s) : std::string("(null)");
}

std::string stable(CheckContext& context) {
    const Library& library = context.library();
    auto first = Instance::make(library);
    auto second = Instance::make(library);
    // Both instances are made before any reading, so the last comparison is between two instances
    // alive at the same time.
    require(first && second, "makeModule(0, 1) answered null");
    const auto a = readDescriptions(*first);
    // A second read of the same instance, before Open, must give the same count and every word
    // unchanged.
    const auto again = readDescriptions(*first);
    require(a.size() == again.size(),
            format("%zu descriptions, then %zu on the same instance", a.size(), again.size()));
    for (size_t d = 0; d < a.size(); ++d)
        for (int w = 0; w < 8; ++w)
            require(a[d][w] == again[d][w], format("description %zu word %d changed between calls: 0x%08X then 0x%08X",
                                                   d, w, static_cast<unsigned>(a[d][w]),
                                                   static_cast<unsigned>(again[d][w])));
    // Only the first instance is opened; its descriptions must still equal the ones read before
    // Open.
    first->open();
    const auto afterOpen = readDescriptions(*first);
    require(afterOpen == a, "the descriptions changed after Open");
    const auto b = readDescriptions(*second);
    require(a.size() == b.size(), format("%zu descriptions on one instance, %zu on another", a.size(), b.size()));
    for (size_t d = 0; d < a.size(); ++d) {
        // The variable is per instance; the rest must agree, texts by content.
        for (int w : {1, 2, 6, 7})
            require(a[d][w] == b[d][w], format("description %zu word %d differs between instances", d, w));
        // Both words must be null, or both non-null with equal texts. For example, two separate
        // copies of one name at different addresses pass, but a null against a non-null word
        // fails.
        for (int w : {3, 4, 5})
            require((a[d][w] == 0) == (b[d][w] == 0) && (a[d][w] == 0 || text(a[d][w]) == text(b[d][w])),
                    format("description %zu text word %d differs between instances", d, w));
    }
    first->close();
    second->close();
    return format("%zu descriptions, the same on every call, after Open and on another instance", a.size());
}

std::string names(CheckContext& context) {
    const Library& library = context.library();
    // shapeOf(library) makes and closes its own instance just to read the pins.
    const Shape shape = shapeOf(library);
    std::set<std::string> seen;
    for (int32_t pin = 0; pin < static_cast<int32_t>(shape.pins.size()); ++pin) {
        const char* name = shape.pins[pin].properties.name;
        require(name != nullptr, format("pin %d has a null name", pin));
        require(*name != '\0', format("pin %d has an empty name", pin));
        // insert's second member is false for a name already in the set, so the later pin of a
        // repeated pair is the one reported.
        require(seen.insert(name).second, format("pin %d repeats the name \"%s\"", pin, name));
    }
    return format("%zu pins, names set and unique", shape.pins.size());
}

std::string variables(CheckContext& context) {
    const Library& library = context.library();
    auto instance = Instance::make(library);
    require(instance != nullptr, "makeModule(0, 1) answered null");
    const Shape shape = shapeOf(*instance);
    std::set<uintptr_t> seen;
    // The record's own address range is off limits to pin variables.
    const auto recordStart = reinterpret_cast<uintptr_t>(instance->record());
    int audio = 0;
    for (int32_t pin = 0; pin < static_cast<int32_t>(shape.pins.size()); ++pin) {
        const wire::PinProperties& p = shape.pins[pin].properties;
        // Only AudioStream pins must have a variable; pins of other datatypes are neither checked
        // nor counted.
        if (p.datatype != wire::datatype::kAudioStream) continue;
        ++audio;
        const auto address = reinterpret_cast<uintptr_t>(p.variableAddress);
        require(address != 0, format("AudioStream pin %d (%s) has no variable", pin, shape.pinName(pin).c_str()));
        // The variable holds a float pointer, so its address must be a multiple of
        // alignof(float*).
        require(address % alignof(float*) == 0, format("pin %d's variable %p is misaligned", pin, p.variableAddress));
        // Passes when the pointer-sized variable ends at or before the record's start, or begins
        // at or after its end. With 8-byte pointers, a variable at recordStart - 8 passes and one
        // at recordStart - 4 fails.
        require(address + sizeof(float*) <= recordStart || address >= recordStart + sizeof(wire::ModuleRecord),
                format("pin %d's variable %p lies inside the module record", pin, p.variableAddress));
        // Compares against every earlier variable's pointer-sized span. Two pins at one address,
        // or spans closer than a pointer's size, fail.
        for (uintptr_t other : seen)
            require(address + sizeof(float*) <= other || other + sizeof(float*) <= address,
                    format("pin %d's variable %p overlaps another pin's", pin, p.variableAddress));
        seen.insert(address);
    }
    instance->close();
    return format("%d AudioStream pins, each with its own variable", audio);
}

// The record inside a larger patterned buffer: words 0..5 may change, word 6
// (flags) only to the same known bits whatever the pattern, word 7 and
// everything around the record never.
struct DescriptionProbe {
    // Sixteen padding words on each side of the eight record words, 40 words in all.
    static constexpr int kPad = 16;
    uint32_t words[kPad + 8 + kPad];
    uint32_t pattern;
    explicit DescriptionProbe(uint32_t fill) : pattern(fill) { std::fill(std::begin(words), std::end(words), fill); }
    wire::PinProperties* record() { return reinterpret_cast<wire::PinProperties*>(words + kPad); }
    // Returns the first changed padding word as an index relative to the record's word 0: the word
    // just before the record gives -1, the word just after gives 8. INT_MIN means no padding
    // changed. The leading pad is scanned before the trailing one.
    int changedOutside() const {
        for (int i = 0; i < kPad; ++i)
            if (words[i] != pattern) return i - kPad;
        for (int i = kPad + 8; i < kPad * 2 + 8; ++i)
            if (words[i] != pattern) return i - kPad;
        return INT_MIN;
    }
    // Reads word w of the record itself, 0 to 7.
    uint32_t word(int w) const { return words[kPad + w]; }
};

std::string recordBounds(CheckContext& context) {
    const Library& library = context.library();
    auto instance = Instance::make(library);
    require(instance != nullptr, "makeModule(0, 1) answered null");
    const auto count = static_cast<int32_t>(readDescriptions(*instance).size());
    constexpr uint32_t kKnownFlags = wire::pin_flags::kRepeat | wire::pin_flags::kNoPin | wire::pin_flags::kForcePin;
    std::vector<int32_t> indexes;
    for (int32_t d = 0; d < count; ++d) indexes.push_back(d);
    // Five indexes outside the described range must all be refused. With 3 descriptions, the list
    // is 0, 1, 2, 3, 4, 1000, -1, INT_MIN.
    for (int32_t d : {count, count + 1, 1000, -1, INT_MIN}) indexes.push_back(d);
    int flagWriters = 0;
    for (int32_t d : indexes) {
        const bool described = d >= 0 && d < count;
        // Each index is read twice, over two different fill patterns. A value the module writes
        // whole lands the same in both, while a word it leaves alone keeps each probe's own
        // pattern.
        DescriptionProbe first(0xA5A5A5A5u), second(0x5A5A5A5Au);
        const bool answerFirst = instance->getPinProperties(d, first.record());
        const bool answerSecond = instance->getPinProperties(d, second.record());
        // Both answers must be true exactly for described indexes and false for all others; the
        // message wording depends on which case failed.
        require(answerFirst == described && answerSecond == described,
                format("GetPinProperties(%d) answered %s", d, described ? "0 for a description it gave before"
                                                                        : "non-zero past the last description"));
        for (DescriptionProbe* probe : {&first, &second}) {
            const int outside = probe->changedOutside();
            require(outside == INT_MIN,
                    format("GetPinProperties(%d) wrote word %d, outside the 32-byte record", d, outside));
            // Word 7 must keep the fill pattern, for refused indexes as well as described ones.
            require(probe->word(7) == probe->pattern,
                    format("GetPinProperties(%d) wrote word 7 (reserved) = 0x%08X", d,
                           static_cast<unsigned>(probe->word(7))));
        }
        // Word 6 counts as written if it differs from the pattern in either probe.
        const bool flagsWritten = first.word(6) != first.pattern || second.word(6) != second.pattern;
        if (flagsWritten) {
            ++flagWriters;
            // A written flags word must read the same over both patterns and hold no bit outside
            // kRepeat, kNoPin and kForcePin. Setting or clearing single bits of the existing word
            // would leave pattern bits that differ between the two probes.
            require(first.word(6) == second.word(6) && (first.word(6) & ~kKnownFlags) == 0,
                    format("GetPinProperties(%d) wrote word 6 (flags) as 0x%08X over one pattern and 0x%08X over "
                           "another; flags words must be written whole with known bits",
                           d, static_cast<unsigned>(first.word(6)), static_cast<unsigned>(second.word(6))));
        }
    }
    instance->close();
    // The flag count is appended only when non-zero; the inner format's temporary string lives
    // until the outer format call returns.
    return format("%d descriptions and 5 past them: nothing written outside words 0..5%s", count,
                  flagWriters ? format(" and %d flag words", flagWriters).c_str() : "");
}

std::string hostCounts(CheckContext& context) {
    const Library& library = context.library();
    // Stray requests left from earlier checks are cleared once, here, so the check at the end of
    // each count covers every stray request since this check began.
    clearStrayRequests();
    const Shape shape = shapeOf(library);
    const auto described = static_cast<int32_t>(shape.pins.size());
    // Candidate counts around the described number; sorting and unique drop duplicates. With 1
    // described pin, {0, 1, 0, 1, 2, 9, 1000, -1} becomes -1, 0, 1, 2, 9, 1000.
    std::vector<int32_t> counts = {0, 1, described - 1, described, described + 1, described + 8, 1000, -1};
    std::sort(counts.begin(), counts.end());
    counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
    kit::Random rng(context.seed());
    const Stream stream = makeStream(context.seed(), shape.inputs.size(), 600);
    std::string tried;
    for (int32_t count : counts) {
        DriveSettings settings;
        settings.hostPinCount = count;
        Driver driver(library, stream, randomPlan(rng, stream.frames, 200, 30), settings);
        // The Driver applies hostPinCount only when it is 0 or more, so -1 is written to the
        // instance after construction, with buffers already bound for its earlier pin count.
        if (count < 0) driver.instance().pinCount = count;
        driver.start();
        // Pin states go to one past the larger of the host count and the described count, capped
        // at 10 past the described count. With 4 described pins and a count of 1000, pins 0
        // through 14 get states.
        const int32_t last = std::max(count, described) + 1;
        for (int32_t pin = 0; pin <= std::min(last, described + 10); ++pin)
            for (int32_t state : {2, 1, 0, 2}) driver.instance().sendPinState(pin, static_cast<wire::PinState>(state));
        // Streaming is also sent to the host count itself and to pins 999 and 1000, skipping
        // negative pins.
        for (int32_t pin : {count, 999, 1000})
            if (pin >= 0) driver.instance().sendPinState(pin, wire::PinState::Streaming);
        driver.runAll();
        driver.close();
        // Unwritten and non-finite outputs are not checked here; only writes outside a block,
        // changed inputs and requests from inside processEntry fail a count.
        for (Fault fault : {Fault::OutOfBlock, Fault::InputChanged, Fault::RequestInProcess})
            require(!driver.faults.has(fault), format("host counting %d pins: ", count) + driver.faults.describe(fault));
        requireNoStrayRequests(format("with the host counting %d pins", count).c_str());
        tried += (tried.empty() ? "" : ", ") + std::to_string(count);
    }
    return format("host counts %s of %d described: no crash, nothing written outside the buffers", tried.c_str(),
                  described);
}

}  // namespace

void addPinChecks(std::vector<Check>& checks) {
    checks.push_back({"pins.stable", &stable, false,
                      "pin descriptions are the same on every call, after Open and on another instance"});
    checks.push_back({"pins.names", &names, false,
                      "every pin has a name and no two share one"});
    checks.push_back({"pins.variables", &variables, false,
                      "each AudioStream pin has a buffer variable of its own"});
    checks.push_back({"pins.record-bounds", &recordBounds, false,
                      "GetPinProperties writes nothing outside the record, also past the last description"});
    checks.push_back({"pins.host-counts", &hostCounts, false,
                      "a host that counts fewer or more pins than described causes no crash and no stray write"});
}

}  // namespace plughost::validate
