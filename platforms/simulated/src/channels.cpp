// The control API for the channels of a unit model. Each call first lets the
// channel catch up with the bus clock, so it sees what a request would.
#include "bus_state.h"
#include "clock.h"

namespace {

// The caller must hold the bus lock, and may use the pointer only while it does. Null stands for
// an unknown unit, a channel out of range or a state that fails Channel_Sound.
UnitChannel *Channel_Find(int32_t unit, uint8_t channel) {
    BusState &s = Bus_State();
    SimUnit *u = Bus_Unit_Find(s, unit);
    if (u == nullptr || channel >= SIM_CHANNELS) {
        return nullptr;
    }
    UnitChannel *ch = &u->facts->model.channels[channel];
    // Comes before the advance, which subtracts the run's start times and indexes the FIFO from
    // these fields.
    if (!Channel_Sound(*ch)) {
        return nullptr; // changed in its file by something else
    }
    Channel_Advance(*ch, Clock_Now_Get(s));
    return ch;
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

// On a running channel the values last only until the model next writes its own: at the next
// sample, or when the pulse count moves.
void Sim_Channel_Values_Set(int32_t unit, uint8_t channel, uint16_t first, uint16_t second) {
    auto lock = Bus_Lock();
    if (UnitChannel *ch = Channel_Find(unit, channel)) {
        ch->state.first = first;
        ch->state.second = second;
    }
}

int Sim_Channel_Rate_Set(int32_t unit, uint8_t channel, uint32_t pulsesPerSecond) {
    // Channel_Sound rejects a rate above the maximum, so storing one would make the channel
    // unreachable for every later call here.
    if (pulsesPerSecond > SIM_RATE_MAX) {
        return 0;
    }
    auto lock = Bus_Lock();
    UnitChannel *ch = Channel_Find(unit, channel);
    if (ch == nullptr) {
        return 0;
    }
    // Pulses already counted keep their old rate: 2 s at 1000 and then 1 s at 500 give 2000 + 500
    // = 2500.
    Channel_Rate_Put(*ch, Clock_Now_Get(Bus_State()), pulsesPerSecond);
    return 1;
}

int Sim_Fifo_Push(int32_t unit, uint8_t channel, uint16_t first, uint16_t second) {
    auto lock = Bus_Lock();
    UnitChannel *ch = Channel_Find(unit, channel);
    return ch != nullptr && Channel_Fifo_Push(*ch, first, second) ? 1 : 0;
}

uint32_t Sim_Fifo_Push_Many(int32_t unit, uint8_t channel, const uint16_t *first,
                            const uint16_t *second, uint32_t count) {
    auto lock = Bus_Lock();
    UnitChannel *ch = Channel_Find(unit, channel);
    uint32_t pushed = 0;
    // Stops at the first refused entry, and that refusal sets the overflow mark. With room for 3,
    // a count of 5 returns 3 and marks overflow, while a count of 3 fills the FIFO without marking
    // it.
    while (ch != nullptr && first != nullptr && second != nullptr && pushed < count &&
           Channel_Fifo_Push(*ch, first[pushed], second[pushed])) {
        ++pushed;
    }
    return pushed;
}

void Sim_Fifo_Clear(int32_t unit, uint8_t channel) {
    auto lock = Bus_Lock();
    if (UnitChannel *ch = Channel_Find(unit, channel)) {
        Channel_Fifo_Clear(*ch);
    }
}
