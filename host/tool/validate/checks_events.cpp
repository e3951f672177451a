// events.*: pin-state changes for every pin and state, for pins that do not
// exist and events of unknown types, before and after Open.
#include <climits>
#include <cstring>

#include "check.h"
#include "driver.h"

namespace plughost::validate {
namespace {

// Frames processed after each event once the instance is open; the driver is also built with a
// single plan block of this size. A stream of 2048 frames holds 32 such blocks before send has to
// rewind.
constexpr int32_t kBlock = 64;
// Length of the generated input stream in frames; send rewinds the driver before a block would run
// past it.
constexpr int32_t kStreamFrames = 2048;

// The state reports an event gave: only on output pins, and with a state the
// format knows whenever every pin holds one (a module may pass on a state it
// was sent, so reports right after an out-of-range state are not held to it).
void verifyReports(const Driver& driver, const Instance& instance, size_t from, bool statesValid,
                   const std::string& what) {
    // Scanning starts at `from`, so requests logged before the event under test are not judged
    // again.
    for (size_t r = from; r < instance.requests.size(); ++r) {
        const Request& request = instance.requests[r];
        // Only SetPinState requests are judged; every other opcode is skipped.
        if (request.opcode != wire::code(wire::HostRequest::SetPinState)) continue;
        require(driver.shape().isOutput(request.index),
                format("%s: SetPinState on pin %d (%s), which is no output", what.c_str(), request.index,
                       driver.shape().pinName(request.index).c_str()));
        // When statesValid is false the range test is waived: after state 7 is sent to a pin, a
        // report of 7 passes.
        require(!statesValid || (request.value >= 0 && request.value <= 2),
                format("%s: SetPinState on %s with state %d, outside 0..2", what.c_str(),
                       driver.shape().pinName(request.index).c_str(), request.value));
    }
}

// Holds one driven instance for a whole check. Members are initialised in declaration order
// (shape, stream, driver), which the constructor needs: the stream takes its channel count from
// shape, and the driver reads the stream.
class EventRun {
public:
    explicit EventRun(CheckContext& context)
        : shape(shapeOf(context.library())),
          stream(makeStream(context.seed(), shape.inputs.size(), kStreamFrames)),
          driver(context.library(), stream, {{0, kBlock}}) {
        // Clears requests logged before this run, so the check judges only its own.
        clearStrayRequests();
    }

    // Delivers the event and, once open, processes a block after it.
    void send(const wire::HostEvent& event, bool statesValid, const std::string& what) {
        Instance& instance = driver.instance();
        // The driver's clock is advanced for the event only after Open; before it, no block has
        // run.
        if (opened) driver.clockForEvents();
        const size_t before = instance.requests.size();
        // The module gets a copy, and a bytewise comparison with the original afterwards shows any
        // write into the event record.
        wire::HostEvent copy = event;
        instance.deliver(copy);
        require(std::memcmp(&copy, &event, sizeof copy) == 0, what + ": the module wrote into the event record");
        // `before` was taken before delivery, so only requests this event caused are verified.
        verifyReports(driver, instance, before, statesValid, what);
        requireNoStrayRequests(what.c_str());
        ++events;
        if (opened) {
            // Rewinds when the next block would run past the stream: at position 1984 the block
            // ends at 2048 and runs; at 2048 it would end at 2112, so the driver rewinds first.
            if (driver.streamPosition() + kBlock > kStreamFrames) driver.rewind();
            driver.processBlock(0, kBlock);
            if (driver.faults.any()) fail("processing after " + what + ": " + driver.faults.describeFirst());
        }
    }
    // Builds a pin-state event for one pin and passes it to send with the matching state rule.
    void sendState(int32_t pin, int32_t state, const char* when) {
        // The event carries the instance's current sample clock and the state in its third field.
        // The pin goes in the fifth field through an unsigned cast, so a negative pin wraps: -1
        // becomes 0xFFFFFFFF.
        const wire::HostEvent event{driver.instance().sampleClock,
                                   wire::code(wire::EventType::PinStateChange), state, 0,
                                   static_cast<uint32_t>(pin), 0};
        // Only states 0..2 count as valid, so reports that follow state 7 are not range-checked.
        send(event, state >= 0 && state <= 2, format("state %d on pin %d %s", state, pin, when));
    }
    void open() {
        driver.start();
        // Set after start, so every later send clocks the driver and processes a block.
        opened = true;
        requireNoStrayRequests("at Open");
    }
    void close() {
        driver.close();
        requireNoStrayRequests("at Close");
    }

