#include <cstring>

#include "discovery/discovery.h"
#include "frame/argument_checks.h"
#include "frame/device_table.h"
#include "nuvari.h"
#include "platform/pipe_access.h"

namespace {

// The first present unit, in enumeration order, that reports deviceId, with
// its path in `path`; count if none.
uint32_t Device_Index_Find(int16_t deviceId, uint32_t count, WCHAR *path) {
    for (uint32_t index = 0; index < count; ++index) {
        if (Device_Id_Query(index, path) == static_cast<uint16_t>(deviceId)) {
            return index;
        }
    }
    return count;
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
    WCHAR answered[DevicePathCapacity];
    const uint32_t index = Device_Index_Find(deviceId, count, answered);
    if (index == count) {
        return DeviceNotFound;
    }
    // The unit is opened at its index only if that is still the interface
    // that answered: another unit may have taken the position meanwhile,
    // perhaps one that a slot already holds.
    WCHAR path[DevicePathCapacity];
    if (!Device_Path_Get(path, index) || !Device_Path_Equal(path, answered)) {
        return OpenFailed;
    }
    HANDLE file = nullptr;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!Device_Handles_Open(path, &file, &usb)) {
        return OpenFailed;
    }
    std::lock_guard<std::mutex> slotLock(Slot_Lock(deviceId));
    DeviceSlot &slot = DeviceTable[deviceId];
    slot.fileHandle = file;
    slot.usbHandle = usb;
    std::memcpy(slot.path, path, sizeof slot.path);
    slot.isOpen = 1;
    return Ok;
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
    Usb_Handle_Free(slot.usbHandle);
    File_Handle_Close(slot.fileHandle);
    slot.usbHandle = nullptr;
    slot.fileHandle = nullptr;
    slot.isOpen = 0;
}
