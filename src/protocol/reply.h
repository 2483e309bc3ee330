// Reply decoding. Every value comes out in its documented range, whatever
// bytes the unit sent: 16-bit quantities are unsigned, high byte first.
#ifndef NUVARI_PROTOCOL_REPLY_H
#define NUVARI_PROTOCOL_REPLY_H

#include <cstddef>
#include <cstdint>

#include "protocol/command_bytes.h"

// The channel's status bit (bit 3 of byte 0): 0 or 1.
uint8_t Reply_Status_Decode(const uint8_t *reply);
// The FIFO's count: the 10-bit raw count, limited to 512.
int16_t Reply_FifoCount_Decode(const uint8_t *reply);
// A 16-bit quantity, high byte first: 0 to 65535.
inline int32_t Reply_Word_Decode(const uint8_t *bytes) { return bytes[0] * 256 + bytes[1]; }
// The two current values, each 0 to 65535.
inline void Reply_Counter_Decode(const uint8_t *reply, int32_t *firstValue,
                                 int32_t *secondValue) {
    *firstValue = Reply_Word_Decode(reply);
    *secondValue = Reply_Word_Decode(reply + 2);
}
// The number of entries a FIFO chunk reply carries (byte 1), 0 to 255.
size_t Reply_EntryCount_Decode(const uint8_t *reply);
// Entry `index` of a FIFO chunk reply. Inline: a read decodes up to 512 of
// these in a loop, and a call for each would cost more than the decoding.
inline void Reply_Entry_Decode(const uint8_t *reply, size_t index, int32_t *firstValue,
                               int32_t *secondValue) {
    Reply_Counter_Decode(reply + FifoReplyHeader + FifoEntrySize * index, firstValue,
                         secondValue);
}
// The device ID a unit reports, 0 to 255.
uint16_t Reply_Id_Decode(const uint8_t *reply);

#endif
