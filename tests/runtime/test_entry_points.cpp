// The two exports, the record they hand out and the instance's life.
#include <doctest/doctest.h>

#include <cstring>

#include "alloc_counter.h"
#include "probe_module.h"

using namespace testing;

namespace {

// Which bytes of a 32-byte host record a call writes. The record is filled
// with two different patterns in turn: a written byte can match at most one of
// them, so even a written pointer that happens to hold a pattern byte shows.
template <class Call>
std::string bytesWritten(Call call) {
    // Both buffers are 32 bytes, longer than the 24-byte ModuleProperties, so a write past the
    // record also shows in the last eight positions.
    unsigned char first[32], second[32];
    for (int i = 0; i < 32; ++i) {
        // The patterns differ at every position, because 0xA0 + i equals 0x31 + 3 * i only if 2 *
        // i equals 0x6F, which is odd. No written value can therefore match both.
        first[i] = static_cast<unsigned char>(0xA0 + i);
        second[i] = static_cast<unsigned char>(0x31 + 3 * i);
    }
    call(reinterpret_cast<sem::ModuleProperties*>(first));
    call(reinterpret_cast<sem::ModuleProperties*>(second));
    std::string map;
    for (int i = 0; i < 32; ++i) {
        // A byte counts as kept only when both runs left its pattern in place; otherwise the map
        // gets 'x'.
        const bool kept = first[i] == static_cast<unsigned char>(0xA0 + i) &&
                          second[i] == static_cast<unsigned char>(0x31 + 3 * i);
        map += kept ? '.' : 'x';
    }
    return map;
}

}  // namespace

TEST_CASE("getModuleProperties writes the stamp always and the texts for index 0 only") {
    struct Case {
        int32_t index;
        int32_t result;
        const char* changed;
    };
    // With 4-byte fields, index 0 writes id, name and about at bytes 0 to 11 and stamp at bytes 20
    // to 23. Bytes 12 to 19 stay untouched, and bytes 24 to 31 lie past the record. Any other
    // index writes only the stamp.
    const Case cases[] = {
        {0, 1, "xxxxxxxxxxxx........xxxx........"},
        {1, 0, "....................xxxx........"},
        {-1, 0, "....................xxxx........"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.index);
        int32_t results[2] = {};
        int32_t stamps[2] = {};
        // call counts the two runs, so each run's result and stamp land in their own slot.
        int call = 0;
        const std::string written = bytesWritten([&](sem::ModuleProperties* properties) {
            results[call] = ProbeEntry::getModuleProperties(c.index, properties);
            stamps[call++] = properties->stamp;
        });
        CHECK(written == c.changed);
        CHECK(results[0] == c.result);
        CHECK(results[1] == c.result);
        // 2230 is the format's stamp, written for every index.
        CHECK(stamps[0] == 2230);
        CHECK(stamps[1] == 2230);
    }
    sem::ModuleProperties properties{};
    ProbeEntry::getModuleProperties(0, &properties);
    CHECK(std::string(properties.id) == "probe");
    CHECK(ProbeEntry::getModuleProperties(0, nullptr) == 0);  // a null record is answered, not written through
}

TEST_CASE("makeModule answers null for any index or profile but 0 and 1, allocating nothing") {
    // total counts every allocation made so far. Equal afterwards means each refusal happens
    // before anything is allocated.
    const int64_t before = AllocCounter::total();
    // Profile 2, index 1 and index -1 are each refused; only index 0 with profile 1 makes a
    // module.
    CHECK(ProbeEntry::makeModule(0, 2, nullptr, nullptr) == nullptr);
    CHECK(ProbeEntry::makeModule(1, 1, nullptr, nullptr) == nullptr);
    CHECK(ProbeEntry::makeModule(-1, 1, nullptr, nullptr) == nullptr);
    CHECK(AllocCounter::total() == before);
}

TEST_CASE("makeModule answers null when the instance cannot be allocated") {
    // The next allocation fails, and makeModule must answer that with null.
    AllocCounter::failNext(1);
    CHECK(ProbeEntry::makeModule(0, 1, nullptr, nullptr) == nullptr);
}

