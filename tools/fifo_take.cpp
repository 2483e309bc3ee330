#include "fifo_take.h"

ResultCode Fifo_Take(int16_t id, uint8_t channel, int16_t asked, int32_t *first,
                     int32_t *second, int *delivered) {
    // Entries are 0 to 65535, so a mark left standing shows an element
    // the library did not write; they are written from the first on.
    for (int16_t i = 0; i < asked; ++i) {
        first[i] = -1;
    }
    int16_t count = asked;
    const ResultCode r = Nuvari_Fifo_Read(id, channel, &count, first, second);
    int n = 0;
    if (r == Ok) {
        n = count;
    } else if (r == TransferFailed) {
        while (n < asked && first[n] >= 0) {
            ++n;
        }
    }
    *delivered = n;
    return r;
}
