/*
 * Wraps one module record per Instance and routes the module's requests back to it. make asks the
 * library's makeModule for a record, the constructor registers that record in a record-to-instance
 * map, and make then reads the pin descriptions. The static hostCallback receives only the record,
 * so it looks the Instance up in that map to answer and log the request. A Close dispatch removes
 * the record from the map and nulls it, and the destructor sends Close while the instance is still
 * alive. Requests whose record is not in the map go to one process-wide stray list behind a spin
 * lock.
 */
#include "plughost/instance.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace plughost {
namespace {

// Written only while no instance runs (make, close); read by every thread.
std::map<const wire::ModuleRecord*, Instance*>& liveInstances() {
    static std::map<const wire::ModuleRecord*, Instance*> instances;
    return instances;
}

// Held while a stray request is kept. A spin: mingw's win32 thread model has
// no std::mutex, and strays are rare.
std::atomic_flag strayLock = ATOMIC_FLAG_INIT;

// Keeps an entry while the log holds fewer than limit; counts it either way.
template <typename Entry>
void logBounded(std::vector<Entry>& log, uint64_t& count, size_t limit, const Entry& entry) {
    // The count keeps rising past the limit, so count minus the log's size is how many entries
    // were dropped. Example: limit 2 and three calls leave two entries and a count of 3.
    ++count;
    if (log.size() < limit) log.push_back(entry);
}

}  // namespace

// Asks for pin indices 0, 1, 2 and on until the module answers 0 or limit is reached. Pins that
// takesPin rejects are skipped, but later indices are still asked for, and each kept pin carries
// its own index d.
std::vector<DescribedPin> describePins(wire::ModuleRecord* record, int32_t limit) {
    std::vector<DescribedPin> pins;
    for (int32_t d = 0; d < limit; ++d) {
        wire::PinProperties properties;
        // Zeroed so that any field the module leaves unwritten reads as 0, including a null
        // variableAddress.
        std::memset(&properties, 0, sizeof properties);
        const intptr_t answer =
            record->dispatchEntry(record, static_cast<int32_t>(wire::code(wire::ModuleRequest::GetPinProperties)), d,
                                  0, &properties, 0.0f);
        if (answer == 0) break;
        if (wire::takesPin(properties.flags)) pins.push_back({d, properties});
    }
    pins.shrink_to_fit();  // kept by every instance for its life
    return pins;
}

std::unique_ptr<Instance> Instance::make(const Library& library, int32_t index, int32_t profile, bool withCallback,
                                         void* hostHandle) {
    // The record exists before the Instance registers it, so a request the module makes from
    // inside makeModule finds no entry and lands in the stray list.
    wire::ModuleRecord* record = library.makeModule()(index, profile, withCallback ? &hostCallback : nullptr, hostHandle);
    if (!record) return nullptr;
    std::unique_ptr<Instance> instance(new Instance(record));
    instance->describedPins = describePins(record);
    // Counts only the kept pins, and is what GetPinCount answers.
    instance->pinCount = static_cast<int32_t>(instance->describedPins.size());
    return instance;
}

Instance::Instance(wire::ModuleRecord* record) : moduleRecord(record) { liveInstances()[record] = this; }

Instance::~Instance() {
    // alive() turns false once a Close dispatch has nulled the record, so a module closed
    // explicitly is not sent Close twice.
    if (alive()) close();
}

void Instance::bindBuffer(int32_t pin, float* buffer) {
    if (pin < 0) return;
    if (static_cast<size_t>(pin) >= buffers.size()) buffers.resize(static_cast<size_t>(pin) + 1, nullptr);
    buffers[static_cast<size_t>(pin)] = buffer;
    if (pin >= 0 && pin < static_cast<int32_t>(describedPins.size())) {
        // When the pin's properties give a variable address, the buffer pointer is also stored
        // there, so the module sees the new buffer without asking for it.
        if (void* variable = describedPins[pin].properties.variableAddress) *static_cast<float**>(variable) = buffer;
    }
}

float* Instance::boundBuffer(int32_t pin) const {
    return pin >= 0 && static_cast<size_t>(pin) < buffers.size() ? buffers[static_cast<size_t>(pin)] : nullptr;
}

