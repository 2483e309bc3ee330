// The library's only state: four device slots, indexed by device ID, zero
// (all closed) at load. Only open and close write a slot, but for a command
// noting that its unit's pipe is out of step.
#ifndef NUVARI_FRAME_DEVICE_TABLE_H
#define NUVARI_FRAME_DEVICE_TABLE_H

#include <cstdint>
#include <mutex>

#include "nuvari.h"
#include "platform/platform.h"

// Interface path capacity in wide characters, terminator included.
constexpr uint32_t DevicePathCapacity = 261;

struct DeviceSlot {
    int32_t isOpen;                    // 1 while the slot owns both handles
    HANDLE fileHandle;                 // from opening the unit's interface path
    WINUSB_INTERFACE_HANDLE usbHandle; // initialised on fileHandle
    // 1 after a call on the slot failed: its IN pipe may still receive the
    // reply that call gave up on, so the next call brings it back in step
    // first. Written under the slot's lock.
    int32_t outOfStep;
    // The unit's interface path: positions shift when units come and go, the
    // path stays with the unit, so discovery passes over held units by it.
    WCHAR path[DevicePathCapacity];
};

constexpr int16_t DeviceSlotCount = NUVARI_DEVICE_ID_MAX + 1; // one slot per device ID

extern DeviceSlot DeviceTable[DeviceSlotCount];

// Calls for one unit must not interleave on its pipes, and a close must not
// free handles a call is using: each slot has a lock that a command holds
// from its first write to its last read, and that close takes too.
std::mutex &Slot_Lock(int16_t deviceId);
// Open and close hold this, so discovery sees the slots hold still.
std::mutex &Table_Lock();

#endif
