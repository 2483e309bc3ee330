// The simulated counter unit: what it answers to each request on the wire.
#ifndef NUVARI_SIMULATED_UNIT_MODEL_H
#define NUVARI_SIMULATED_UNIT_MODEL_H

#include <cstdint>

#include "channel_model.h"
#include "nuvari_simulated/simulated_bus.h"

// The longest reply: a FIFO read of 255 entries.
constexpr uint32_t UnitReplyCapacity = 4 + 4 * 255;

struct UnitModel {
    uint8_t idReply;
    UnitChannel channels[SIM_CHANNELS];
};

// Stopped channels, each with its default input rate (see simulated_bus.h).
void Unit_Model_Reset(UnitModel &model, uint8_t idReply);

// Answers one request arriving at `nowUs` on the bus clock; the channel it
// names first catches up with that time. False when the unit gives no reply at all (unknown
// command, bad channel byte, wrong request length); else the reply is in
// `reply` and its length in *replyLength.
bool Unit_Model_Answer(UnitModel &model, uint64_t nowUs, const uint8_t *request,
                       uint32_t length, uint8_t reply[UnitReplyCapacity], uint32_t *replyLength);

#endif
