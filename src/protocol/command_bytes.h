// The units' wire protocol: pipes, command bytes and packet sizes.
#ifndef NUVARI_PROTOCOL_COMMAND_BYTES_H
#define NUVARI_PROTOCOL_COMMAND_BYTES_H

#include <cstddef>
#include <cstdint>

constexpr uint8_t OutPipe = 0x02; // endpoint 2, host to unit
constexpr uint8_t InPipe = 0x83;  // endpoint 3, unit to host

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

#endif
