// The kernel calls: files on interface paths, local memory, the last error,
// and the kernel side of kernel_link.h over the ledger. Only the Linux build
// has these; on Windows the real kernel serves them (kernel_link_win32.cpp).
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_state.h"
#include "call_log.h"
#include "faults.h"
#include "kernel_link.h"
#include "ledger.h"

namespace {

thread_local DWORD lastError = 0;

// Bigger requests fail cleanly instead of reaching the allocator.
constexpr size_t LocalAllocMax = size_t{64} << 20;
// A new block is filled with this, so a caller that does not zero it sees garbage.
constexpr uint8_t FreshBlockFill = 0xA5;

bool Path_Matches(LPCWSTR name, const std::string &path) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (name[i] != static_cast<unsigned char>(path[i])) {
            return false;
        }
    }
    return name[path.size()] == 0;
}

// The present unit with this interface path, or -1.
int32_t Unit_By_Path(const BusState &s, LPCWSTR name) {
    if (name == nullptr) {
        return -1;
    }
    for (int32_t unit : s.enumeration) {
        if (Path_Matches(name, s.units[static_cast<size_t>(unit)].path)) {
            return unit;
        }
    }
    return -1;
}

void File_Link_Fill(uint64_t id, const FileEntry &file, FileLink *link) {
    link->id = id;
    link->unit = file.unit;
    link->generation = file.generation;
    link->usbId = file.usbId;
}

} // namespace

void Error_Last_Set(DWORD error) { lastError = error; }

bool File_Link_Get(BusState &s, HANDLE file, FileLink *link) {
    const FileEntry *entry = Ledger_Entry_Get(s.files, SimResource_FileHandle, file);
    if (entry == nullptr) {
        return false;
    }
    File_Link_Fill(Handle_Id(file, SimResource_FileHandle), *entry, link);
    return true;
}

bool File_Link_Check(BusState &s, HANDLE file, const char *call, FileLink *link) {
    if (!File_Link_Get(s, file, link)) {
        Ledger_Miss_Record(s, SimResource_FileHandle, file, call, false);
        return false;
    }
    return true;
}

bool File_Link_Open(const BusState &s, uint64_t fileId) { return s.files.count(fileId) != 0; }

void File_Link_Usb_Set(BusState &s, uint64_t fileId, uint64_t usbId) {
    const auto it = s.files.find(fileId);
    if (it != s.files.end()) {
        it->second.usbId = usbId;
    }
}

uint32_t File_Live_Count(BusState &s) { return static_cast<uint32_t>(s.files.size()); }

// The path itself: CreateFileW below looks units up by it.
void Unit_Path_Make(BusState &s, int32_t unit) {
    SimUnit &u = s.units[static_cast<size_t>(unit)];
    u.interfacePath.clear();
    for (const char c : u.path) {
        u.interfacePath.push_back(static_cast<unsigned char>(c));
    }
}

// CreateFileW asks for presence itself.
void Unit_Presence_Note(BusState &, int32_t) {}

// The bus's own maps hold every file and block; the bus clears them.
void Kernel_Bus_Clear(BusState &) {}

int Sim_Kernel_Observed(void) { return 1; }

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    HANDLE result = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_CreateFileW);
        rec.access = desiredAccess;
        rec.shareMode = shareMode;
        rec.creation = creationDisposition;
        rec.flags = flagsAndAttributes;
        rec.nullsOk = securityAttributes == nullptr && templateFile == nullptr;
        const int32_t unit = Unit_By_Path(s, fileName);
        rec.unit = unit;
        // A success fault cannot hand out a handle without making it: the call runs as usual.
        const FaultHit fault = Fault_Reach(s, SimCall_CreateFileW);
        if (fault.kind == FaultKind::Fail) {
            error = fault.lastError;
        } else if (fileName == nullptr) {
            error = ERROR_INVALID_PARAMETER;
        } else if (unit < 0) {
            error = ERROR_FILE_NOT_FOUND;
        } else if (Bus_Unit_Held(s, unit)) {
            error = ERROR_ACCESS_DENIED; // as Windows refuses a WinUSB device already held
        } else {
            const uint64_t id = Ledger_Id_New(s);
            s.files[id] = FileEntry{unit, s.units[static_cast<size_t>(unit)].facts->generation, 0};
            result = Handle_Make(SimResource_FileHandle, id);
            rec.handle = id;
        }
        rec.ok = result != INVALID_HANDLE_VALUE;
        rec.lastError = error;
        Call_Log_Add(s, rec);
    }
    if (result == INVALID_HANDLE_VALUE) {
        Error_Last_Set(error);
    }
    return result;
}

