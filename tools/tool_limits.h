// What the library accepts, as the tool checks and names it: the public
// header's limits, under the names the tool's code uses.
#ifndef NUVARI_TOOLS_TOOL_LIMITS_H
#define NUVARI_TOOLS_TOOL_LIMITS_H

#include <cstdint>

#include "nuvari.h"

constexpr int UnitIdLeast = 0;
constexpr int UnitIdMost = NUVARI_DEVICE_ID_MAX;
constexpr int UnitCount = UnitIdMost - UnitIdLeast + 1;
constexpr int ChannelCount = NUVARI_CHANNEL_MAX + 1; // channels 0 to ChannelCount - 1
constexpr int ModeMost = NUVARI_MODE_MAX; // modes 0 to ModeMost
constexpr long CycleLeast = NUVARI_CYCLE_MIN;
constexpr long CycleMost = NUVARI_CYCLE_MAX;
// The longest a call takes on a unit that does not answer: its first
// exchange (a request, then its reply) times out, and the call fails.
constexpr int CallSilentMostMs = 2 * NUVARI_TRANSFER_TIMEOUT_MS;
constexpr int16_t FifoReadMost = NUVARI_FIFO_READ_MAX; // the most one FIFO read delivers

#endif
