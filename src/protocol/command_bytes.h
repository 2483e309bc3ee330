// The units' wire protocol: command bytes and packet sizes. Which pipes
// carry them is the platform layer's business (platform/pipe_access.h).
#ifndef NUVARI_PROTOCOL_COMMAND_BYTES_H
#define NUVARI_PROTOCOL_COMMAND_BYTES_H

#include <cstddef>
#include <cstdint>

constexpr uint8_t Op_ModeSet = 0x10;
constexpr uint8_t Op_CycleSet = 0x20;
constexpr uint8_t Op_Start = 0x30;
constexpr uint8_t Op_Stop = 0x40;
constexpr uint8_t Op_StatusRead = 0x50;
constexpr uint8_t Op_FifoCount = 0x60;
constexpr uint8_t Op_CounterRead = 0x70;
constexpr uint8_t Op_FifoRead = 0x80;
constexpr uint8_t Op_IdRead = 0xF0;

// The largest number of entries one FIFO read request asks for.
constexpr size_t FifoChunkMax = 250;
constexpr size_t FifoReplyHeader = 4;
constexpr size_t FifoEntrySize = 4;
// Longest reply of all: a full FIFO chunk.
constexpr size_t ExchangeBufferMax = FifoReplyHeader + FifoEntrySize * FifoChunkMax;
// Every exchange but a FIFO chunk fits in this.
constexpr size_t ExchangeBufferSmall = 4;
// The fixed reply lengths of the replies whose bytes are used.
constexpr size_t StatusReplyLength = 1;
constexpr size_t FifoCountReplyLength = 2;
constexpr size_t CounterReplyLength = 4;
constexpr size_t IdReplyLength = 1;

#endif
