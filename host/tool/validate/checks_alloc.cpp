// alloc.*: no heap allocation inside processEntry, and everything an instance
// allocates between makeModule and Close freed by its Close. The instance is
// driven by a bare host that allocates nothing itself, and counting is on only
// while the module's own code runs.
#include <array>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "check.h"
#include "driver.h"

namespace plughost::validate {
namespace {

// This is the block size set in configure plus headroom. The largest kBlocks entry, offset 255
// plus 4001 frames, reaches 4256, within the 4352 samples of each buffer.
constexpr int32_t kCapacity = 4096 + 256;
constexpr int32_t kMaxPins = 64;

// Counting begins with a phase, so closeFrees can name where the oldest live block came from.
// kPhaseNames follows this order.
enum Phase : int32_t { kMake, kDescribe, kConfigure, kOpen, kEvents, kProcess, kSecondOpen, kClose, kPhases };
const char* const kPhaseNames[kPhases] = {"makeModule", "GetPinProperties", "SetSampleRate/SetBlockSize", "Open",
                                          "pin events", "processEntry", "the second Open", "Close"};

// Answers from fixed storage: nothing here may touch the heap.
struct BareHost {
    int32_t pinCount = 0;
    std::array<float*, kMaxPins> buffers{};

    // The callback ignores its record argument and finds the host through this static.
    // BareInstance's constructor sets it, and close clears it.
    static BareHost* current;
    static intptr_t PLUGHOST_CDECL callback(wire::ModuleRecord*, int32_t opcode, int32_t index, int32_t, void*, float) {
        switch (static_cast<wire::HostRequest>(opcode)) {
        case wire::HostRequest::GetPinCount: return current->pinCount;
        case wire::HostRequest::GetPinBuffer:
            // Indices past pinCount but below kMaxPins return the null entries left by the array's
            // zero initialisation; indices outside 0..kMaxPins return 0 directly.
            return index >= 0 && index < kMaxPins ? reinterpret_cast<intptr_t>(current->buffers[index]) : 0;
        default: return 0;
        }
    }
};
BareHost* BareHost::current = nullptr;

class BareInstance {
public:
    explicit BareInstance(const Library& library, bool countSetup) : count(countSetup) {
        BareHost::current = &host;
        // All pin storage is allocated and filled here, before counting begins in makeModule, so
        // the host's own buffers do not enter the totals.
        storage.assign(kMaxPins, std::vector<float>(kCapacity, 0.0f));
        // A fixed seed gives the same input samples on every run.
        kit::Random rng(7);
        for (auto& buffer : storage)
            for (float& sample : buffer) sample = rng.uniform(-1.0f, 1.0f);
        run(kMake, [&] { record = library.makeModule()(0, 1, &BareHost::callback, nullptr); });
        require(record != nullptr, "makeModule(0, 1) answered null");
        run(kDescribe, [&] {
            // Pins 0, 1, ... are asked for until the module answers 0 or kMaxPins is reached. Each
            // entry is zeroed first, so fields the module leaves unset read as 0.
            for (described = 0; described < kMaxPins; ++described) {
                std::memset(&pins[described], 0, sizeof pins[described]);
                if (!dispatch(wire::ModuleRequest::GetPinProperties, described, 0, &pins[described])) break;
            }
        });
        host.pinCount = described;
        for (int32_t pin = 0; pin < described; ++pin) {
            host.buffers[pin] = storage[pin].data();
            // Audio pins with a variable address get their buffer pointer written there directly,
            // as well as being offered through GetPinBuffer.
            if (pins[pin].datatype == wire::datatype::kAudioStream && pins[pin].variableAddress)
                *static_cast<float**>(pins[pin].variableAddress) = storage[pin].data();
        }
    }

    template <class Body>
    void run(Phase phase, Body body) {
        // With count false, only process() turns counting on, so processAllocates measures
        // processEntry alone.
        if (count) alloc::begin(phase);
        body();
        alloc::end();
    }
    intptr_t dispatch(wire::ModuleRequest op, int32_t index = 0, int32_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return record->dispatchEntry(record, static_cast<int32_t>(op), index, value, ptr, opt);
    }
    void configure() {
        run(kConfigure, [&] {
            dispatch(wire::ModuleRequest::SetSampleRate, 0, 0, nullptr, 48000.0f);
            dispatch(wire::ModuleRequest::SetBlockSize, 0, 4096);
        });
    }
    void open(Phase phase) { run(phase, [&] { dispatch(wire::ModuleRequest::Open); }); }
    void events() {
        run(kEvents, [&] {
            // Each pin index from 0 through described, inclusive, gets the state sequence 2, 1, 0,
            // 2.
            for (int32_t pin = 0; pin <= described; ++pin)
                for (int32_t state : {2, 1, 0, 2}) {
                    const wire::HostEvent event{0, wire::code(wire::EventType::PinStateChange), state, 0,
                                               static_cast<uint32_t>(pin), 0};
                    record->eventEntry(record->object, &event);
                }
        });
    }
    // Counted on its own when only processing is measured.
    void process(int32_t offset, int32_t frames, bool countThis) {
        // countThis lets a single call be counted while setup stayed uncounted.
        if (countThis || count) alloc::begin(kProcess);
        record->processEntry(record->object, offset, frames);
        alloc::end();
    }
    void close() {
        run(kClose, [&] { dispatch(wire::ModuleRequest::Close); });
        // Clearing record and the static host pointer leaves no route from these objects to the
        // closed module.
        record = nullptr;
        BareHost::current = nullptr;
    }

