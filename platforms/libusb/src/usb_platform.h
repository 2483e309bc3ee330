// What the USB platform's parts share: the libusb context, the count of what
// is live, each thread's last error, and the enumeration of units.
#ifndef NUVARI_USB_PLATFORM_H
#define NUVARI_USB_PLATFORM_H

#include <libusb.h>

#include <cstdint>
#include <vector>

#include "nuvari_usb/usb_units.h"
#include "nuvari_win32/win32.h"
#include "os_descriptors.h"

// ---- Context and bookkeeping (usb_context.cpp) ----------------------------

// The process's libusb context, made at the first acquire and ended when the
// last holder releases it, so nothing of libusb stays behind once every set
// and handle is gone. Null (and the error set) when libusb cannot start.
libusb_context *Context_Acquire();
void Context_Release();

void Live_Add(UsbResource kind, int delta);

void Error_Last_Put(DWORD error);
DWORD Error_Last_Take();

// ---- Units (unit_discovery.cpp) --------------------------------------------

struct UnitFound {
    UsbUnitInfo info;
    libusb_device *device; // referenced until Units_Free
    uint8_t order[10];     // bus, ports, interface: what the enumeration is sorted by
    int orderLength;
};

// The present units in enumeration order: by bus, then port chain, then
// interface. False (error set) when the bus cannot be listed.
bool Units_Enumerate(libusb_context *context, std::vector<UnitFound> &units);
void Units_Free(std::vector<UnitFound> &units);

// ---- Held interfaces (winusb_usb.cpp) ----------------------------------------

// Whether this process holds the interface with this path, and whether its
// last open of it was refused for lack of permission.
void Path_State_Get(const char *path, int *held, int *accessDenied);

#endif
