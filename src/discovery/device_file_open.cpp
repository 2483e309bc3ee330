/*
 * Turns an enumeration index into an open file with WinUSB initialised on it.
 */
#include "discovery/discovery.h"
#include "platform/pipe_access.h"

HANDLE Device_File_Open(uint32_t index) {
    WCHAR path[DevicePathCapacity];
    if (!Device_Path_Get(path, index)) {
        return nullptr;
    }
    return File_Path_Open(path);
}

bool Device_Handles_Open(uint32_t index, HANDLE *file, WINUSB_INTERFACE_HANDLE *usb) {
    *file = Device_File_Open(index);
    // Null means no path was found for the index; INVALID_HANDLE_VALUE means the file could not be
    // opened.
    if (*file == nullptr || *file == INVALID_HANDLE_VALUE) {
        return false;
    }
    if (!Usb_Handle_Init(*file, usb)) {
        File_Handle_Close(*file);
        return false;
    }
    return true;
}
