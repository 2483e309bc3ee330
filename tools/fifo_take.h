// One FIFO read that tells how many entries really arrived, even when a
// transfer failed part way: the entries stored before the failure are the
// unit's and already gone from its FIFO, so they are kept. For the commands
// that read a FIFO once (fifo, demo); recordings drain through the engine.
#ifndef NUVARI_TOOLS_FIFO_TAKE_H
#define NUVARI_TOOLS_FIFO_TAKE_H

#include <cstdint>

#include "nuvari.h"
#include "tool_limits.h"

// Reads up to `asked` (1 to 512) entries into the arrays (room for
// `asked`); *delivered gets the number of entries written into them.
ResultCode Fifo_Take(int16_t id, uint8_t channel, int16_t asked, int32_t *first,
                     int32_t *second, int *delivered);

#endif
