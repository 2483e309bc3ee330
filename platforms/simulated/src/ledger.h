// The ledger of live resources and the violations seen against it.
//
// Handles are fake pointers: a ledger id (from a counter that never goes
// back) with the resource kind in the low byte. Only live entries are kept,
// so a released id is told from an unknown one by being below the counter.
#ifndef NUVARI_SIMULATED_LEDGER_H
#define NUVARI_SIMULATED_LEDGER_H

#include <cstdint>
#include <unordered_map>

#include "bus_state.h"

void *Handle_Make(SimResource kind, uint64_t id);
// The ledger id in a handle value of that kind; 0 when it is not one.
uint64_t Handle_Id(const void *handle, SimResource kind);
uint64_t Ledger_Id_New(BusState &state);

void Violation_Record(BusState &state, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Records the violation of passing `handle`, not live as a `kind`, to `call`:
// a double release (release calls), use of a released handle, or an unknown one.
void Ledger_Miss_Record(BusState &state, SimResource kind, const void *handle, const char *call,
                        bool release);

// The live entry behind a handle, or null (no violation recorded).
template <typename Entry>
Entry *Ledger_Entry_Get(std::unordered_map<uint64_t, Entry> &map, SimResource kind,
                        const void *handle) {
    const uint64_t id = Handle_Id(handle, kind);
    const auto it = id == 0 ? map.end() : map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

// The live entry behind a handle; when there is none the violation is recorded.
template <typename Entry>
Entry *Ledger_Entry_Check(BusState &state, std::unordered_map<uint64_t, Entry> &map,
                          SimResource kind, const void *handle, const char *call, bool release) {
    Entry *entry = Ledger_Entry_Get(map, kind, handle);
    if (entry == nullptr) {
        Ledger_Miss_Record(state, kind, handle, call, release);
    }
    return entry;
}

// Frees the memory blocks still live (reset only).
void Ledger_Blocks_Free(BusState &state);

#endif
