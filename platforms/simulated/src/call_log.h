// The log of every call of the simulated platform's Win32 functions.
#ifndef NUVARI_SIMULATED_CALL_LOG_H
#define NUVARI_SIMULATED_CALL_LOG_H

#include <cstdint>

#include "bus_state.h"

// A record with every field 0 but the call, and no unit.
SimCallRecord Call_Record_Start(SimCall call);
// Notes the bytes written or delivered: their count and the first of them.
void Call_Record_Data(SimCallRecord &record, const uint8_t *bytes, uint32_t length);
void Call_Log_Add(BusState &state, const SimCallRecord &record);
// Closes a record with the call's outcome (the error only on failure), logs
// it, and passes `ok` on.
BOOL Call_Log_End(BusState &state, SimCallRecord &record, BOOL ok, DWORD error);

#endif
