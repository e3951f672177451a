// One module instance driven as a host drives it: this side answers every
// request the instance makes, keeps the module's pin variables pointing at the
// host's buffers, and records every request so that callers can check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "plughost/library.h"
#include "plughost/wire.h"

namespace plughost {

struct Request {
    const wire::ModuleRecord* record;  // as the instance passed it
    int32_t opcode;                   // wire::HostRequest
    int32_t index;
    int32_t value;
    intptr_t pointer;
    float opt;
    intptr_t answer;
    bool duringProcess;   // made from inside processEntry
    wire::HostEvent event; // the copied event, for AddEvent
};

struct StateReport {
    int32_t pin;
    wire::PinState state;
    int32_t clock;
};

// A description that takes a pin, as the host counts pins.
struct DescribedPin {
    int32_t description;  // description index
    wire::PinProperties properties;
};

// The descriptions that take a pin, in order, asked through the record's
// dispatch entry from index 0 until the module answers 0 (at most `limit`).
// The host counts exactly these pins, so a Repeat flag never adds one here:
// Repeat only fills table entries a host counts beyond the descriptions.
std::vector<DescribedPin> describePins(wire::ModuleRecord* record, int32_t limit = 256);

class Instance {
public:
    // makeModule(index, profile); null when it answers null. withCallback false passes a null HostCallback.
    static std::unique_ptr<Instance> make(const Library& library, int32_t index = 0, int32_t profile = 1,
                                          bool withCallback = true, void* hostHandle = nullptr);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();  // closes the instance if it is still alive

    wire::ModuleRecord* record() const { return moduleRecord; }
    bool alive() const { return moduleRecord != nullptr; }

    // --- what this host answers -------------------------------------------
    // The described pins; read once at make (before any request is logged it is cleared).
    const std::vector<DescribedPin>& pins() const { return describedPins; }
    // GetPinCount; defaults to the number of described pins.
    int32_t pinCount = 0;
    int32_t sampleClock = 0;
    std::map<int32_t, int32_t> blockStartClock;  // per pin; blockStart when absent
    int32_t blockStart = 0;
    // Points the module's variable for pin at buffer (when the pin has one) and
    // answers GetPinBuffer for it.
    void bindBuffer(int32_t pin, float* buffer);
    float* boundBuffer(int32_t pin) const;
    intptr_t addEventAnswer = 0;

    // --- driving ----------------------------------------------------------
    intptr_t dispatch(uint32_t opcode, int32_t index = 0, int32_t value = 0, void* ptr = nullptr, float opt = 0.0f);
    void open();
    bool close();  // true when Close answered 1; the instance is gone either way
    void setSampleRate(float rate);
    void setBlockSize(int32_t size);
    bool getPinProperties(int32_t index, wire::PinProperties* properties);
    void deliver(const wire::HostEvent& event);
    void sendPinState(int32_t pin, wire::PinState state);
    // Inline: a one-frame loop makes a call per instance and frame.
    void process(int32_t bufferOffset, int32_t sampleFrames) {
        processing = true;
        moduleRecord->processEntry(moduleRecord->object, bufferOffset, sampleFrames);
        processing = false;
    }

    // --- what the instance did --------------------------------------------
    // The first keptLimit requests and reports are kept, every one counted,
    // so that a module that asks on every sample cannot grow the host; a
    // host that needs only their count keeps fewer requests (keptRequests).
    size_t keptLimit = SIZE_MAX;
    size_t keptRequests = SIZE_MAX;
    std::vector<Request> requests;
    std::vector<StateReport> reports;
    uint64_t requestCount = 0, reportCount = 0;
    std::map<int32_t, StateReport> lastReport;  // per pin, for up to keptLimit pins
    int32_t routineChanges = 0;
    void clearLog();

    // Requests that named a record no live instance owns: the first
    // kKeptStrayRequests of them. Instances may run on several threads (each
    // on one at a time): strays are kept under a lock; read them while no
    // instance runs.
    static constexpr size_t kKeptStrayRequests = 100000;
    static std::vector<Request>& strayRequests();

private:
    explicit Instance(wire::ModuleRecord* record);
    intptr_t answer(Request& request);
    static intptr_t PLUGHOST_CDECL hostCallback(wire::ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                                           void* ptr, float opt);

    wire::ModuleRecord* moduleRecord;
    std::vector<DescribedPin> describedPins;
    std::vector<float*> buffers;  // per pin bound
    bool processing = false;
};

}  // namespace plughost