BOOL CloseHandle(HANDLE object) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_CloseHandle);
        rec.handle = Handle_Id(object, SimResource_FileHandle);
        FileLink link{};
        if (File_Link_Get(s, object, &link)) {
            rec.unit = link.unit;
        }
        const FaultHit fault = Fault_Reach(s, SimCall_CloseHandle);
        if (fault.kind == FaultKind::Succeed) {
            ok = TRUE;
        } else {
            if (File_Link_Get(s, object, &link)) {
                if (link.usbId != 0) {
                    Violation_Record(s,
                                     "CloseHandle: file handle %llu closed while its WinUSB "
                                     "handle %llu is live",
                                     static_cast<unsigned long long>(link.id),
                                     static_cast<unsigned long long>(link.usbId));
                }
                s.files.erase(link.id);
                ok = TRUE;
            } else {
                Ledger_Miss_Record(s, SimResource_FileHandle, object, "CloseHandle", true);
                error = ERROR_INVALID_HANDLE;
            }
            if (fault.kind == FaultKind::Fail) {
                ok = FALSE;
                error = fault.lastError;
            }
        }
        rec.ok = ok;
        rec.lastError = ok ? 0 : error;
        Call_Log_Add(s, rec);
    }
    if (!ok) {
        Error_Last_Set(error);
    }
    return ok;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    HLOCAL result = nullptr;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_LocalAlloc);
        rec.flags = flags;
        rec.size = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
        // A success fault cannot hand out a block without making it: the call runs as usual.
        const FaultHit fault = Fault_Reach(s, SimCall_LocalAlloc);
        if (fault.kind == FaultKind::Fail) {
            error = fault.lastError;
        } else if (flags != LMEM_FIXED) {
            error = ERROR_INVALID_PARAMETER;
        } else if (bytes > LocalAllocMax) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else if ((result = std::malloc(bytes != 0 ? bytes : 1)) == nullptr) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            std::memset(result, FreshBlockFill, bytes);
            const uint64_t id = Ledger_Id_New(s);
            s.blocks[result] = MemoryBlockEntry{id, bytes};
            rec.handle = id;
        }
        rec.ok = result != nullptr;
        rec.lastError = error;
        Call_Log_Add(s, rec);
    }
    if (result == nullptr) {
        Error_Last_Set(error);
    }
    return result;
}

HLOCAL LocalFree(HLOCAL memory) {
    HLOCAL result = nullptr;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_LocalFree);
        const auto it = s.blocks.find(memory);
        if (it != s.blocks.end()) {
            rec.handle = it->second.id;
            rec.size = it->second.bytes > UINT32_MAX ? UINT32_MAX
                                                     : static_cast<uint32_t>(it->second.bytes);
        }
        const FaultHit fault = Fault_Reach(s, SimCall_LocalFree);
        if (fault.kind != FaultKind::Succeed && memory != nullptr) {
            if (it != s.blocks.end()) {
                std::free(memory);
                s.blocks.erase(it);
            } else {
                Violation_Record(s,
                                 "LocalFree: %p is not a live memory block (freed twice, or "
                                 "not from LocalAlloc)",
                                 memory);
                result = memory;
                error = ERROR_INVALID_HANDLE;
            }
        }
        if (fault.kind == FaultKind::Fail) {
            result = memory;
            error = fault.lastError;
        }
        rec.ok = fault.kind != FaultKind::Fail && result == nullptr;
        rec.lastError = rec.ok ? 0 : error;
        Call_Log_Add(s, rec);
    }
    if (error != 0) {
        Error_Last_Set(error);
    }
    return result;
}

DWORD GetLastError(void) {
    DWORD value = lastError;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_GetLastError);
        rec.ok = 1;
        const FaultHit fault = Fault_Reach(s, SimCall_GetLastError);
        if (fault.kind == FaultKind::Fail) {
            value = fault.lastError;
            rec.ok = 0;
        } else if (fault.kind == FaultKind::Succeed) {
            value = 0;
        }
        rec.lastError = value;
        Call_Log_Add(s, rec);
    }
    return value;
}
