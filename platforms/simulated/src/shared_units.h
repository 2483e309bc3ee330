// The units every process of a user shares: a table in a memory-mapped state
// file with a lock that survives a holder's death, and one holder per unit.
// Linux only; on Windows (shared_units_win32.cpp) every process keeps its own.
#ifndef NUVARI_SIMULATED_SHARED_UNITS_H
#define NUVARI_SIMULATED_SHARED_UNITS_H

#include <cstdint>

#include "bus_state.h"

// Maps the user's state file into state.shared, making it or replacing what
// cannot be used (saying why on stderr) with fresh units from `ids`. False,
// with a message, when no state file can be used.
bool Shared_Attach(BusState &state, const uint8_t *ids, uint32_t count);
// Unmaps it; the units this process held are let go.
void Shared_Detach(BusState &state);

// The table's lock, taken after the process's own mutex. A process that died
// holding it leaves it to the next; a table it left unsound is made afresh.
void Shared_Lock(BusState &state);
void Shared_Unlock(BusState &state);

// One holder per unit: a lock on a byte of the state file for the unit in
// its plug generation, which the kernel drops when the holding process ends,
// however it ends. A handle from before an unplug holds the old generation's
// byte only, so the unit plugged in again is free, as on a real bus.
bool Shared_Unit_Take(BusState &state, int32_t unit, uint32_t generation);
void Shared_Unit_Let_Go(BusState &state, int32_t unit, uint32_t generation);
// The process id of another process holding the unit as it is plugged in
// now; 0 when none does.
int32_t Shared_Unit_Holder_Get(BusState &state, int32_t unit);

// This process's id, for Sim_Unit_Info_Get.
int32_t Process_Id_Get();

#endif
