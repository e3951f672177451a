/*
 * Interprets fuzzer bytes as a program of host actions on two module instances made from the given
 * deliverables, such as binding, aliasing and filling buffers, opening, processing, delivering
 * events, describing pins and the module, and dispatching any opcode. A reference latch and a
 * report model predict what each process call should write and which state reports each event
 * should bring, and the guarded buffers hold the expected words. After every action both slots are
 * checked word by word and report by report, and a request that names no live instance ends the
 * run. Every finding prints the deliverable, slot, action and op before it aborts.
 */
#include "program.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "plughost/instance.h"
#include "plughost/float_bits.h"
#include "plughost/test_kit.h"
#include "report_model.h"

namespace fuzzing {
namespace {

namespace kit = plughost::kit;
using plughost::bitsOf;
using plughost::floatOf;

constexpr int32_t kSlots = 2;        // two instances, interleaved
constexpr int32_t kHostPins = 10;    // pin positions the host binds: every described one and some past them
constexpr int32_t kMaxSize = 1024;   // largest buffer, in samples

// Where a finding happened, for the message.
struct Where {
    const char* deliverable = "";
    int32_t slot = 0;
    int32_t action = 0;
    // op names the action being run and is set by step before the action starts. action counts
    // from 1, because go's initial make runs as action 0.
    const char* op = "";
} where;

// FUZZ_TRACE=1 prints each action, to see what a seed or a finding does.
const bool trace = std::getenv("FUZZ_TRACE") != nullptr;

// Prints the current position to stderr, then aborts, so the fuzzer records a crash. It never
// returns, so callers need no path after it.
[[noreturn]] void finding(const char* format, ...) {
    std::fprintf(stderr, "\nFINDING in %s, slot %d, action %d (%s): ", where.deliverable, where.slot, where.action,
                 where.op);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");
    std::abort();
}

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data(data), left(size) {}
    bool more() const { return left > 0; }
    // Past the end every read is 0, so any prefix is a whole program.
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *data++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t word() { return u16() | static_cast<uint32_t>(u16()) << 16; }
    // Mostly edge values, now and then any bits at all.
    uint32_t sample() {
        const uint8_t b = byte();
        // A byte below 0xE0 (224 of the 256 values) picks one of kit::kSpecials by modulo. The
        // rest take the next four bytes as raw bits.
        return b < 0xE0 ? kit::kSpecials[b % kit::kSpecialCount] : word();
    }

private:
    const uint8_t* data;
    size_t left;
};

// Held runs of edge values and plain ones, from a seed.
std::vector<uint32_t> pattern(uint32_t seed, int32_t n) {
    kit::Random random(seed);
    return kit::edgeSignal(random, static_cast<size_t>(n));
}

// Every word of a buffer must hold what the host wrote or what the model says.
void check(const kit::GuardedBuffer& buffer, int32_t pin) {
    // firstChange names the first word that differs from what was written or expected, and it can
    // report words outside the buffer. An index outside 0..size-1 is reported as the guard zone.
    if (const auto change = buffer.firstChange()) {
        const int32_t at = change->index;
        finding("buffer of pin %d (size %d) word %d %s: holds 0x%08X (%g), expected 0x%08X (%g)", pin, buffer.size(),
                at, at < 0 || at >= buffer.size() ? "in the guard zone" : "", change->found,
                static_cast<double>(floatOf(change->found)), change->expected,
                static_cast<double>(floatOf(change->expected)));
    }
}

// One host-side instance and everything predicted about it. A Slot with a null instance is free,
// and closeSlot resets a slot to that state.
struct Slot {
    const Deliverable* deliverable = nullptr;
    std::unique_ptr<plughost::Instance> instance;
    // bound[pin] is the buffer the host gave the instance for that pin, or null. The pointer is
    // shared, so two aliased pins keep the same buffer alive.
    std::shared_ptr<kit::GuardedBuffer> bound[kHostPins];
    // Both models are rebuilt from the deliverable's config on each make.
    std::optional<testing::ReferenceLatch> model;
    std::optional<testing::ReportModel> reports;
    // These count how many of the instance's reports and requests earlier checks have already
    // accepted. checkSlot moves them up after each check.
    size_t reportsChecked = 0;
    size_t requestsSeen = 0;
    bool opened = false;
    // Without a callback, openAction opens the report model with a pin count of 0.
    bool withCallback = true;
    // The number of pins the config describes. make requires the instance to list exactly this
    // many.
    int32_t described = 0;
};

// Holds one input's reader and both slots for the whole interpretation. pending[s] collects the
// reports expected from slot s since its last check.
class Run {
public:
    Run(const uint8_t* data, size_t size, const Deliverable* deliverables, size_t count)
        : reader(data, size), deliverables(deliverables), count(count) {}

