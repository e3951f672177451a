/*
 * Drives one module instance through a plan of blocks and records what it did wrong. A Driver
 * makes an instance and binds guarded buffers for the pins the host counts; start sets rate and
 * block size and opens it. step and runAll then call processBlock, which copies the next stream
 * frames into the inputs, retags the outputs, calls process, and inspects every buffer and every
 * host request made during the call, adding details to faults and appending the block's output to
 * outputs. runPlan wraps that sequence for one plan, and compareOutputs compares two runs bit for
 * bit. shapeOf sorts the described AudioStream pins into inputs and outputs, whose order the
 * stream's inputs and the outputs follow.
 */
#include "driver.h"

#include <algorithm>
#include <cmath>

#include "check.h"

namespace plughost::validate {
namespace {

// A float is infinite or NaN exactly when all eight exponent bits are set; every other bit pattern
// is finite.
bool finiteBits(uint32_t bits) { return (bits & 0x7F800000u) != 0x7F800000u; }

}  // namespace

std::string floatText(float value) {
    const uint32_t bits = bitsOf(value);
    // NaNs print with their bits because NaNs with different payloads would otherwise print alike;
    // %.9g gives enough digits to tell any two floats apart.
    if (std::isnan(value)) return format("nan(0x%08X)", static_cast<unsigned>(bits));
    return format("%.9g", static_cast<double>(value));
}

const char* hostOpName(int32_t opcode) {
    const char* name = wire::hostRequestName(opcode);
    return name ? name : "unknown";
}

std::string Shape::pinName(int32_t pin) const {
    // Pins out of range, or with a null name, are shown as "pin N" instead.
    if (pin >= 0 && pin < static_cast<int32_t>(pins.size()) && pins[pin].properties.name)
        return pins[pin].properties.name;
    return format("pin %d", pin);
}

bool Shape::isOutput(int32_t pin) const {
    return pin >= 0 && pin < static_cast<int32_t>(pins.size()) &&
           pins[pin].properties.direction == wire::direction::kOutput;
}

Shape shapeOf(const Instance& instance) {
    Shape shape;
    shape.pins = instance.pins();
    for (int32_t pin = 0; pin < static_cast<int32_t>(shape.pins.size()); ++pin) {
        const wire::PinProperties& p = shape.pins[pin].properties;
        if (p.datatype != wire::datatype::kAudioStream) continue;
        (p.direction == wire::direction::kOutput ? shape.outputs : shape.inputs).push_back(pin);
    }
    return shape;
}

Shape shapeOf(const Library& library) {
    auto instance = Instance::make(library);
    require(instance != nullptr, "makeModule(0, 1) answered null");
    Shape shape = shapeOf(*instance);
    instance->close();
    return shape;
}

void Faults::add(Fault fault, const std::string& detail) {
    const auto k = static_cast<size_t>(fault);
    // Only the first detail of each kind is kept; later faults of that kind only raise the count.
    if (count[k]++ == 0) first[k] = detail;
}

bool Faults::any() const {
    return std::any_of(count.begin(), count.end(), [](int64_t n) { return n > 0; });
}

std::string Faults::describe(Fault fault) const {
    const auto k = static_cast<size_t>(fault);
    // Three faults of one kind give the first detail followed by " (and 2 more such calls)".
    if (count[k] <= 1) return first[k];
    return first[k] + format(" (and %lld more such calls)", static_cast<long long>(count[k] - 1));
}

std::string Faults::describeFirst() const {
    for (size_t k = 0; k < kFaultKinds; ++k)
        if (count[k] > 0) return describe(static_cast<Fault>(k));
    return {};
}

Driver::Driver(const Library& library, const Stream& input, Plan blocks, DriveSettings driveSettings)
    : inst(Instance::make(library)), stream(input), plan(std::move(blocks)), settings(driveSettings) {
    require(inst != nullptr, "makeModule(0, 1) answered null");
    pinShape = shapeOf(*inst);
    if (settings.hostPinCount >= 0) inst->pinCount = settings.hostPinCount;
    // capacity is the largest offset plus frames over the plan, with negative frames counted as 0.
    // Blocks {0, 300} and {5, -1} give 300; adding a block {100, 300} gives 400.
    for (const Block& block : plan) capacity = std::max(capacity, block.offset + std::max(block.frames, 0));
    // counted is the pin count after any hostPinCount override; described pins at or above it get
    // no buffer.
    const int32_t counted = inst->pinCount;
    const auto described = static_cast<int32_t>(pinShape.pins.size());
    const auto filledInput = [&](int32_t pin, uint32_t bits) {
        Buffer buffer{pin, false, kit::GuardedBuffer(capacity)};
        for (int32_t i = 0; i < capacity; ++i) buffer.words.write(i, bits);
        buffers.push_back(std::move(buffer));
    };

    for (size_t k = 0; k < pinShape.inputs.size(); ++k) {
        // A module may read an input at Open: every element holds the first sample.
        if (pinShape.inputs[k] < counted)
            filledInput(pinShape.inputs[k], stream.frames > 0 ? bitsOf(stream.inputs[k][0]) : 0u);
    }
    for (int32_t pin : pinShape.outputs)
        if (pin < counted) buffers.push_back({pin, true, kit::GuardedBuffer(capacity)});
    // Pins the host counts beyond the descriptions get zeroed buffers no module should touch.
    for (int32_t pin = described; pin < counted && pin < described + 8; ++pin) filledInput(pin, 0u);
    // Every buffer, including the extra ones, is bound to the instance by pin number.
    for (Buffer& buffer : buffers) inst->bindBuffer(buffer.pin, buffer.words.samples());
    outputs.resize(pinShape.outputs.size());
}

Driver::~Driver() = default;

void Driver::start() {
    int32_t largest = 1;
    for (const Block& block : plan) largest = std::max(largest, block.frames);
    inst->sampleClock = 0;
    inst->setSampleRate(settings.sampleRate);
    // Without a set block size, the largest block in the plan is used, never less than 1.
    inst->setBlockSize(settings.blockSize > 0 ? settings.blockSize : largest);
    inst->open();
    // openTwice sends a second Open right after the first.
    if (settings.openTwice) inst->open();
    // Only inputs the host counts are set streaming, and only after Open.
    for (int32_t pin : pinShape.inputs)
        if (pin < inst->pinCount) inst->sendPinState(pin, wire::PinState::Streaming);
}

bool Driver::step() {
    if (done()) return false;
    const Block block = plan[nextBlock++];
    processBlock(block.offset, block.frames);
    return true;
}

void Driver::runAll() {
    while (step()) {
    }
}

void Driver::close() {
    if (inst->alive()) inst->close();
}

void Driver::clockForEvents() {
    inst->sampleClock = position;
    // The loop runs no pins when pinCount is negative, and stops at 64 pins.
    for (int32_t pin = 0; pin < std::max<int32_t>(inst->pinCount, 0) && pin < 64; ++pin)
        inst->blockStartClock[pin] = position;
}

void Driver::processBlock(int32_t offset, int32_t frames) {
    // available is how many stream frames this block consumes: frames clipped to what is left,
    // never below 0. For example, 300 frames at position 7850 of 8000 give 150, and frames of -1
    // give 0.
    const int32_t available = std::max(0, std::min(frames, stream.frames - position));
    for (Buffer& buffer : buffers) {
        if (buffer.output) {
            // Outputs are retagged before each call, so any sample the module leaves alone still
            // holds the tag afterward.
            buffer.words.retag();
            continue;
        }
        const auto found = std::find(pinShape.inputs.begin(), pinShape.inputs.end(), buffer.pin);
        // An input with no stream frames left keeps its earlier content for this call.
        if (found != pinShape.inputs.end() && available > 0) {
            const std::vector<float>& source = stream.inputs[static_cast<size_t>(found - pinShape.inputs.begin())];
            buffer.words.write(offset, source.data() + position, available);
        }
    }

    inst->sampleClock = position;
    for (int32_t pin = 0; pin < std::max<int32_t>(inst->pinCount, 0) && pin < 64; ++pin)
        inst->blockStartClock[pin] = position - offset;
    // Only requests added during this call are examined, found by recording both list sizes before
    // it.
    const size_t requestsBefore = inst->requests.size();
    const size_t strayBefore = Instance::strayRequests().size();
    ++calls;
    inst->process(offset, frames);

    const std::string call = format("process(offset %d, frames %d) [call %lld, frame %d]", offset, frames,
                                    static_cast<long long>(calls), position);
    for (size_t r = requestsBefore; r < inst->requests.size(); ++r) {
        const Request& request = inst->requests[r];
        if (request.duringProcess)
            faults.add(Fault::RequestInProcess, format("%s made host request %d (%s) from inside processEntry",
                                                       call.c_str(), request.opcode, hostOpName(request.opcode)));
    }
    for (size_t r = strayBefore; r < Instance::strayRequests().size(); ++r)
        faults.add(Fault::RequestInProcess,
                   format("%s made a request (opcode %d) naming a record no instance owns", call.c_str(),
                          Instance::strayRequests()[r].opcode));

    const int32_t end = offset + std::max(frames, 0);
    for (Buffer& buffer : buffers) {
        const std::string name = pinShape.pinName(buffer.pin);
        if (!buffer.output) {
            if (const auto change = buffer.words.firstChange()) {
                faults.add(Fault::InputChanged,
                           format("%s changed input %s[%d] from %s to %s", call.c_str(), name.c_str(), change->index,
                                  floatText(floatOf(change->expected)).c_str(),
                                  floatText(floatOf(change->found)).c_str()));
                // accept makes the changed contents the new expected ones, so a change is reported
                // in the call that made it and not again in later calls.
                buffer.words.accept();  // counted in this call only
            }
            continue;
        }
        // For outputs, only changes outside [offset, end) are faults; writes inside the block are
        // the call's purpose.
        if (const auto change = buffer.words.firstChange(offset, end)) {
            const int32_t index = change->index;
            // An index below 0 is in the guard before the buffer, below offset it is before the
            // block, at or past capacity it is in the guard after the buffer, and otherwise it
            // lies between end and capacity.
            const char* where = index < 0 ? "before the buffer"
                                : index < offset ? "before the block"
                                : index >= capacity ? "past the buffer end"
                                                    : "past the block end";
            faults.add(Fault::OutOfBlock, format("%s wrote %s[%d] = %s, %s (block is [%d, %d))", call.c_str(),
                                                 name.c_str(), index, floatText(floatOf(change->found)).c_str(),
                                                 where, offset, end));
        }
        // Each kind is reported at most once per buffer and call, at its first offending sample.
        bool reportedUnwritten = false, reportedNonFinite = false;
        for (int32_t i = offset; i < end; ++i) {
            const uint32_t bits = buffer.words.word(i);
            // Finding the tag retag put there means the module never wrote that sample.
            if (bits == kit::kTag) {
                if (!reportedUnwritten) {
                    reportedUnwritten = true;
                    faults.add(Fault::Unwritten, format("%s left %s[%d] unwritten (the tagged NaN is still there)",
                                                        call.c_str(), name.c_str(), i));
                }
            } else if (!finiteBits(bits) && !reportedNonFinite) {
                reportedNonFinite = true;
                faults.add(Fault::NonFinite, format("%s wrote non-finite %s[%d] = %s", call.c_str(), name.c_str(), i,
                                                    floatText(floatOf(bits)).c_str()));
            }
        }
        // Output buffers exist only for pins in pinShape.outputs, so k is that pin's position
        // there and indexes outputs.
        const auto k = static_cast<size_t>(
            std::find(pinShape.outputs.begin(), pinShape.outputs.end(), buffer.pin) - pinShape.outputs.begin());
        if (frames > 0) {
            const float* data = buffer.words.samples() + offset;
            // All frames of the block are appended, even when available was smaller, so each
            // output's length equals the plan's total positive frames.
            outputs[k].insert(outputs[k].end(), data, data + frames);
        }
    }
    // position moves only by consumed frames, so empty and negative blocks leave it where it was.
    position += available;
}

RunResult runPlan(const Library& library, const Stream& stream, const Plan& plan, DriveSettings settings) {
    Driver driver(library, stream, plan, settings);
    driver.start();
    driver.runAll();
    driver.close();
    return {driver.outputs, driver.faults};
}

std::string compareOutputs(const Shape& shape, const std::vector<std::vector<float>>& got,
                           const std::vector<std::vector<float>>& expected, const char* gotName,
                           const char* expectedName) {
    // Outputs are compared pin by pin up to the shorter list. Within a pin, the first sample whose
    // bits differ is reported before any difference in length; equal prefixes of different lengths
    // report the two lengths, and equal outputs give an empty string.
    for (size_t k = 0; k < expected.size() && k < got.size(); ++k) {
        const std::string name = shape.pinName(shape.outputs[k]);
        const size_t n = std::min(got[k].size(), expected[k].size());
        for (size_t i = 0; i < n; ++i) {
            if (bitsOf(got[k][i]) != bitsOf(expected[k][i]))
                return format("%s[%zu] is %s with %s but %s with %s", name.c_str(), i, floatText(got[k][i]).c_str(),
                              gotName, floatText(expected[k][i]).c_str(), expectedName);
        }
        if (got[k].size() != expected[k].size())
            return format("%s has %zu samples with %s but %zu with %s", name.c_str(), got[k].size(), gotName,
                          expected[k].size(), expectedName);
    }
    return {};
}

void requireNoStrayRequests(const char* when) {
    // The stray list is shared by all instances and emptied only by clearStrayRequests, so this
    // reports every stray request since the last clear.
    const auto& stray = Instance::strayRequests();
    if (stray.empty()) return;
    fail(format("%zu request(s) %s named a record no live instance owns (first: opcode %d (%s), record %p)",
                stray.size(), when, stray[0].opcode, hostOpName(stray[0].opcode),
                static_cast<const void*>(stray[0].record)));
}

void clearStrayRequests() { Instance::strayRequests().clear(); }

}  // namespace plughost::validate

