#include "discovery/discovery.h"
#include "frame/device_table.h"
#include "platform/pipe_access.h"
#include "protocol/pipe_exchange.h"
#include "protocol/reply.h"

namespace {

// A unit an open slot holds is not disturbed by asking it again.
bool Index_IsHeld(uint32_t index) {
    for (const DeviceSlot &slot : DeviceTable) {
        if (slot.isOpen != 0 && slot.enumIndex == index) {
            return true;
        }
    }
    return false;
}

} // namespace

uint16_t Device_Id_Query(uint32_t index) {
    if (Index_IsHeld(index)) {
        return NoDeviceId;
    }
    HANDLE file = nullptr;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!Device_Handles_Open(index, &file, &usb)) {
        return NoDeviceId;
    }
    uint8_t buffer[1];
    const bool answered = Pipe_Exchange(usb, buffer, Request_IdRead_Build(buffer));
    Usb_Handle_Free(usb);
    File_Handle_Close(file);
    return answered ? Reply_Id_Decode(buffer) : NoDeviceId;
}