    void go() {
        where = Where{};
        // Slot 0 starts made, counted in full and bound, so that most inputs do real work at once.
        const Deliverable& first = deliverables[reader.byte() % count];
        where.deliverable = first.name;
        // Index 0, profile 1, a callback and no handle form the only call that make expects to
        // yield a record. A pinCount of -1 keeps the instance's own count.
        make(slots[0], first, 0, 1, true, nullptr, -1);
        // Each described pin gets a 256-sample buffer seeded with its own pin number.
        if (slots[0].instance)
            for (int32_t pin = 0; pin < slots[0].described; ++pin) bindNew(slots[0], pin, 256, pin);
        // Each remaining byte starts an action. Every action except pin count reads its operands
        // before looking at the slot, so the stream stays aligned whether or not the slot holds an
        // instance.
        while (reader.more()) {
            ++where.action;
            step();
        }
        // Closing checks each slot one last time and requires Close to answer 1.
        for (Slot& slot : slots) closeSlot(slot);
        where.op = "end";
        checkStray();
    }

private:
    void step() {
        const uint8_t op = reader.byte();
        // Bit 4 of the op byte picks the slot and the low four bits pick the action; bits 5 to 7
        // are ignored. For example, 0x13 fills in slot 1 and 0x03 fills in slot 0.
        const int32_t s = (op >> 4) & 1;
        Slot& slot = slots[s];
        where.slot = s;
        where.deliverable = slot.deliverable ? slot.deliverable->name : "(none)";
        switch (op & 0x0F) {
        case 0: where.op = "make"; makeAction(slot); break;
        case 1: where.op = "bind"; bindAction(slot); break;
        case 2: where.op = "alias"; aliasAction(slot); break;
        case 3: where.op = "fill"; fillAction(slot); break;
        case 4: where.op = "open"; openAction(slot); break;
        case 5: where.op = "close"; closeSlot(slot); break;
        case 6: where.op = "event"; eventAction(slot); break;
        case 7:
        // Two of the sixteen codes mean process, so it comes up twice as often as most actions.
        case 8: where.op = "process"; processAction(slot); break;
        case 9: where.op = "rate/block"; rateAction(slot); break;
        case 10: where.op = "describe pin"; describePinAction(slot); break;
        case 11: where.op = "describe module"; describeModuleAction(slot); break;
        case 12: where.op = "dispatch"; dispatchAction(slot); break;
        case 13: where.op = "routine/notify/custom"; miscAction(slot); break;
        // Overwrites the instance's pinCount with a value from 0 to 7. The report model keeps the
        // count it was opened with until the next open.
        case 14: where.op = "pin count"; if (slot.instance) slot.instance->pinCount = reader.byte() % 8; break;
        default: where.op = "pattern"; patternAction(slot); break;
        }
        if (trace) std::fprintf(stderr, "action %d slot %d %s %s\n", where.action, s, where.op, where.deliverable);
        // Both slots are checked after every action, so a stray write into the other slot's
        // buffers is caught at the action that made it.
        for (Slot& each : slots) checkSlot(each);
        checkStray();
    }

