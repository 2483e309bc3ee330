// The bus clock: manual (moved by tests and by transfer waits) or real time.
#ifndef NUVARI_SIMULATED_CLOCK_H
#define NUVARI_SIMULATED_CLOCK_H

#include <cstdint>

#include "bus_state.h"

uint64_t Clock_Now_Get(const BusState &state);
void Clock_RealTime_Put(BusState &state, bool realTime);
// A wait of `microseconds` under the lock. The manual clock moves at once and
// 0 is returned; on real time the caller must sleep the returned time after
// releasing the lock, so that other units go on meanwhile.
uint64_t Clock_Wait(BusState &state, uint64_t microseconds);
// Sleeps outside the lock; 0 returns at once.
void Clock_Sleep(uint64_t microseconds);

#endif
