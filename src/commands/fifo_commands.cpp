// FIFO access: the count query, and reading entries in chunks of at most
// FifoChunkMax, bounded by what the count query reported.
#include <algorithm>

#include "commands/command_run.h"
#include "protocol/command_bytes.h"
#include "protocol/pipe_exchange.h"
#include "protocol/reply.h"

namespace {

// The count query both functions make; the caller holds the slot.
bool Fifo_Count_Query(WINUSB_INTERFACE_HANDLE usb, uint8_t channel, int16_t *available) {
    uint8_t buffer[ExchangeBufferSmall];
    if (!Pipe_Exchange(usb, buffer, Request_FifoCount_Build(buffer, channel))) {
        return false;
    }
    *available = Reply_FifoCount_Decode(buffer);
    return true;
}

// Reads up to `bound` entries chunk by chunk into the arrays; *stored counts
// the entries written so far, also when a chunk fails.
bool Fifo_Chunks_Read(WINUSB_INTERFACE_HANDLE usb, uint8_t channel, size_t bound,
                      int32_t *firstValues, int32_t *secondValues, size_t *stored) {
    uint8_t buffer[ExchangeBufferMax];
    while (*stored < bound) {
        const size_t asked = std::min(bound - *stored, FifoChunkMax);
        size_t received = 0;
        if (!Pipe_Exchange(usb, buffer, Request_FifoRead_Build(buffer, channel, asked),
                           &received)) {
            return false;
        }
        // An entry is the unit's only if the unit claimed it, it was asked
        // for, and all its bytes arrived; whatever the count byte says.
        const size_t arrived = (received - FifoReplyHeader) / FifoEntrySize;
        const size_t taken = std::min({Reply_EntryCount_Decode(buffer), asked, arrived});
        for (size_t i = 0; i < taken; ++i) {
            Reply_Entry_Decode(buffer, i, &firstValues[*stored + i], &secondValues[*stored + i]);
        }
        *stored += taken;
        if (taken < asked) {
            break; // the unit had no more to give
        }
    }
    return true;
}

} // namespace

extern "C" ResultCode NUVARI_CALL Nuvari_Fifo_Cnt(int16_t deviceId, uint8_t channel,
                                                  int16_t *count) {
    return Command_Run(
        deviceId, [=] { return Channel_IsValid(channel) && Output_IsValid(count); },
        [=](WINUSB_INTERFACE_HANDLE usb) { return Fifo_Count_Query(usb, channel, count); });
}

extern "C" ResultCode NUVARI_CALL Nuvari_Fifo_Read(int16_t deviceId, uint8_t channel,
                                                   int16_t *count, int32_t *firstValues,
                                                   int32_t *secondValues) {
    return Command_Run(
        deviceId,
        [=] {
            return Channel_IsValid(channel) && Output_IsValid(count) &&
                   FifoRequest_IsValid(*count) && Output_IsValid(firstValues) &&
                   Output_IsValid(secondValues);
        },
        [=](WINUSB_INTERFACE_HANDLE usb) {
            int16_t available = 0;
            if (!Fifo_Count_Query(usb, channel, &available)) {
                return false; // nothing read: *count stays as asked
            }
            const size_t bound = static_cast<size_t>(std::min(*count, available));
            size_t stored = 0;
            const bool read =
                Fifo_Chunks_Read(usb, channel, bound, firstValues, secondValues, &stored);
            // Failed or not, the caller learns how many entries it now holds.
            *count = static_cast<int16_t>(stored);
            return read;
        });
}
