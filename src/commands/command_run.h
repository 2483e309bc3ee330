// The frame every command function shares: check the device ID, then the
// function's own arguments, then that the slot is open; then run the
// function's exchanges on the slot's WinUSB handle while holding the slot.
#ifndef NUVARI_COMMANDS_COMMAND_RUN_H
#define NUVARI_COMMANDS_COMMAND_RUN_H

#include "frame/argument_checks.h"
#include "frame/device_table.h"
#include "nuvari.h"
#include "protocol/pipe_exchange.h"

// `argumentsValid()` checks the function's other arguments in parameter
// order; it runs only once the device ID has passed, so it may read through
// the pointers it has found non-null. `exchanges(usbHandle)` sends the
// requests, writes the outputs once its replies are in, and returns false at
// the first failed exchange. A failed call leaves the slot out of step; the
// next call first brings its pipe back in step, and fails unsent if it cannot.
template <typename ArgumentChecks, typename Exchanges>
ResultCode Command_Run(int16_t deviceId, ArgumentChecks argumentsValid, Exchanges exchanges) {
    if (!DeviceId_IsValid(deviceId)) {
        return IdOutOfRange;
    }
    if (!argumentsValid()) {
        return ParamOutOfRange;
    }
    std::lock_guard<std::mutex> hold(Slot_Lock(deviceId));
    DeviceSlot &slot = DeviceTable[deviceId];
    if (slot.isOpen == 0) {
        return NotOpen;
    }
    if (slot.outOfStep != 0) {
        if (!Pipe_Resync(slot.usbHandle)) {
            return TransferFailed;
        }
        slot.outOfStep = 0;
    }
    if (!exchanges(slot.usbHandle)) {
        slot.outOfStep = 1;
        return TransferFailed;
    }
    return Ok;
}

#endif