    // --- life -------------------------------------------------------------

    void make(Slot& slot, const Deliverable& d, int32_t index, int32_t profile, bool withCallback, void* handle,
              int32_t pinCount) {
        // Closing first checks and ends whatever the slot held, so a remake never leaves an
        // instance behind.
        closeSlot(slot);
        // The library list is never freed, so each library outlives every instance made from it
        // across all inputs.
        static std::vector<plughost::Library>* libraries = nullptr;
        if (!libraries) libraries = new std::vector<plughost::Library>();  // lives as long as the process
        plughost::Library* library = nullptr;
        for (plughost::Library& l : *libraries)
            if (l.name() == d.name) library = &l;  // one library per deliverable
        if (!library) {
            libraries->push_back(plughost::Library::linkedIn(d.getModuleProperties, d.makeModule, d.name));
            library = &libraries->back();
        }
        auto instance = plughost::Instance::make(*library, index, profile, withCallback, handle);
        // Only index 0 with profile 1 must give a record. Any other pair must answer null, and a
        // mismatch either way is a finding.
        const bool wanted = index == 0 && profile == 1;
        if (!instance) {
            if (wanted) finding("makeModule(0, 1) answered null");
            return;
        }
        if (!wanted) finding("makeModule(%d, %d) answered a record", index, profile);
        const plughost::wire::ModuleRecord* record = instance->record();
        // A fresh record must carry the module magic and version, a non-null object and all three
        // entries. It must also hand back the handle it was given.
        if (record->magic != sem::kModuleMagic || record->version != sem::kModuleVersion || !record->object ||
            !record->dispatchEntry || !record->processEntry || !record->eventEntry || record->hostHandle != handle)
            finding("fresh record malformed");
        slot.deliverable = &d;
        slot.withCallback = withCallback;
        slot.described = testing::ReportModel(d.config).describedPins();
        if (static_cast<int32_t>(instance->pins().size()) != slot.described)
            finding("%d pins described, expected %d", static_cast<int32_t>(instance->pins().size()), slot.described);
        // A negative pinCount leaves the instance with the count it came with.
        if (pinCount >= 0) instance->pinCount = pinCount;
        slot.instance = std::move(instance);
        // The models restart with the instance. The checked counts go back to zero, and the slot
        // counts as unopened until an open action.
        slot.model.emplace(d.config);
        slot.reports.emplace(d.config);
        slot.reportsChecked = 0;
        slot.requestsSeen = 0;
        slot.opened = false;
    }

    void makeAction(Slot& slot) {
        const Deliverable& d = deliverables[reader.byte() % count];
        const uint8_t shape = reader.byte();
        // Bits 0 and 1 both set, one shape in four, reads a full word as the index, which is
        // otherwise 0. Bits 2 and 3 do the same for the profile, which is otherwise 1. Most makes
        // therefore use the pair that must succeed.
        const int32_t index = (shape & 0x03) == 0x03 ? static_cast<int32_t>(reader.word()) : 0;
        const int32_t profile = (shape & 0x0C) == 0x0C ? static_cast<int32_t>(reader.word()) : 1;
        const bool withCallback = (shape & 0x10) == 0;
        // Bit 4 drops the callback. Bit 5 reads a word as an opaque handle, and make checks that
        // the record returns it in hostHandle.
        void* handle = (shape & 0x20) ? reinterpret_cast<void*>(static_cast<uintptr_t>(reader.word())) : nullptr;
        where.deliverable = d.name;
        make(slot, d, index, profile, withCallback, handle, reader.byte() % 8);
    }

    void closeSlot(Slot& slot) {
        if (!slot.instance) return;
        // The check runs while the instance still exists, so pending expectations are settled
        // first. The reset then drops the slot's hold on its buffers.
        checkSlot(slot);
        if (!slot.instance->close()) finding("Close did not answer 1");
        slot = Slot{};
    }

