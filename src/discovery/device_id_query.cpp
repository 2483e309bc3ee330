// Reaching the unit at an enumeration index: open its handles and ask it for
// its device ID, unless an open slot holds it.
#include "discovery/discovery.h"
#include "platform/pipe_access.h"
#include "protocol/pipe_exchange.h"
#include "protocol/reply.h"

namespace {

bool Path_IsHeld(const WCHAR *path) {
    for (const DeviceSlot &slot : DeviceTable) {
        if (slot.isOpen != 0 && Device_Path_Equal(slot.path, path)) {
            return true;
        }
    }
    return false;
}

} // namespace

bool Device_Path_Equal(const WCHAR *a, const WCHAR *b) {
    size_t i = 0;
    while (a[i] != 0 && a[i] == b[i]) {
        ++i;
    }
    return a[i] == b[i];
}

bool Device_Handles_Open(const WCHAR *path, HANDLE *file, WINUSB_INTERFACE_HANDLE *usb) {
    *file = File_Path_Open(path);
    if (*file == INVALID_HANDLE_VALUE || *file == nullptr) {
        return false;
    }
    if (!Usb_Handle_Init(*file, usb)) {
        File_Handle_Close(*file);
        return false;
    }
    return true;
}

uint16_t Device_Id_Ask(WINUSB_INTERFACE_HANDLE usb) {
    uint8_t buffer[IdReplyLength];
    if (!Pipe_Exchange(usb, buffer, Request_IdRead_Build(buffer))) {
        // The handle goes next; a reply still coming would be taken by the
        // unit's next holder for its own.
        Pipe_Resync(usb);
        return NoDeviceId;
    }
    return Reply_Id_Decode(buffer);
}

uint16_t Device_Id_Query(uint32_t index, WCHAR *path) {
    if (!Device_Path_Get(path, index) || Path_IsHeld(path)) {
        return NoDeviceId;
    }
    HANDLE file = nullptr;
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    if (!Device_Handles_Open(path, &file, &usb)) {
        return NoDeviceId;
    }
    const uint16_t id = Device_Id_Ask(usb);
    Usb_Handle_Free(usb);
    File_Handle_Close(file);
    return id;
}
