// The kernel side of kernel_link.h on Windows, where CreateFileW, CloseHandle,
// LocalAlloc, LocalFree and GetLastError are the system's own and the
// simulated platform never sees them. A file enters the ledger when WinUSB is
// initialised on it and leaves when that WinUSB handle is freed.
#include <unordered_map>

#include "kernel_link.h"
#include "ledger.h"
#include "unit_files_win32.h"

namespace {

// The system's handle of each file in the ledger.
std::unordered_map<uint64_t, HANDLE> systemHandles;

void File_Link_Fill(uint64_t id, const FileEntry &file, FileLink *link) {
    link->id = id;
    link->unit = file.unit;
    link->generation = file.generation;
    link->usbId = file.usbId;
}

// Files without a live WinUSB handle: the system may have given their handle
// values to other files by now, so they are read afresh each time.
void Unlinked_Files_Drop(BusState &s) {
    for (auto it = systemHandles.begin(); it != systemHandles.end();) {
        const auto file = s.files.find(it->first);
        if (file == s.files.end() || file->second.usbId == 0) {
            if (file != s.files.end()) {
                s.files.erase(file);
            }
            it = systemHandles.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

void Error_Last_Set(DWORD error) { SetLastError(error); }

bool File_Link_Get(BusState &s, HANDLE file, FileLink *link) {
    Unlinked_Files_Drop(s);
    for (const auto &known : systemHandles) {
        if (known.second == file) {
            File_Link_Fill(known.first, s.files.at(known.first), link);
            return true;
        }
    }
    int32_t unit = -1;
    const SimUnit *u = Unit_File_Read(file, &unit) ? Bus_Unit_Find(s, unit) : nullptr;
    if (u == nullptr) {
        return false;
    }
    const uint64_t id = Ledger_Id_New(s);
    s.files[id] = FileEntry{unit, u->facts->generation, 0};
    systemHandles[id] = file;
    File_Link_Fill(id, s.files[id], link);
    return true;
}

bool File_Link_Check(BusState &s, HANDLE file, const char *call, FileLink *link) {
    if (!File_Link_Get(s, file, link)) {
        Violation_Record(s,
                         "%s: file handle %p is not open on a unit's file (closed, from "
                         "before the reset, or never one)",
                         call, file);
        return false;
    }
    return true;
}

bool File_Link_Open(const BusState &, uint64_t fileId) {
    const auto it = systemHandles.find(fileId);
    DWORD flags = 0;
    return it != systemHandles.end() && GetHandleInformation(it->second, &flags) != FALSE;
}

void File_Link_Usb_Set(BusState &s, uint64_t fileId, uint64_t usbId) {
    const auto it = s.files.find(fileId);
    if (it == s.files.end()) {
        return;
    }
    if (usbId != 0) {
        it->second.usbId = usbId;
        return;
    }
    // CloseHandle is not seen here: a file closed too early shows when its
    // WinUSB handle is freed.
    if (!File_Link_Open(s, fileId)) {
        Violation_Record(s,
                         "CloseHandle: file handle %llu closed while its WinUSB handle %llu "
                         "is live",
                         static_cast<unsigned long long>(fileId),
                         static_cast<unsigned long long>(it->second.usbId));
    }
    systemHandles.erase(fileId);
    s.files.erase(it);
}

void Kernel_Bus_Clear(BusState &) {
    systemHandles.clear();
    Unit_Files_Clear();
}

int Sim_Kernel_Observed(void) { return 0; }
