// The simulated counter unit: what it answers to each request on the wire.
#ifndef NUVARI_STANDIN_UNIT_MODEL_H
#define NUVARI_STANDIN_UNIT_MODEL_H

#include <cstdint>

#include "nuvari_standin/sim_bus.h"

// The longest reply: a FIFO read of 255 entries.
constexpr uint32_t UnitReplyCapacity = 4 + 4 * 255;

struct UnitFifoEntry {
    uint16_t first;
    uint16_t second;
};

struct UnitChannel {
    SimChannelState state;
    UnitFifoEntry fifo[SIM_FIFO_CAPACITY]; // ring, oldest at fifoHead
    uint32_t fifoHead;
};

struct UnitModel {
    uint8_t idReply;
    UnitChannel channels[SIM_CHANNELS];
};

void Unit_Model_Reset(UnitModel &model, uint8_t idReply);

// Answers one request. False when the unit gives no reply at all (unknown
// command, bad channel byte, wrong request length); else the reply is in
// `reply` and its length in *replyLength.
bool Unit_Model_Answer(UnitModel &model, const uint8_t *request, uint32_t length,
                       uint8_t reply[UnitReplyCapacity], uint32_t *replyLength);

// Appends an entry; false (and the overflow mark set) when the FIFO is full.
bool Unit_Model_Fifo_Push(UnitModel &model, uint8_t channel, uint16_t first, uint16_t second);
void Unit_Model_Fifo_Clear(UnitModel &model, uint8_t channel);

#endif