    void openAction(Slot& slot) {
        if (!slot.instance) return;
        // Open may come more than once, and each time it opens the model and the report model
        // again.
        slot.instance->open();
        slot.opened = true;
        // Element 0 of the Threshold buffer as it is now, whatever offset blocks have later.
        std::optional<float> thresholdAtOpen;
        // Pin 3 is read as the Threshold input. With a fixed threshold, or no buffer on pin 3, the
        // model opens with no value.
        if (!slot.deliverable->config.fixedThreshold && slot.bound[3]) thresholdAtOpen = floatOf(slot.bound[3]->expected(0));
        slot.model->open(thresholdAtOpen ? &*thresholdAtOpen : nullptr);
        slot.reports->open(slot.withCallback ? slot.instance->pinCount : 0);
    }

    // --- buffers ----------------------------------------------------------

    void bindNew(Slot& slot, int32_t pin, int32_t size, uint32_t seed) {
        std::shared_ptr<kit::GuardedBuffer> buffer;
        // Size 0 binds a null pointer. Otherwise the seed's pattern is written into the buffer,
        // and those words become what check expects.
        if (size > 0) {
            buffer = std::make_shared<kit::GuardedBuffer>(size);
            const std::vector<uint32_t> values = pattern(seed, size);
            for (int32_t i = 0; i < size; ++i) buffer->write(i, values[static_cast<size_t>(i)]);
        }
        bind(slot, pin, std::move(buffer));
    }

    void bind(Slot& slot, int32_t pin, std::shared_ptr<kit::GuardedBuffer> buffer) {
        // The instance is told first. Then the slot keeps the new buffer in place of the one bound
        // before.
        slot.instance->bindBuffer(pin, buffer ? buffer->samples() : nullptr);
        slot.bound[pin] = std::move(buffer);
    }

    void bindAction(Slot& slot) {
        const int32_t pin = reader.byte() % kHostPins;
        const int32_t size = reader.u16() % (kMaxSize + 1);  // 0: a null buffer variable
        const uint32_t seed = reader.byte();
        if (slot.instance) bindNew(slot, pin, size, seed);
    }

    // Two pins of one instance on one buffer, as a host processing in place has them.
    void aliasAction(Slot& slot) {
        const int32_t pin = reader.byte() % kHostPins, other = reader.byte() % kHostPins;
        // Shares the other pin's buffer. If the other pin has none, this unbinds the pin.
        if (slot.instance) bind(slot, pin, slot.bound[other]);
    }

    void fillAction(Slot& slot) {
        const int32_t pin = reader.byte() % kHostPins;
        const int32_t start = reader.u16() % kMaxSize;
        // Writes up to 32 samples from start on, wrapping at the buffer's end; for example, start
        // 1000 in a 100-sample buffer writes at 0, 1 and so on. The samples are read even when no
        // buffer is bound.
        const int32_t n = reader.byte() % 33;
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t value = reader.sample();
            kit::GuardedBuffer* buffer = slot.instance ? slot.bound[pin].get() : nullptr;
            if (buffer) buffer->write((start + i) % buffer->size(), value);
        }
    }

    // One pin's buffer from a seed; or set and reset from the same seed, reset
    // shifted by 0 to 7 samples, so that their edges meet on one sample or close by.
    void patternAction(Slot& slot) {
        const uint8_t which = reader.byte();
        const uint32_t seed = reader.u16();
        if (!slot.instance) return;
        // Bit 7 pairs pin 0 (set) with pin 1 (reset), and bits 4 to 6 give the shift. Unpaired,
        // which % 10 picks the pin and the shift has no effect. For example, which 0xA0 is paired
        // with shift 2, so reset[i] takes the pattern's word i+2 while set[i] takes word i.
        const bool paired = which & 0x80;
        const int32_t shift = (which >> 4) & 7;
        for (int32_t k = 0; k < (paired ? 2 : 1); ++k) {
            kit::GuardedBuffer* buffer = slot.bound[paired ? k : which % kHostPins].get();
            if (!buffer) continue;
            // The pattern is longer by the shift, so the shifted reads stay inside it.
            const std::vector<uint32_t> values = pattern(seed, buffer->size() + shift);
            for (int32_t i = 0; i < buffer->size(); ++i) buffer->write(i, values[static_cast<size_t>(i + (k ? shift : 0))]);
        }
    }

