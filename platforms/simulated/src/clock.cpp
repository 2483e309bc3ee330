/*
 * Computes the bus time as a base in microseconds, to which real time adds what the steady clock
 * has run since clockRealStart. A wait either moves the manual base at once or comes back as a
 * time to sleep, which the caller passes to Clock_Sleep after letting go of the lock.
 */
#include "clock.h"

#include <thread>

uint64_t Clock_Now_Get(const BusState &s) {
    if (!s.clockRealTime) {
        return s.clockBaseUs;
    }
    const auto elapsed = std::chrono::steady_clock::now() - s.clockRealStart;
    return s.clockBaseUs + static_cast<uint64_t>(
                               std::chrono::duration_cast<std::chrono::microseconds>(elapsed)
                                   .count());
}

void Clock_RealTime_Put(BusState &s, bool realTime) {
    // The time carries over the switch, in either direction.
    s.clockBaseUs = Clock_Now_Get(s);
    // Must follow the new base: with base 500 and 300 elapsed, the base becomes 800 and counting
    // restarts from there; restarting first would lose the 300.
    s.clockRealStart = std::chrono::steady_clock::now();
    s.clockRealTime = realTime;
}

uint64_t Clock_Wait(BusState &s, uint64_t microseconds) {
    if (s.clockRealTime) {
        return microseconds;
    }
    s.clockBaseUs += microseconds;
    return 0;
}

void Clock_Sleep(uint64_t microseconds) {
    if (microseconds != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    }
}

uint64_t Sim_Clock_Now(void) {
    auto lock = Bus_Lock();
    return Clock_Now_Get(Bus_State());
}

// The shared units keep the one clock every process reads: no process moves it.
void Sim_Clock_Advance(uint64_t microseconds) {
    auto lock = Bus_Lock();
    if (Bus_State().shared == nullptr) {
        Bus_State().clockBaseUs += microseconds;
    }
}

void Sim_Clock_RealTime_Set(int realTime) {
    auto lock = Bus_Lock();
    if (Bus_State().shared == nullptr) {
        Clock_RealTime_Put(Bus_State(), realTime != 0);
    }
}
