// Finding units: count the present unit interfaces, look up an interface's
// path, open it, and ask the unit there for its device ID. Nothing is
// cached; every operation enumerates afresh and releases what it acquired.
#ifndef NUVARI_DISCOVERY_DISCOVERY_H
#define NUVARI_DISCOVERY_DISCOVERY_H

#include <cstdint>

#include "platform/platform.h"

constexpr uint32_t MaxEnumeratedInterfaces = 20;
// Interface path capacity in wide characters, terminator included.
constexpr uint32_t DevicePathCapacity = 261;
// What an identification query gives when the unit is not or cannot be asked.
constexpr uint16_t NoDeviceId = 16;

// Present unit interfaces, 0 to MaxEnumeratedInterfaces.
uint32_t Device_Count();
// The interface path at `index` into `buffer` (DevicePathCapacity wide
// characters); false when there is none or it does not fit.
bool Device_Path_Get(WCHAR *buffer, uint32_t index);
// The opened interface at `index`: null when its path could not be found,
// INVALID_HANDLE_VALUE when it could not be opened.
HANDLE Device_File_Open(uint32_t index);
// Opens the interface at `index` and initialises WinUSB on it; on failure
// nothing is held (a file opened before WinUSB failed is closed again).
bool Device_Handles_Open(uint32_t index, HANDLE *file, WINUSB_INTERFACE_HANDLE *usb);
// The ID the unit at `index` reports (0 to 255), or NoDeviceId when an open
// slot holds that index or the unit cannot be asked.
uint16_t Device_Id_Query(uint32_t index);

#endif
