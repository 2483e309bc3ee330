// What the SetupAPI and WinUSB parts need from the kernel side: the thread's
// last error, the interface path behind which a unit's file is opened, and
// what stands behind a file handle. Off Windows kernel32.cpp gives them over
// the ledger; on Windows kernel_link_win32.cpp gives them over real files
// and the system's own handles.
#ifndef NUVARI_SIMULATED_KERNEL_LINK_H
#define NUVARI_SIMULATED_KERNEL_LINK_H

#include <cstdint>

#include "bus_state.h"

void Error_Last_Set(DWORD error);

struct FileLink {
    uint64_t id;       // the file's ledger id
    int32_t unit;      // the unit whose path was opened
    uint32_t generation; // the unit's plug generation at the open
    uint64_t usbId;    // the live WinUSB handle on the file, 0 for none
};

// The open file behind a handle; false when there is none (nothing recorded).
bool File_Link_Get(BusState &state, HANDLE file, FileLink *link);
// As File_Link_Get, recording the violation when the handle is not an open file.
bool File_Link_Check(BusState &state, HANDLE file, const char *call, FileLink *link);
// Whether the file with this id is still open.
bool File_Link_Open(const BusState &state, uint64_t fileId);
// Notes the live WinUSB handle on an open file (0: none).
void File_Link_Usb_Set(BusState &state, uint64_t fileId, uint64_t usbId);
// Live file handles, as Sim_Ledger_Live counts them.
uint32_t File_Live_Count(BusState &state);

// Sets the unit's interfacePath; called once, when the unit is added.
void Unit_Path_Make(BusState &state, int32_t unit);
// The unit was just unplugged or plugged in again.
void Unit_Presence_Note(BusState &state, int32_t unit);
// The bus is being emptied (reset, defaults): what the kernel side holds goes too.
void Kernel_Bus_Clear(BusState &state);

#endif
