// What the library accepts, as the tool checks and names it. One place, so
// the tool follows the public header's limits by a change here alone.
#ifndef NUVARI_TOOLS_TOOL_LIMITS_H
#define NUVARI_TOOLS_TOOL_LIMITS_H

#include <cstdint>

constexpr int UnitIdLeast = 0;
constexpr int UnitIdMost = 3;
constexpr int UnitCount = UnitIdMost - UnitIdLeast + 1;
constexpr int ChannelCount = 3; // channels 0 to ChannelCount - 1
constexpr int ModeMost = 2;     // modes 0 to ModeMost
constexpr long CycleLeast = 1;
constexpr long CycleMost = 65536;
constexpr int16_t FifoReadMost = 512; // the most one FIFO read delivers

#endif
