#include "protocol/reply.h"

#include "nuvari.h"
#include "protocol/command_bytes.h"

namespace {

constexpr uint8_t StatusBit = 0x08;
constexpr uint8_t FifoCountHighBits = 0x03;
// The count is delivered as at most what one read may ask for.
constexpr int16_t FifoCountMax = NUVARI_FIFO_READ_MAX;

} // namespace

uint8_t Reply_Status_Decode(const uint8_t *reply) { return (reply[0] & StatusBit) ? 1 : 0; }

int16_t Reply_FifoCount_Decode(const uint8_t *reply) {
    const int raw = (reply[0] & FifoCountHighBits) * 256 + reply[1];
    return static_cast<int16_t>(raw > FifoCountMax ? FifoCountMax : raw);
}

size_t Reply_EntryCount_Decode(const uint8_t *reply) { return reply[1]; }

uint16_t Reply_Id_Decode(const uint8_t *reply) { return reply[0]; }
