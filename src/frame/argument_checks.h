// The ranges the exported functions accept, checked before anything is sent.
#ifndef NUVARI_FRAME_ARGUMENT_CHECKS_H
#define NUVARI_FRAME_ARGUMENT_CHECKS_H

#include <cstdint>

#include "frame/device_table.h"
#include "nuvari.h"

constexpr int32_t CycleMin = NUVARI_CYCLE_MIN;
constexpr int32_t CycleMax = NUVARI_CYCLE_MAX;
constexpr uint8_t ModeMax = NUVARI_MODE_MAX;
constexpr uint8_t ChannelMax = NUVARI_CHANNEL_MAX;
constexpr int16_t FifoReadMax = NUVARI_FIFO_READ_MAX;

inline bool DeviceId_IsValid(int16_t deviceId) {
    return deviceId >= 0 && deviceId < DeviceSlotCount;
}
inline bool Channel_IsValid(uint8_t channel) { return channel <= ChannelMax; }
inline bool Mode_IsValid(uint8_t mode) { return mode <= ModeMax; }
inline bool Cycle_IsValid(int32_t cycle) { return cycle >= CycleMin && cycle <= CycleMax; }
inline bool FifoRequest_IsValid(int16_t count) { return count >= 1 && count <= FifoReadMax; }
// A null output has no storage to write to: it fails its check like a value out of range.
inline bool Output_IsValid(const void *output) { return output != nullptr; }

#endif
