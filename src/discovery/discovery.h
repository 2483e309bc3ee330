// Finding units: count the present unit interfaces, look up an interface's
// path, open it, and ask the unit there for its device ID. Nothing is
// cached; every operation enumerates afresh and releases what it acquired.
#ifndef NUVARI_DISCOVERY_DISCOVERY_H
#define NUVARI_DISCOVERY_DISCOVERY_H

#include <cstdint>

#include "frame/device_table.h"
#include "platform/platform.h"

constexpr uint32_t MaxEnumeratedInterfaces = 20;
// What an identification query gives when the unit is not or cannot be asked.
constexpr uint16_t NoDeviceId = 16;

// Present unit interfaces, 0 to MaxEnumeratedInterfaces.
uint32_t Device_Count();
// The interface path at `index` into `buffer` (DevicePathCapacity wide
// characters); false when there is none or it does not fit.
bool Device_Path_Get(WCHAR *buffer, uint32_t index);
// Whether two zero-terminated interface paths name the same interface.
bool Device_Path_Equal(const WCHAR *a, const WCHAR *b);
// Opens an interface path and initialises WinUSB on it; on failure nothing
// is held (a file opened before WinUSB failed is closed again).
bool Device_Handles_Open(const WCHAR *path, HANDLE *file, WINUSB_INTERFACE_HANDLE *usb);
// The ID the unit on an open WinUSB handle reports (0 to 255); NoDeviceId
// when it does not answer, its pipe then drained for the handle's release.
uint16_t Device_Id_Ask(WINUSB_INTERFACE_HANDLE usb);
// The ID the unit at `index` reports (0 to 255), its interface path left in
// `path`; NoDeviceId when the path cannot be found, an open slot holds the
// unit at that path (it is not opened, so its holder is not disturbed), or
// the unit cannot be asked.
uint16_t Device_Id_Query(uint32_t index, WCHAR *path);

#endif