    // The fewest samples any bound buffer of a described pin holds; kMaxSize when none is bound.
    int32_t shortestBuffer(const Slot& slot) const {
        int32_t shortest = kMaxSize;
        for (int32_t pin = 0; pin < slot.described; ++pin)
            if (slot.bound[pin]) shortest = std::min(shortest, slot.bound[pin]->size());
        return shortest;
    }

    // --- requests ---------------------------------------------------------

    void processAction(Slot& slot) {
        const uint8_t mode = reader.byte();
        const uint16_t a = reader.u16(), b = reader.u16();
        if (!slot.instance) return;
        // limit is at least 1, because a size-0 bind leaves the pin null rather than bound to an
        // empty buffer. So the modulos below never divide by zero.
        const int32_t limit = shortestBuffer(slot);
        int32_t offset, frames;
        switch (mode % 8) {
        // Mode 0 gives a negative offset, from -1 to -64, or down to -1-63·2^24 with bit 7 set.
        // Mode 1 gives a frame count of 0 or below. Modes 2 to 7 give a block inside the shortest
        // buffer; for example, limit 256, a 300 and b 10 give offset 44 and frames 1 + 10 % 212 =
        // 11.
        case 0: offset = -1 - static_cast<int32_t>(a % 64) * (mode & 0x80 ? 1 << 24 : 1), frames = 1 + b % limit; break;
        case 1: offset = a % limit, frames = -static_cast<int32_t>(b) * (mode & 0x80 ? 1 << 15 : 1); break;
        default:
            offset = a % limit;
            frames = 1 + b % (limit - offset);
        }
        testing::ReferenceLatch& model = *slot.model;
        const testing::LatchConfig& config = slot.deliverable->config;
        // The model steps only if the slot is opened, the count is positive, the offset is not
        // negative and every described pin is bound. Otherwise no word gets a new expectation, so
        // any write the instance makes is a finding at the next check.
        bool runs = slot.opened && frames > 0 && offset >= 0;
        for (int32_t pin = 0; pin < slot.described; ++pin) runs = runs && slot.bound[pin];
        if (runs) {
            // Sample by sample, inputs read before outputs are written, so that buffers shared
            // between pins come out as a host processing in place sees them.
            kit::GuardedBuffer& set = *slot.bound[0];
            kit::GuardedBuffer& reset = *slot.bound[1];
            kit::GuardedBuffer& out = *slot.bound[2];
            for (int32_t i = offset; i < offset + frames; ++i) {
                // With a fixed threshold the model gets 0 and pin 3 is not read.
                const float threshold = config.fixedThreshold ? 0.0f : floatOf(slot.bound[3]->expected(i));
                const float level = model.step(floatOf(set.expected(i)), floatOf(reset.expected(i)), threshold);
                out.expect(i, bitsOf(level));
                // The negOut expectation goes to pin 4, and only for complementary configs.
                if (config.complementary) slot.bound[4]->expect(i, bitsOf(model.negOut()));
            }
        }
        if (trace) std::fprintf(stderr, "  process offset %d frames %d: %s\n", offset, frames, runs ? "runs" : "skipped");
        // The call reaches the instance whether or not the model ran, so offsets and counts that
        // should be refused reach the module too.
        slot.instance->process(offset, frames);
    }

