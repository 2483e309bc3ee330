#include "fifo_take.h"

ResultCode Fifo_Take(int16_t id, uint8_t channel, int16_t asked, int32_t *first,
                     int32_t *second, int *delivered) {
    int16_t count = asked;
    const ResultCode r = Nuvari_Fifo_Read(id, channel, &count, first, second);
    // A failed read's count is what it stored, always fewer than asked: a
    // failing chunk stores nothing. Only a failed count query leaves the
    // count asked for, and then nothing was stored.
    if (r == Ok || (r == TransferFailed && count < asked)) {
        *delivered = count;
    } else {
        *delivered = 0;
    }
    return r;
}
