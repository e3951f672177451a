/*
 * A test module whose pin answers come from a table the test fills, and which logs what the host
 * made it do. descriptions() and endings() return function-local statics shared by every
 * ProbeModule, so a test fills the table before instances are made and can read endings after an
 * instance is gone. getPinProperties logs each index asked, answers false past the table's end,
 * and gives a variable address only for the first eight pins. The hooks add a line to calls, and
 * the rate and block-size hooks also pass on to ModuleBase. Each scheduled routine adds a
 * different amount to scheduledRuns, so a test can tell which ones ran.
 */
#include "probe_module.h"

namespace testing {

std::vector<ProbeDescription>& ProbeModule::descriptions() {
    static std::vector<ProbeDescription> table;
    return table;
}

std::vector<std::string>& ProbeModule::endings() {
    static std::vector<std::string> log;
    return log;
}

void ProbeModule::fillModuleProperties(sem::ModuleProperties* properties) {
    properties->id = "probe";
    properties->name = "Probe";
    properties->about = "test module";
}

bool ProbeModule::getPinProperties(int32_t index, sem::PinProperties* properties) {
    queried.push_back(index);
    const auto& table = descriptions();
    if (index < 0 || index >= static_cast<int32_t>(table.size())) return false;
    const ProbeDescription& description = table[index];
    // The index < 8 test keeps within the eight-entry variables array; a description without a
    // variable, or any pin from 8 on, gets a null address.
    properties->variableAddress = description.withVariable && index < 8 ? &variables[index] : nullptr;
    properties->direction = 0;
    properties->datatype = description.datatype;
    properties->name = "probe";
    properties->flags = description.flags;
    return true;
}

void ProbeModule::onPinStateChanged(sem::Pin* pin) { statesSeen.emplace_back(pin->pinIndex(), pin->state()); }

void ProbeModule::setSampleRate(float rate) {
    calls.push_back("setSampleRate");
    ModuleBase::setSampleRate(rate);
}

void ProbeModule::setBlockSize(int32_t size) {
    calls.push_back("setBlockSize");
    ModuleBase::setBlockSize(size);
}

void ProbeModule::onValueEvent(int32_t timeStamp, int32_t value, uint16_t extra) {
    calls.push_back("value " + std::to_string(timeStamp) + " " + std::to_string(value) + " " + std::to_string(extra));
}

void ProbeModule::onCustom(int32_t value, int32_t index, void* ptr) {
    calls.push_back("custom " + std::to_string(value) + " " + std::to_string(index));
    lastCustomPointer = ptr;
}

void SEM_CDECL ProbeModule::otherProcess(void*, int32_t, int32_t) {}

// Each routine adds its own amount, 1 to 5, so after A and C have run scheduledRuns is 4.
void SEM_CDECL ProbeModule::scheduledRoutine(void* object) { ++static_cast<ProbeModule*>(object)->scheduledRuns; }
void SEM_CDECL ProbeModule::scheduledRoutineB(void* object) { static_cast<ProbeModule*>(object)->scheduledRuns += 2; }
void SEM_CDECL ProbeModule::scheduledRoutineC(void* object) { static_cast<ProbeModule*>(object)->scheduledRuns += 3; }
void SEM_CDECL ProbeModule::scheduledRoutineD(void* object) { static_cast<ProbeModule*>(object)->scheduledRuns += 4; }
void SEM_CDECL ProbeModule::scheduledRoutineE(void* object) { static_cast<ProbeModule*>(object)->scheduledRuns += 5; }

}  // namespace testing
