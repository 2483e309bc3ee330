// What the USB platform's parts share: the libusb context, the count of what
// is live, each thread's last error, and the enumeration of units.
#ifndef NUVARI_USB_PLATFORM_H
#define NUVARI_USB_PLATFORM_H

#include <libusb.h>

#include <cstdint>
#include <vector>

#include "nuvari_usb/usb_units.h"
#include "nuvari_win32/win32.h"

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

// ---- Microsoft OS descriptors (os_descriptors.cpp) ---------------------------

// {C56FD00D-EDC7-4BB5-B4E7-F5FB0AA910DE}, braces included; lowercase as
// interface paths write it, else as registry values do.
const char *Unit_Guid_Text(bool lower);

// What a device's Microsoft OS descriptors say about the unit interface class.
constexpr int OsNoUnit = -2;      // nothing declares it
constexpr int OsWholeDevice = -1; // declared for the device as a whole
// Parses an MS OS 2.0 descriptor set: the interface the unit class GUID is
// declared for (its function's first interface), OsWholeDevice, or OsNoUnit.
// Anything malformed counts as not declared.
int Os20_Set_Unit_Find(const uint8_t *set, size_t length);
// The vendor code of a BOS platform capability for MS OS 2.0 descriptors and
// the set's length; false when the capability is not this one.
bool Os20_Capability_Parse(const uint8_t *capability, size_t length, uint8_t *vendorCode,
                           uint16_t *setLength);
// The vendor code of an MS OS 1.0 string descriptor (index 0xEE); false when
// the descriptor is not one.
bool Os10_String_Parse(const uint8_t *descriptor, size_t length, uint8_t *vendorCode);
// True when an MS OS 1.0 extended properties descriptor declares the unit
// class GUID.
bool Os10_Properties_Declare(const uint8_t *descriptor, size_t length);

// ---- Held interfaces (winusb_usb.cpp) ----------------------------------------

// Whether this process holds the interface with this path, and whether its
// last open of it was refused for lack of permission.
void Path_State_Get(const char *path, int *held, int *accessDenied);

#endif
