// Request building: each function fills the start of an exchange buffer with
// one request and says how long it is, how long its reply is asked to be,
// and how many reply bytes must arrive before the reply is of any use.
// Channels are validated by the caller (0 to 2) and travel as index + 1.
#ifndef NUVARI_PROTOCOL_REQUEST_H
#define NUVARI_PROTOCOL_REQUEST_H

#include <cstddef>
#include <cstdint>

struct Exchange {
    size_t requestLength;
    size_t replyLength;  // asked of the IN pipe
    size_t replyMinimum; // fewer arriving bytes fail the exchange; 0 where none are used
};

Exchange Request_ModeSet_Build(uint8_t *buffer, uint8_t channel, uint8_t mode);
// `cycle` is 1 to 65536; the unit receives cycle - 1, high byte first.
Exchange Request_CycleSet_Build(uint8_t *buffer, uint8_t channel, int32_t cycle);
Exchange Request_Start_Build(uint8_t *buffer, uint8_t channel);
Exchange Request_Stop_Build(uint8_t *buffer, uint8_t channel);
Exchange Request_StatusRead_Build(uint8_t *buffer, uint8_t channel);
Exchange Request_FifoCount_Build(uint8_t *buffer, uint8_t channel);
Exchange Request_CounterRead_Build(uint8_t *buffer, uint8_t channel);
// `entries` is 1 to FifoChunkMax.
Exchange Request_FifoRead_Build(uint8_t *buffer, uint8_t channel, size_t entries);
Exchange Request_IdRead_Build(uint8_t *buffer);

#endif
