// One FIFO read that tells how many entries really arrived, even when a
// transfer failed part way: the library then has written only the chunks
// completed before the failure, and its count says what it aimed for.
#ifndef NUVARI_TOOLS_FIFO_TAKE_H
#define NUVARI_TOOLS_FIFO_TAKE_H

#include <cstdint>

#include "nuvari.h"

constexpr int16_t FifoReadMost = 512; // the most one read delivers

// Reads up to `asked` (1 to 512) entries into the arrays (room for
// `asked`); *delivered gets the number of entries written into them.
ResultCode Fifo_Take(int16_t id, uint8_t channel, int16_t asked, int32_t *first,
                     int32_t *second, int *delivered);

#endif