intptr_t Instance::dispatch(uint32_t opcode, int32_t index, int32_t value, void* ptr, float opt) {
    // Close is dispatched first and unregistered only after, so requests the module makes while
    // closing are still answered by this instance; later ones become strays.
    if (opcode == wire::code(wire::ModuleRequest::Close)) {
        const intptr_t result = moduleRecord->dispatchEntry(moduleRecord, static_cast<int32_t>(opcode), index, value,
                                                            ptr, opt);
        liveInstances().erase(moduleRecord);
        moduleRecord = nullptr;
        return result;
    }
    return moduleRecord->dispatchEntry(moduleRecord, static_cast<int32_t>(opcode), index, value, ptr, opt);
}

void Instance::open() { dispatch(wire::code(wire::ModuleRequest::Open)); }
// True only when the module answers Close with 1; the record is dropped either way.
bool Instance::close() { return dispatch(wire::code(wire::ModuleRequest::Close)) == 1; }
void Instance::setSampleRate(float rate) { dispatch(wire::code(wire::ModuleRequest::SetSampleRate), 0, 0, nullptr, rate); }
void Instance::setBlockSize(int32_t size) { dispatch(wire::code(wire::ModuleRequest::SetBlockSize), 0, size); }
bool Instance::getPinProperties(int32_t index, wire::PinProperties* properties) {
    return dispatch(wire::code(wire::ModuleRequest::GetPinProperties), index, 0, properties) != 0;
}

void Instance::deliver(const wire::HostEvent& event) { moduleRecord->eventEntry(moduleRecord->object, &event); }

void Instance::sendPinState(int32_t pin, wire::PinState state) {
    deliver({sampleClock, wire::code(wire::EventType::PinStateChange), wire::code(state), 0, static_cast<uint32_t>(pin),
             0});
}

void Instance::clearLog() {
    requests.clear();
    reports.clear();
    requestCount = reportCount = 0;
    lastReport.clear();
    routineChanges = 0;
}

std::vector<Request>& Instance::strayRequests() {
    static std::vector<Request> stray;
    return stray;
}

intptr_t Instance::answer(Request& request) {
    // Marks whether the request came while processing, so checks can tell those requests apart.
    request.duringProcess = processing;
    switch (static_cast<wire::HostRequest>(request.opcode)) {
    case wire::HostRequest::SetPinState: {
        const StateReport report{request.index, static_cast<wire::PinState>(request.value),
                                 static_cast<int32_t>(request.pointer)};
        logBounded(reports, reportCount, keptLimit, report);
        // Once lastReport holds keptLimit pins, reports for new pins are not added, while pins
        // already there still take their latest report.
        if (lastReport.size() < keptLimit || lastReport.count(request.index)) lastReport[request.index] = report;
        return 0;
    }
    case wire::HostRequest::GetSampleClock: return sampleClock;
    case wire::HostRequest::GetPinBuffer: return reinterpret_cast<intptr_t>(boundBuffer(request.index));
    case wire::HostRequest::GetBlockStartClock: {
        auto found = blockStartClock.find(request.index);
        // A per-pin entry in blockStartClock overrides the shared blockStart.
        return found == blockStartClock.end() ? blockStart : found->second;
    }
    case wire::HostRequest::GetPinCount: return pinCount;
    case wire::HostRequest::AddEvent:
        // The event is copied out of the module's memory at once, so the log keeps its bytes after
        // the module reuses them; a null pointer leaves the event empty.
        if (request.pointer) std::memcpy(&request.event, reinterpret_cast<const void*>(request.pointer), sizeof request.event);
        return addEventAnswer;
    case wire::HostRequest::ProcessRoutineChanged: ++routineChanges; return 0;
    }
    return 0;
}

intptr_t PLUGHOST_CDECL Instance::hostCallback(wire::ModuleRecord* record, int32_t opcode, int32_t index, int32_t value,
                                          void* ptr, float opt) {
    Request request{record, opcode, index, value, reinterpret_cast<intptr_t>(ptr), opt, 0, false, {}};
    auto found = liveInstances().find(record);
    if (found == liveInstances().end()) {
        // Spins until the flag was clear; the acquire here and the release on clearing order the
        // vector's changes between threads.
        while (strayLock.test_and_set(std::memory_order_acquire)) {
        }
        // Beyond kKeptStrayRequests, strays are answered 0 and dropped without a count.
        if (strayRequests().size() < kKeptStrayRequests) strayRequests().push_back(request);
        strayLock.clear(std::memory_order_release);
        return 0;
    }
    Instance& instance = *found->second;
    // Answered before logging, so the logged request carries its answer.
    request.answer = instance.answer(request);
    logBounded(instance.requests, instance.requestCount, std::min(instance.keptLimit, instance.keptRequests), request);
    return request.answer;
}

}  // namespace plughost
