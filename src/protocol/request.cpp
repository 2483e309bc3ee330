#include "protocol/request.h"

#include "protocol/command_bytes.h"

namespace {

uint8_t Channel_Byte(uint8_t channel) { return static_cast<uint8_t>(channel + 1); }

// The many commands that are just the command byte and the channel byte.
// A reply of fixed length whose bytes are used must arrive whole; `used`
// false means no byte of the reply is looked at.
Exchange Request_Channel_Build(uint8_t *buffer, uint8_t op, uint8_t channel, size_t replyLength,
                               bool used) {
    buffer[0] = op;
    buffer[1] = Channel_Byte(channel);
    return {2, replyLength, used ? replyLength : 0};
}

} // namespace

Exchange Request_ModeSet_Build(uint8_t *buffer, uint8_t channel, uint8_t mode) {
    buffer[0] = Op_ModeSet;
    buffer[1] = Channel_Byte(channel);
    buffer[2] = mode;
    return {3, 1, 0};
}

Exchange Request_CycleSet_Build(uint8_t *buffer, uint8_t channel, int32_t cycle) {
    const uint32_t wire = static_cast<uint32_t>(cycle - 1);
    buffer[0] = Op_CycleSet;
    buffer[1] = Channel_Byte(channel);
    buffer[2] = static_cast<uint8_t>(wire >> 8);
    buffer[3] = static_cast<uint8_t>(wire);
    return {4, 1, 0};
}

Exchange Request_Start_Build(uint8_t *buffer, uint8_t channel) {
    return Request_Channel_Build(buffer, Op_Start, channel, 1, false);
}

Exchange Request_Stop_Build(uint8_t *buffer, uint8_t channel) {
    return Request_Channel_Build(buffer, Op_Stop, channel, 1, false);
}

Exchange Request_StatusRead_Build(uint8_t *buffer, uint8_t channel) {
    return Request_Channel_Build(buffer, Op_StatusRead, channel, StatusReplyLength, true);
}

Exchange Request_FifoCount_Build(uint8_t *buffer, uint8_t channel) {
    return Request_Channel_Build(buffer, Op_FifoCount, channel, FifoCountReplyLength, true);
}

Exchange Request_CounterRead_Build(uint8_t *buffer, uint8_t channel) {
    return Request_Channel_Build(buffer, Op_CounterRead, channel, CounterReplyLength, true);
}

Exchange Request_FifoRead_Build(uint8_t *buffer, uint8_t channel, size_t entries) {
    buffer[0] = Op_FifoRead;
    buffer[1] = Channel_Byte(channel);
    buffer[2] = static_cast<uint8_t>(entries);
    // The header says how many entries follow; without it nothing can be taken.
    return {3, FifoReplyHeader + FifoEntrySize * entries, FifoReplyHeader};
}

Exchange Request_IdRead_Build(uint8_t *buffer) {
    buffer[0] = Op_IdRead;
    return {1, IdReplyLength, IdReplyLength};
}
