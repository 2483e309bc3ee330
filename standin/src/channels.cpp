// The control API for the channels of a unit model.
#include "bus_state.h"

namespace {

// Lets a test read and change a simulated unit's channels without going through the wire protocol.
// Each entry point takes the bus lock and holds it until it returns; Channel_Find takes none
// itself, so its pointer is good only under the caller's lock. An unknown unit or a channel past
// the range gives null, which becomes 0 or no action.
UnitChannel *Channel_Find(int32_t unit, uint8_t channel) {
    SimUnit *u = Bus_Unit_Find(Bus_State(), unit);
    if (u == nullptr || channel >= SIM_CHANNELS) {
        return nullptr;
    }
    return &u->model.channels[channel];
}

} // namespace

int Sim_Channel_Get(int32_t unit, uint8_t channel, SimChannelState *state) {
    auto lock = Bus_Lock();
    const UnitChannel *ch = Channel_Find(unit, channel);
    if (ch == nullptr || state == nullptr) {
        return 0;
    }
    *state = ch->state;
    return 1;
}

void Sim_Channel_Values_Set(int32_t unit, uint8_t channel, uint16_t first, uint16_t second) {
    auto lock = Bus_Lock();
    if (UnitChannel *ch = Channel_Find(unit, channel)) {
        ch->state.first = first;
        ch->state.second = second;
    }
}

int Sim_Fifo_Push(int32_t unit, uint8_t channel, uint16_t first, uint16_t second) {
    auto lock = Bus_Lock();
    if (Channel_Find(unit, channel) == nullptr) {
        return 0;
    }
    // The second lookup cannot come back null: Channel_Find found this unit under the same lock.
    return Unit_Model_Fifo_Push(Bus_Unit_Find(Bus_State(), unit)->model, channel, first, second)
               ? 1
               : 0;
}

void Sim_Fifo_Clear(int32_t unit, uint8_t channel) {
    auto lock = Bus_Lock();
    if (Channel_Find(unit, channel) != nullptr) {
        Unit_Model_Fifo_Clear(Bus_Unit_Find(Bus_State(), unit)->model, channel);
    }
}
