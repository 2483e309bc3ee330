// The units every process of a user shares: a table in a memory-mapped state
// file with a lock that survives a holder's death, and one holder per unit.
// Linux only; on Windows (shared_units_win32.cpp) every process keeps its own.
#ifndef NUVARI_SIMULATED_SHARED_UNITS_H
#define NUVARI_SIMULATED_SHARED_UNITS_H

#include <cstdint>

#include "bus_state.h"

enum class SharedAttach {
    Attached,
    Unsupported, // no shared units on this system: the process keeps its own
    Failed,      // a state file is there but cannot be used (said why): no units at all
};

// Maps the user's state file into state.shared, making it or replacing what
// is not a sound state file (saying why on stderr) with fresh units from
// `ids`. A file that cannot be opened, is another user's, or whose lock a
// live process keeps is never replaced: Failed, with a message.
SharedAttach Shared_Attach(BusState &state, const uint8_t *ids, uint32_t count);
// Unmaps it; the units this process held are let go.
void Shared_Detach(BusState &state);

enum class SharedLock {
    Taken,
    Busy, // another process keeps the lock past the wait (stopped, or in a debugger)
    Gone, // the file was deleted, replaced or shrunk: its units are gone for this process
};

// The table's lock, taken after the process's own mutex, waiting at most
// `waitMs` (0: only if it is free now). The file is looked at first, so a
// shrunken one is never touched. A process that died holding the lock
// leaves it to the next; a table it left unsound is made afresh.
SharedLock Shared_Lock(BusState &state, uint32_t waitMs);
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