    void eventAction(Slot& slot) {
        const uint8_t shape = reader.byte();
        // The type is 0, 2 or 21, or any word when shape's low two bits are both set. That word is
        // read whatever the shape, which keeps the stream aligned.
        const int32_t types[] = {0, 2, 21, static_cast<int32_t>(reader.word())};
        const int32_t type = types[shape & 3];
        // payload is a pin from 0 to 11, two past the host's ten, unless bit 2 asks for any word.
        // value is 0 to 3 unless bit 3 asks for any word.
        const uint32_t payload = (shape & 0x04) ? reader.word() : reader.byte() % (kHostPins + 2);
        const int32_t value = (shape & 0x08) ? static_cast<int32_t>(reader.word()) : reader.byte() % 4;
        const uint32_t extra = (shape & 0x10) ? reader.word() : 0;
        const int32_t timeStamp = static_cast<int32_t>(reader.word());
        const uint32_t base = reader.word();
        const uint8_t position = reader.byte();
        if (!slot.instance) return;
        // The host's clock sits inside every bound buffer; block starts may wrap past it.
        const int32_t at = position % shortestBuffer(slot);
        // For example, with a shortest buffer of 256, position 200 and base 1000, sampleClock
        // becomes 1200 and every pin's block start becomes 1000.
        slot.instance->sampleClock = static_cast<int32_t>(base + static_cast<uint32_t>(at));
        for (int32_t pin = 0; pin < kHostPins; ++pin) slot.instance->blockStartClock[pin] = static_cast<int32_t>(base);

        // Only type 0 events are modelled. The report model gives the reports each one brings,
        // reading bound pins at the event's position and 0 for unbound ones. Other types add
        // nothing to pending, so any report they bring is a finding.
        if (type == 0) {
            const auto sampleAt = [&](int32_t pin) {
                return slot.bound[pin] ? floatOf(slot.bound[pin]->expected(at)) : 0.0f;
            };
            // payload passes through int32_t, so a word above 2^31 reaches the model as a negative
            // pin.
            const int64_t pin = static_cast<int32_t>(payload);
            for (const plughost::StateReport& report :
                 slot.reports->event(pin, value, slot.instance->sampleClock, sampleAt))
                expectedReports(slot).push_back(report);
        }
        if (trace) std::fprintf(stderr, "  event type %d payload %u value %d at %d\n", type, payload, value, at);
        slot.instance->deliver({timeStamp, type, value, extra, payload, 0});
    }

    void rateAction(Slot& slot) {
        const uint8_t which = reader.byte();
        const uint32_t value = reader.word();
        if (!slot.instance) return;
        // An odd which sets the rate from the word's float bits, NaN and infinities included. An
        // even which sets the block size from the word read as a signed number.
        if (which & 1)
            slot.instance->setSampleRate(floatOf(value));
        else
            slot.instance->setBlockSize(static_cast<int32_t>(value));
    }

    void describePinAction(Slot& slot) {
        const uint8_t shape = reader.byte();
        // Bit 7 reads any index. Otherwise (shape % 8) - 1 gives a value from -1 to 6.
        const int32_t index = (shape & 0x80) ? static_cast<int32_t>(reader.word()) : (shape % 8) - 1;
        const uint8_t pattern = reader.byte();
        if (!slot.instance) return;
        uint8_t bytes[sizeof(plughost::wire::PinProperties)];
        // The struct is prefilled with a byte pattern in steps of 7, so every byte the call leaves
        // alone can be compared afterwards.
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(pattern + 7 * i);
        plughost::wire::PinProperties properties;
        std::memcpy(&properties, bytes, sizeof properties);
        const bool answered = slot.instance->getPinProperties(index, &properties);
        // The call must answer exactly when the index lies in 0..described-1.
        const bool valid = index >= 0 && index < slot.described;
        if (answered != valid) finding("GetPinProperties(%d) answered %d", index, answered);
        uint8_t want[sizeof bytes];
        std::memcpy(want, bytes, sizeof want);
        if (valid) {
            // Words 0-3 always, 4 and 5 only where the row has text, 6 and 7 never.
            const plughost::wire::PinProperties& known = slot.instance->pins()[static_cast<size_t>(index)].properties;
            std::memcpy(want, &known, 16);
            if (known.defaultValue) std::memcpy(want + 16, &known.defaultValue, 4);
            if (known.extraText) std::memcpy(want + 20, &known.extraText, 4);
        }
        if (std::memcmp(want, &properties, sizeof want) != 0) finding("GetPinProperties(%d) wrote other words", index);
    }

