#include <cstring>

#include "discovery/discovery.h"
#include "frame/argument_checks.h"
#include "frame/device_table.h"
#include "nuvari.h"
#include "platform/pipe_access.h"
#include "protocol/pipe_exchange.h"

namespace {

enum class Reopen { Bound, NotThisUnit, Failed };

// Opens the unit that answered at `index` into `slot`. Only the interface
// that answered is opened: another unit may have taken the position
// meanwhile, perhaps one that a slot already holds (Failed). And the unit
// at that path may have changed (a replug on the same port, a reset of the
// simulated units): asked again on the handle that stays open, it must give
// the same ID, or it is not the unit that answered (NotThisUnit).
Reopen Device_Reopen(int16_t deviceId, uint32_t index, const WCHAR *answered,
                     DeviceSlot &slot) {
    WCHAR path[DevicePathCapacity];
    if (!Device_Path_Get(path, index) || !Device_Path_Equal(path, answered)) {
        return Reopen::Failed;
    }
    HANDLE file = nullptr;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!Device_Handles_Open(path, &file, &usb)) {
        return Reopen::Failed;
    }
    if (Device_Id_Ask(usb) != static_cast<uint16_t>(deviceId)) {
        Usb_Handle_Free(usb);
        File_Handle_Close(file);
        return Reopen::NotThisUnit;
    }
    std::lock_guard<std::mutex> slotLock(Slot_Lock(deviceId));
    slot.fileHandle = file;
    slot.usbHandle = usb;
    slot.outOfStep = 0;
    std::memcpy(slot.path, path, sizeof slot.path);
    slot.isOpen = 1;
    return Reopen::Bound;
}

} // namespace

extern "C" ResultCode NUVARI_CALL Nuvari_Device_Open(int16_t deviceId) {
    if (!DeviceId_IsValid(deviceId)) {
        return IdOutOfRange;
    }
    std::lock_guard<std::mutex> table(Table_Lock());
    if (DeviceTable[deviceId].isOpen != 0) {
        return AlreadyOpen;
    }
    const uint32_t count = Device_Count();
    if (count > static_cast<uint32_t>(DeviceSlotCount)) {
        return TooManyDevices;
    }
    // The first present unit, in enumeration order, that reports deviceId
    // and still does once opened; a unit that changed in between counts as
    // one that did not answer, and the search goes on.
    WCHAR answered[DevicePathCapacity];
    for (uint32_t index = 0; index < count; ++index) {
        if (Device_Id_Query(index, answered) != static_cast<uint16_t>(deviceId)) {
            continue;
        }
        switch (Device_Reopen(deviceId, index, answered, DeviceTable[deviceId])) {
        case Reopen::Bound:
            return Ok;
        case Reopen::Failed:
            return OpenFailed;
        case Reopen::NotThisUnit:
            break;
        }
    }
    return DeviceNotFound;
}

extern "C" void NUVARI_CALL Nuvari_Device_Close(int16_t deviceId) {
    if (!DeviceId_IsValid(deviceId)) {
        return;
    }
    std::lock_guard<std::mutex> table(Table_Lock());
    std::lock_guard<std::mutex> slotLock(Slot_Lock(deviceId));
    DeviceSlot &slot = DeviceTable[deviceId];
    if (slot.isOpen == 0) {
        return;
    }
    // A reply the unit still owes would be taken by whoever opens it next.
    if (slot.outOfStep != 0) {
        Pipe_Resync(slot.usbHandle);
    }
    Usb_Handle_Free(slot.usbHandle);
    File_Handle_Close(slot.fileHandle);
    slot.usbHandle = nullptr;
    slot.fileHandle = nullptr;
    slot.isOpen = 0;
}