    wire::ModuleRecord* record = nullptr;

private:
    bool count;
    BareHost host;
    std::vector<std::vector<float>> storage;
    std::array<wire::PinProperties, kMaxPins> pins{};
    int32_t described = 0;
};

// These are offset and frame pairs: a single frame, odd sizes, the full block size and zero
// frames. Each offset plus frames fits kCapacity.
const Block kBlocks[] = {{0, 1}, {0, 64}, {17, 1000}, {0, 4096}, {255, 4001}, {3, 17}, {0, 0}};

void requireCounting() {
    if (!alloc::available()) throw CheckSkipped(alloc::unavailableReason());
}

std::string processAllocates(CheckContext& context) {
    requireCounting();
    const Library& library = context.library();
    // Live tracking and totals are cleared first, so only this instance's allocations are counted.
    alloc::forgetLive();
    alloc::resetTotals();
    BareInstance instance(library, false);
    instance.configure();
    instance.open(kOpen);
    instance.events();
    int32_t calls = 0;
    // Three rounds over the seven blocks make 21 processEntry calls.
    for (int round = 0; round < 3; ++round)
        for (const Block& block : kBlocks) {
            instance.process(block.offset, block.frames, true);
            ++calls;
        }
    const alloc::Totals totals = alloc::totals();
    instance.close();
    if (totals.allocations > 0)
        fail(format("%lld heap allocation(s), %lld bytes, inside processEntry over %d calls (first: %zu bytes)",
                    static_cast<long long>(totals.allocations), static_cast<long long>(totals.bytes), calls,
                    totals.firstSize));
    return format("no allocation in %d processEntry calls of 0 to 4096 frames%s", calls,
                  totals.frees ? format(" (%lld frees)", static_cast<long long>(totals.frees)).c_str() : "");
}

std::string closeFrees(CheckContext& context) {
    requireCounting();
    const Library& library = context.library();
    alloc::forgetLive();
    alloc::resetTotals();
    // count is true here, so every phase from makeModule to Close is counted and its live blocks
    // are tracked.
    BareInstance instance(library, true);
    instance.configure();
    instance.open(kOpen);
    instance.events();
    for (const Block& block : kBlocks) instance.process(block.offset, block.frames, false);
    // A second Open follows processing, with more events and blocks after it, so memory allocated
    // at either Open must also be freed by Close.
    instance.open(kSecondOpen);
    instance.events();
    for (const Block& block : kBlocks) instance.process(block.offset, block.frames, false);
    instance.close();
    const alloc::Live live = alloc::live();
    const alloc::Totals totals = alloc::totals();
    // Live tracking is cleared after it is read, so none of this instance's blocks remain for a
    // later check.
    alloc::forgetLive();
    // An overflowed tracker gives an incomplete live count, so the check fails instead of passing
    // on it.
    require(!live.overflowed, "more live blocks than the counter can follow");
    if (live.blocks > 0)
        fail(format("%lld block(s), %lld bytes, allocated between makeModule and Close are still live after Close "
                    "(oldest: %zu bytes from %s)",
                    static_cast<long long>(live.blocks), static_cast<long long>(live.bytes), live.firstSize,
                    live.firstPhase >= 0 && live.firstPhase < kPhases ? kPhaseNames[live.firstPhase] : "?"));
    return format("%lld allocation(s), %lld bytes, from makeModule to Close; all freed by Close",
                  static_cast<long long>(totals.allocations), static_cast<long long>(totals.bytes));
}

}  // namespace

// Neither check is a gate, so a failure here skips none of the library's other checks.
void addAllocChecks(std::vector<Check>& checks) {
    checks.push_back({"alloc.process", &processAllocates, false,
                      "processEntry allocates no memory"});
    checks.push_back({"alloc.close-frees", &closeFrees, false,
                      "Close frees everything allocated since makeModule"});
}

}  // namespace plughost::validate
