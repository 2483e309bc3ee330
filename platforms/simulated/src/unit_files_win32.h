// The real files behind the units' interface paths on Windows (see
// Sim_Unit_Path_Get): the library opens them with the system's CreateFileW.
#ifndef NUVARI_SIMULATED_UNIT_FILES_WIN32_H
#define NUVARI_SIMULATED_UNIT_FILES_WIN32_H

#include <cstdint>

#include "bus_state.h"

// The unit whose file `file` is open on, read from the file; false for a
// handle that is not open on a unit's file of the bus since its last reset.
bool Unit_File_Read(HANDLE file, int32_t *unit);
// Removes every unit's file; units added from now on get new names.
void Unit_Files_Clear();

#endif