TEST_CASE("a fresh record reads magic, version, handle, object, entries and zeros") {
    auto library = probeLibrary();
    int handle = 0;
    // The address of handle is passed as the host handle so the record can be checked for it.
    auto instance = plughost::Instance::make(library, 0, 1, true, &handle);
    REQUIRE(instance);
    // Twelve 32-bit words are the record's 48 bytes. The format's offsets are 4 apart, so each
    // pointer fills one word.
    uint32_t words[12];
    std::memcpy(words, instance->record(), sizeof words);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(instance->record());
    // The lowest-addressed byte is the magic's low byte 0x4C and byte 3 is its high byte 0x53, so
    // the magic is stored low byte first.
    CHECK(bytes[0] == 0x4C);
    CHECK(bytes[3] == 0x53);
    CHECK(words[0] == 0x5345504Cu);
    CHECK(words[1] == 1u);
    CHECK(words[2] == reinterpret_cast<uintptr_t>(&handle));
    CHECK(words[3] == reinterpret_cast<uintptr_t>(static_cast<sem::ModuleBase*>(&probeOf(*instance))));
    CHECK(words[4] == 0u);
    // dispatchEntry and eventEntry only have to be set. processEntry must be idleProcess until a
    // routine is installed.
    CHECK(words[5] != 0u);
    CHECK(words[6] == reinterpret_cast<uintptr_t>(&sem::ModuleBase::idleProcess));
    CHECK(words[7] != 0u);
    // reserved32 and the words after it read zero.
    for (int i = 8; i < 12; ++i) CHECK(words[i] == 0u);
    CHECK(instance->requests.empty());  // construction asks the host nothing
}

TEST_CASE("before open the processing routine touches no buffer") {
    ProbeModule::descriptions() = {{5, 0, true}};
    auto library = probeLibrary();
    auto instance = plughost::Instance::make(library);
    float buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Pin 0 has a buffer bound, yet nothing opened the module, so no pin table exists to reach it.
    instance->bindBuffer(0, buffer);
    instance->process(0, 8);
    instance->process(2, -1);
    // Neither call, including the one with a negative second argument, changes a sample.
    for (int i = 0; i < 8; ++i) CHECK(buffer[i] == static_cast<float>(i + 1));
}

TEST_CASE("instances without a callback work and every instance is its own") {
    auto library = probeLibrary();
    // false leaves this instance without a host callback.
    auto silent = plughost::Instance::make(library, 0, 1, false);
    REQUIRE(silent);
    silent->open();
    CHECK(probeOf(*silent).pinCount() == 0);  // no host: no pins
    CHECK(codeAddress(probeOf(*silent).processRoutine().code) == codeAddress(&sem::ModuleBase::idleProcess));
    auto other = plughost::Instance::make(library);
    // A second instance from the same library gets a record and an object of its own.
    CHECK(other->record() != silent->record());
    CHECK(other->record()->object != silent->record()->object);
    CHECK(silent->close());
    CHECK(plughost::Instance::strayRequests().empty());
}

TEST_CASE("close answers 1 and frees everything, with or without open, after any number of opens") {
    // One pin over a module variable, one of datatype 0 with own storage and one AudioStream with
    // own storage, so close has each kind of storage to free.
    ProbeModule::descriptions() = {{5, 0, true}, {0, 0, false}, {5, 0, false}};
    auto library = probeLibrary();
    ProbeModule::endings().reserve(4);  // the log's own storage is not the instance's
    for (int opens = 0; opens < 3; ++opens) {
        CAPTURE(opens);
        ProbeModule::endings().clear();
        // live counts allocations not yet freed; it must return to this value once the Instance is
        // gone.
        const int64_t before = AllocCounter::live();
        {
            auto instance = plughost::Instance::make(library);
            instance->pinCount = 3;
            // Zero, one or two opens. A second open rebuilds the table, so close must free
            // whatever the last one left.
            for (int i = 0; i < opens; ++i) instance->open();
            // What the host side keeps lives in the Instance; the module's own part must be gone after close.
            CHECK(instance->close());
            // Close runs once and then the module is destroyed, in that order, whatever the number
            // of opens.
            CHECK(ProbeModule::endings() == std::vector<std::string>{"close", "destroyed"});
            CHECK_FALSE(instance->alive());
        }
        CHECK(AllocCounter::live() == before);
    }
}

TEST_CASE("a pin table that cannot be allocated leaves the instance without pins") {
    ProbeModule::descriptions() = {{5, 0, true}, {5, 0, true}};
    auto library = probeLibrary();
    auto instance = plughost::Instance::make(library);
    instance->requests.reserve(16);  // the host's own log must not take the failing allocation
    // The next allocation, the pin table's during open, fails.
    AllocCounter::failNext(1);
    instance->open();
    // Open survives the failure and reports no pins.
    CHECK(probeOf(*instance).pinCount() == 0);
    instance->sendPinState(0, plughost::wire::PinState::Streaming);  // nothing to reach
    CHECK(probeOf(*instance).statesSeen.empty());
}