    Shape shape;
    Stream stream;
    Driver driver;
    // Decides whether send clocks the driver and processes a block after the event.
    bool opened = false;
    // Counts delivered events for the check's summary line.
    int events = 0;
};

// The three in-range states followed by 7, which lies outside them.
const int32_t kStates[] = {0, 1, 2, 7};

std::string pinStates(CheckContext& context) {
    EventRun run(context);
    const auto pins = static_cast<int32_t>(run.shape.pins.size());
    // Phase 0 runs before Open and phase 1 after it, on the same instance, so phase 1 starts from
    // the states phase 0 left.
    for (int phase = 0; phase < 2; ++phase) {
        const char* when = phase ? "after Open" : "before Open";
        if (phase) run.open();
        for (int32_t pin = 0; pin < pins; ++pin) {
            for (int32_t state : kStates) run.sendState(pin, state, when);
            run.sendState(pin, 2, when);  // back to a known state before the next pin
        }
    }
    run.close();
    // Each pin gets five sends per phase, so a module with two pins reports 20 events.
    return format("%d events: every pin with states 0, 1, 2 and 7, before and after Open", run.events);
}

std::string missingPins(CheckContext& context) {
    EventRun run(context);
    const auto pins = static_cast<int32_t>(run.shape.pins.size());
    // Pins just past the end, far past it, negative and at the integer extremes. Through the cast
    // in sendState, -1 and INT_MIN arrive as large unsigned pin values.
    const int32_t missing[] = {pins, pins + 1, 1000, -1, 0x10000, INT_MAX, INT_MIN};
    for (int phase = 0; phase < 2; ++phase) {
        const char* when = phase ? "after Open" : "before Open";
        if (phase) run.open();
        for (int32_t pin : missing)
            for (int32_t state : kStates) run.sendState(pin, state, when);
    }
    run.close();
    return format("%d events for pins %d, %d, 1000, -1, 65536, INT_MAX and INT_MIN, before and after Open",
                  run.events, pins, pins + 1);
}

std::string unknownTypes(CheckContext& context) {
    EventRun run(context);
    // Seeded from the context, so a given seed yields the same event fields on every run.
    kit::Random rng(context.seed());
    const int32_t types[] = {1, 3, 4, 5, 20, 22, 23, 100, -1, INT_MAX, INT_MIN};
    const auto pins = static_cast<int32_t>(run.shape.pins.size());
    for (int phase = 0; phase < 2; ++phase) {
        const char* when = phase ? "after Open" : "before Open";
        if (phase) run.open();
        for (int32_t type : types) {
            for (int i = 0; i < 4; ++i) {
                // The first two of the four events per type carry a pin-sized payload from
                // range(0, pins); the last two carry a raw random word.
                const uint32_t payload = i < 2 ? static_cast<uint32_t>(rng.range(0, pins)) : rng.next();
                // Every other field is random as well, with the state-like third field drawn from
                // range(-3, 9).
                const wire::HostEvent event{run.driver.instance().sampleClock, type, rng.range(-3, 9), rng.next(),
                                           payload, 0};
                // Passes true because no out-of-range pin state is sent here, so any SetPinState
                // report must lie in 0..2.
                run.send(event, true, format("event type %d (payload %u) %s", type, payload, when));
            }
        }
    }
    run.close();
    return format("%d events of types 1, 3, 4, 5, 20, 22, 23, 100, -1, INT_MAX, INT_MIN, before and after Open",
                  run.events);
}

}  // namespace

// Appends the three event checks. Each entry pairs a name and the function that runs it with a
// flag and a one-line summary.
void addEventChecks(std::vector<Check>& checks) {
    checks.push_back({"events.pin-states", &pinStates, false,
                      "pin state events with every state, before and after Open, are taken cleanly"});
    checks.push_back({"events.missing-pins", &missingPins, false,
                      "events for pins that do not exist are ignored without a crash"});
    checks.push_back({"events.unknown-types", &unknownTypes, false,
                      "events of unknown types are ignored without a crash"});
}

}  // namespace plughost::validate
