#include "protocol/reply.h"

#include "protocol/command_bytes.h"

namespace {

constexpr uint8_t StatusBit = 0x08;
constexpr uint8_t FifoCountHighBits = 0x03;
constexpr int16_t FifoCountMax = 512;

int32_t Word_Decode(const uint8_t *bytes) { return bytes[0] * 256 + bytes[1]; }

} // namespace

uint8_t Reply_Status_Decode(const uint8_t *reply) { return (reply[0] & StatusBit) ? 1 : 0; }

int16_t Reply_FifoCount_Decode(const uint8_t *reply) {
    const int raw = (reply[0] & FifoCountHighBits) * 256 + reply[1];
    return static_cast<int16_t>(raw > FifoCountMax ? FifoCountMax : raw);
}

void Reply_Counter_Decode(const uint8_t *reply, int32_t *firstValue, int32_t *secondValue) {
    *firstValue = Word_Decode(reply);
    *secondValue = Word_Decode(reply + 2);
}

size_t Reply_EntryCount_Decode(const uint8_t *reply) { return reply[1]; }

void Reply_Entry_Decode(const uint8_t *reply, size_t index, int32_t *firstValue,
                        int32_t *secondValue) {
    Reply_Counter_Decode(reply + FifoReplyHeader + FifoEntrySize * index, firstValue,
                         secondValue);
}

uint16_t Reply_Id_Decode(const uint8_t *reply) { return reply[0]; }