    void describeModuleAction(Slot& slot) {
        const uint8_t shape = reader.byte();
        const int32_t index = (shape & 0x80) ? static_cast<int32_t>(reader.word()) : (shape % 4) - 1;
        const uint8_t pattern = reader.byte();
        // This action needs no instance and calls the deliverable's getModuleProperties directly.
        // An empty slot takes its deliverable from shape.
        const Deliverable& d = slot.deliverable ? *slot.deliverable : deliverables[shape % count];
        where.deliverable = d.name;
        uint8_t bytes[sizeof(sem::ModuleProperties)];
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(pattern + 11 * i);
        sem::ModuleProperties properties, first;
        std::memcpy(&properties, bytes, sizeof properties);
        std::memcpy(&first, bytes, sizeof first);
        const int32_t answer = d.getModuleProperties(index, &properties);
        // first is prefilled with the same pattern and filled by index 0, and it supplies the
        // expected first 12 bytes.
        d.getModuleProperties(0, &first);
        // Only index 0 answers 1, and every call must set the stamp, failing ones included.
        if (answer != (index == 0 ? 1 : 0)) finding("getModuleProperties(%d) answered %d", index, answer);
        if (properties.stamp != sem::kStamp) finding("getModuleProperties(%d) stamp %d", index, properties.stamp);
        uint8_t want[sizeof bytes];
        std::memcpy(want, bytes, sizeof want);
        // Apart from those 12 bytes on index 0, the call may change only the stamp at bytes 20 to
        // 23. Every other byte must keep the pattern.
        if (index == 0) std::memcpy(want, &first, 12);
        const int32_t stamp = sem::kStamp;
        std::memcpy(want + 20, &stamp, 4);
        if (std::memcmp(want, &properties, sizeof want) != 0) finding("getModuleProperties(%d) wrote other words", index);
        if (!first.id || !first.name || !first.about) finding("getModuleProperties(0) left a text null");
    }

    // Any opcode: the known ones do what their actions do, all others answer 0 and touch nothing.
    void dispatchAction(Slot& slot) {
        const uint32_t opcode = reader.word();
        const int32_t index = static_cast<int32_t>(reader.word()), value = static_cast<int32_t>(reader.word());
        const float opt = floatOf(reader.word());
        if (!slot.instance) return;
        // Opcodes that have an action of their own run it and are checked there. The describe-pin
        // and misc actions then read their operands from the stream, after this action's operands.
        switch (opcode) {
        case 0: openAction(slot); return;
        case 1: closeSlot(slot); return;
        case 2: slot.instance->setSampleRate(opt); return;
        case 3: slot.instance->setBlockSize(value); return;
        case 6: describePinAction(slot); return;
        case 8:
        case 12: break;  // no operation in these modules: checked as unknown ones are
        case 13: miscAction(slot); return;
        default: break;
        }
        // Every other opcode, 8 and 12 included, gets 16 marked words. It must answer 0, leave the
        // words as they were and ask the host nothing since the last check.
        uint32_t scratch[16];
        for (uint32_t& w : scratch) w = 0xC0DE0000u + opcode;
        const intptr_t answer = slot.instance->dispatch(opcode, index, value, scratch, opt);
        if (answer != 0) finding("opcode %u answered %ld", opcode, static_cast<long>(answer));
        for (uint32_t w : scratch)
            if (w != 0xC0DE0000u + opcode) finding("opcode %u wrote through its pointer", opcode);
        if (slot.instance->requests.size() != slot.requestsSeen) finding("opcode %u asked the host", opcode);
    }

