// On Windows the simulated platform serves the suite alone, and each process keeps
// units of its own: there is no state file to share, so nothing is shared.
#include "shared_units.h"

SharedAttach Shared_Attach(BusState &, const uint8_t *, uint32_t) {
    return SharedAttach::Unsupported;
}
void Shared_Detach(BusState &) {}
SharedLock Shared_Lock(BusState &, uint32_t) { return SharedLock::Taken; }
void Shared_Unlock(BusState &) {}
bool Shared_Unit_Take(BusState &, int32_t, uint32_t) { return true; }
void Shared_Unit_Let_Go(BusState &, int32_t, uint32_t) {}
int32_t Shared_Unit_Holder_Get(BusState &, int32_t) { return 0; }
int32_t Process_Id_Get() { return static_cast<int32_t>(GetCurrentProcessId()); }
