// One channel of a simulated unit: it counts a pulse train of its own rate
// and, as its mode says, samples the count into its FIFO. The model is lazy:
// it moves only when asked to catch up with the bus clock.
#ifndef NUVARI_SIMULATED_CHANNEL_MODEL_H
#define NUVARI_SIMULATED_CHANNEL_MODEL_H

#include <cstdint>

#include "nuvari_simulated/simulated_bus.h"

constexpr uint8_t ModeFreeCount = 0;
constexpr uint8_t ModeSampling = 1;
constexpr uint8_t ModeOneCycle = 2;

struct ChannelFifoEntry {
    uint16_t first;
    uint16_t second;
};

struct UnitChannel {
    SimChannelState state;
    ChannelFifoEntry fifo[SIM_FIFO_CAPACITY]; // ring, oldest at fifoHead
    uint32_t fifoHead;

    // What the running channel does, latched at start: a later mode or
    // cycle set takes effect at the next start.
    uint8_t runMode;
    uint64_t runPeriodUs;
    uint64_t runStartUs;
    uint64_t reachedUs; // the model has caught up with the clock this far
    // Pulses since start are pulseBase + (t - pulseBaseUs) * rate / 1e6; a
    // rate change moves the base, so counts already made stay as they were.
    uint64_t pulseBase;
    uint64_t pulseBaseUs;
    uint64_t samples;        // samples taken since start
    uint64_t sampledPulses;  // pulses since start at the last sample
    uint64_t shownPulses;    // pulses last put into the values (modes 0 and 2)
};

// A stopped channel with cycle 1, mode 0 and the given input rate.
void Channel_Reset(UnitChannel &ch, uint32_t rate);
// Whether a channel read from a state file is one the model can have made.
bool Channel_Sound(const UnitChannel &ch);
// Catches up with the clock: counts, samples, and ends a one-cycle run.
void Channel_Advance(UnitChannel &ch, uint64_t nowUs);
// A fresh run in the mode and cycle set last: values 0, FIFO emptied.
void Channel_Start(UnitChannel &ch, uint64_t nowUs);
void Channel_Stop(UnitChannel &ch, uint64_t nowUs);
void Channel_Rate_Put(UnitChannel &ch, uint64_t nowUs, uint32_t rate);

// Appends an entry; false (and the overflow mark set) when the FIFO is full.
bool Channel_Fifo_Push(UnitChannel &ch, uint16_t first, uint16_t second);
void Channel_Fifo_Pop(UnitChannel &ch, uint16_t *first, uint16_t *second);
void Channel_Fifo_Clear(UnitChannel &ch);

#endif
