#include "channel_model.h"

#include <cstring>

namespace {

// Whole pulses of the input from start up to `t` (t at or after the base).
uint64_t Pulses_At(const UnitChannel &ch, uint64_t t) {
    // Whole seconds and the rest apart: since * rate in one product would
    // overflow 64 bits within a day at the highest rate, and 32-bit targets
    // have no 128-bit integers. Exact: the seconds' pulses are whole.
    const uint64_t since = t - ch.pulseBaseUs;
    const uint64_t seconds = since / 1000000u;
    const uint64_t rest = since % 1000000u;
    return ch.pulseBase + seconds * ch.state.rate + rest * ch.state.rate / 1000000u;
}

void Values_Put(UnitChannel &ch, uint64_t first, uint64_t second) {
    ch.state.first = static_cast<uint16_t>(first);
    ch.state.second = static_cast<uint16_t>(second);
}

// Periodic sampling: at the end of every period the pulses of that period
// and the sample's number (from 1) go into the FIFO and the values. When
// the FIFO is full the newest samples are lost, as on the hardware.
void Sampling_Advance(UnitChannel &ch, uint64_t nowUs) {
    // Checked before use (Channel_Sound), and again here: a shared file is
    // outside input that may change under us.
    const uint64_t period = ch.runPeriodUs;
    if (period == 0) {
        return;
    }
    const uint64_t due = (nowUs - ch.runStartUs) / period;
    while (ch.samples < due) {
        if (ch.state.fifoCount == SIM_FIFO_CAPACITY && due - ch.samples > 1) {
            // Every sample but the last would be lost: skip to it.
            ch.state.fifoOverflow = 1;
            ch.samples = due - 1;
            ch.sampledPulses = Pulses_At(ch, ch.runStartUs + ch.samples * period);
        }
        const uint64_t pulses = Pulses_At(ch, ch.runStartUs + (ch.samples + 1) * period);
        ++ch.samples;
        Values_Put(ch, pulses - ch.sampledPulses, ch.samples);
        Channel_Fifo_Push(ch, ch.state.first, ch.state.second);
        ch.sampledPulses = pulses;
    }
}

// One cycle and stop: the values show the pulses so far (second value 0);
// at the end of the period the count becomes one FIFO entry with sample
// number 1, and the channel stops by itself.
void One_Cycle_Advance(UnitChannel &ch, uint64_t nowUs) {
    const uint64_t end = ch.runStartUs + ch.runPeriodUs;
    if (nowUs >= end) {
        const uint64_t pulses = Pulses_At(ch, end);
        ch.samples = 1;
        Values_Put(ch, pulses, 1);
        Channel_Fifo_Push(ch, ch.state.first, ch.state.second);
        ch.state.running = 0;
        return;
    }
    const uint64_t pulses = Pulses_At(ch, nowUs);
    if (pulses != ch.shownPulses) {
        ch.shownPulses = pulses;
        Values_Put(ch, pulses, 0);
    }
}

// Free counting: the values are one 32-bit count since start, low half first.
void Free_Count_Advance(UnitChannel &ch, uint64_t nowUs) {
    const uint64_t pulses = Pulses_At(ch, nowUs);
    if (pulses != ch.shownPulses) {
        ch.shownPulses = pulses;
        Values_Put(ch, pulses & 0xFFFF, (pulses >> 16) & 0xFFFF);
    }
}

} // namespace

void Channel_Reset(UnitChannel &ch, uint32_t rate) {
    std::memset(&ch, 0, sizeof ch);
    ch.state.cycle = 1;
    ch.state.rate = rate;
}

bool Channel_Sound(const UnitChannel &ch) {
    const SimChannelState &st = ch.state;
    const bool fields = st.cycle >= 1 && st.cycle <= 65536 && st.running >= 0 &&
                        st.running <= 1 && st.fifoCount <= SIM_FIFO_CAPACITY &&
                        ch.fifoHead < SIM_FIFO_CAPACITY && st.fifoOverflow >= 0 &&
                        st.fifoOverflow <= 1 && ch.state.rate <= SIM_RATE_MAX;
    if (!fields || !st.running) {
        return fields;
    }
    return ch.runPeriodUs >= SIM_CYCLE_US && ch.runPeriodUs <= uint64_t{65536} * SIM_CYCLE_US &&
           ch.runStartUs <= ch.pulseBaseUs && ch.pulseBaseUs <= ch.reachedUs &&
           ch.runStartUs <= ch.reachedUs;
}

void Channel_Advance(UnitChannel &ch, uint64_t nowUs) {
    if (!ch.state.running || nowUs <= ch.reachedUs) {
        return;
    }
    ch.reachedUs = nowUs;
    switch (ch.runMode) {
    case ModeSampling: Sampling_Advance(ch, nowUs); break;
    case ModeOneCycle: One_Cycle_Advance(ch, nowUs); break;
    default: Free_Count_Advance(ch, nowUs); break; // a mode above 2 counts freely
    }
}

void Channel_Start(UnitChannel &ch, uint64_t nowUs) {
    ch.state.running = 1;
    ch.runMode = ch.state.mode;
    ch.runPeriodUs = uint64_t{ch.state.cycle} * SIM_CYCLE_US;
    ch.runStartUs = nowUs;
    ch.reachedUs = nowUs;
    ch.pulseBase = 0;
    ch.pulseBaseUs = nowUs;
    ch.samples = 0;
    ch.sampledPulses = 0;
    ch.shownPulses = 0;
    Values_Put(ch, 0, 0);
    Channel_Fifo_Clear(ch);
}

void Channel_Stop(UnitChannel &ch, uint64_t nowUs) {
    Channel_Advance(ch, nowUs);
    ch.state.running = 0;
}

void Channel_Rate_Put(UnitChannel &ch, uint64_t nowUs, uint32_t rate) {
    Channel_Advance(ch, nowUs);
    if (ch.state.running) {
        ch.pulseBase = Pulses_At(ch, nowUs);
        ch.pulseBaseUs = nowUs;
    }
    ch.state.rate = rate;
}

bool Channel_Fifo_Push(UnitChannel &ch, uint16_t first, uint16_t second) {
    if (ch.state.fifoCount >= SIM_FIFO_CAPACITY) {
        ch.state.fifoOverflow = 1;
        return false;
    }
    ChannelFifoEntry &e = ch.fifo[(ch.fifoHead + ch.state.fifoCount) % SIM_FIFO_CAPACITY];
    e.first = first;
    e.second = second;
    ++ch.state.fifoCount;
    return true;
}

void Channel_Fifo_Pop(UnitChannel &ch, uint16_t *first, uint16_t *second) {
    const uint32_t head = ch.fifoHead % SIM_FIFO_CAPACITY; // a bound, whatever the file holds
    const ChannelFifoEntry &e = ch.fifo[head];
    *first = e.first;
    *second = e.second;
    ch.fifoHead = (head + 1) % SIM_FIFO_CAPACITY;
    --ch.state.fifoCount;
}

void Channel_Fifo_Clear(UnitChannel &ch) {
    ch.fifoHead = 0;
    ch.state.fifoCount = 0;
    ch.state.fifoOverflow = 0;
}