    void miscAction(Slot& slot) {
        const uint8_t which = reader.byte();
        const int32_t index = static_cast<int32_t>(reader.word());
        if (!slot.instance) return;
        // which % 3 chooses: 0 describes the routine reference, 1 sends Notify and 2 sends Custom.
        if (which % 3 == 0) {
            const intptr_t answer = slot.instance->dispatch(static_cast<uint32_t>(sem::ModuleOp::DescribeRoutineRef));
            // The answer is read as a pointer to a descriptor. It must list exactly one
            // ProcessRoutineRef, with zero reserved, whose code is the record's processEntry.
            const auto* descriptor = reinterpret_cast<const sem::RoutineRefDescriptor*>(answer);
            if (!descriptor || descriptor->count != 1 || descriptor->size != sizeof(sem::ProcessRoutineRef) ||
                descriptor->reserved != 0 || !descriptor->address)
                finding("DescribeRoutineRef descriptor malformed");
            if (descriptor->address->code != slot.instance->record()->processEntry)
                finding("the described routine is not the record's processEntry");
        } else {
            const auto op = which % 3 == 1 ? sem::ModuleOp::Notify : sem::ModuleOp::Custom;
            uint32_t scratch[16];
            for (uint32_t& w : scratch) w = 0x5EED0000u + which;
            // The same word goes in as both index and value. The call must answer 0 and leave the
            // marked words alone.
            const intptr_t answer = slot.instance->dispatch(static_cast<uint32_t>(op), index, index, scratch);
            if (answer != 0) finding("Notify/Custom answered %ld", static_cast<long>(answer));
            for (uint32_t w : scratch)
                if (w != 0x5EED0000u + which) finding("Notify/Custom wrote through its pointer");
        }
    }

    // --- checks -----------------------------------------------------------

    std::vector<plughost::StateReport>& expectedReports(Slot& slot) { return pending[&slot - slots]; }

    void checkSlot(Slot& slot) {
        if (!slot.instance) return;
        // Every bound pin is checked, including pins bound past the described ones.
        for (int32_t pin = 0; pin < kHostPins; ++pin)
            if (slot.bound[pin]) check(*slot.bound[pin], pin);
        std::vector<plughost::StateReport>& want = expectedReports(slot);
        const std::vector<plughost::StateReport>& got = slot.instance->reports;
        // The instance must have made exactly the pending reports since the last check, in order,
        // matched on pin, state and clock.
        if (got.size() != slot.reportsChecked + want.size())
            finding("%zu reports, expected %zu", got.size() - slot.reportsChecked, want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const plughost::StateReport& g = got[slot.reportsChecked + i];
            if (g.pin != want[i].pin || g.state != want[i].state || g.clock != want[i].clock)
                finding("report pin %d state %d clock %d, expected pin %d state %d clock %d", g.pin,
                        static_cast<int32_t>(g.state), g.clock, want[i].pin, static_cast<int32_t>(want[i].state),
                        want[i].clock);
        }
        // Moving the counts forward and clearing pending means each report and request is judged
        // only once.
        slot.reportsChecked = got.size();
        slot.requestsSeen = slot.instance->requests.size();
        want.clear();
    }

    void checkStray() {
        // Any request the host could tie to no live instance is a finding, and the first such
        // request is the one named.
        if (!plughost::Instance::strayRequests().empty()) {
            const plughost::Request& r = plughost::Instance::strayRequests().front();
            finding("a request (opcode %d) named a record no live instance owns", r.opcode);
        }
    }

    Reader reader;
    const Deliverable* deliverables;
    size_t count;
    Slot slots[kSlots];
    std::vector<plughost::StateReport> pending[kSlots];
};

}  // namespace

void runProgram(const uint8_t* data, size_t size, const Deliverable* deliverables, size_t count) {
    // Each input gets a fresh Run. Only the library list that make keeps outlives it.
    Run(data, size, deliverables, count).go();
}

}  // namespace fuzzing
