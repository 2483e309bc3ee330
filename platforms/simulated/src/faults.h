// Nth-call fault injection.
#ifndef NUVARI_SIMULATED_FAULTS_H
#define NUVARI_SIMULATED_FAULTS_H

#include <cstdint>

#include "bus_state.h"

struct FaultHit {
    FaultKind kind; // None: the call runs as usual
    uint32_t lastError;
};

// Counts one call of `call` against every fault armed for it; the reached
// faults are disarmed, and the one armed first decides the call.
FaultHit Fault_Reach(BusState &state, SimCall call);

#endif
