/*
 * Holds the slot table and its mutexes, which are reached through the two accessors.
 */
#include "frame/device_table.h"

DeviceSlot DeviceTable[DeviceSlotCount];

namespace {
std::mutex SlotLocks[DeviceSlotCount];
std::mutex TableLock;
} // namespace

// deviceId indexes the array directly, so it must already be within 0 to DeviceSlotCount - 1.
std::mutex &Slot_Lock(int16_t deviceId) { return SlotLocks[deviceId]; }

std::mutex &Table_Lock() { return TableLock; }
