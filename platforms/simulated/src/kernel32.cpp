// The kernel calls: files on interface paths, local memory, the last error,
// and the kernel side of kernel_link.h over the ledger. Only the Linux build
// has these; on Windows the real kernel serves them (kernel_link_win32.cpp).
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus_state.h"
#include "call_frame.h"
#include "kernel_link.h"
#include "ledger.h"

namespace {

// Each thread has its own value, so a call that fails on one thread does not change what
// GetLastError gives on another.
thread_local DWORD lastError = 0;

// Bigger requests fail cleanly instead of reaching the allocator.
constexpr size_t LocalAllocMax = size_t{64} << 20;
// A new block is filled with this, so a caller that does not zero it sees garbage.
constexpr uint8_t FreshBlockFill = 0xA5;

// Compares the wide name with the narrow path unit by unit, case included. Each path byte is
// widened as unsigned, so 0xE9 is compared as 0x00E9 and not as a sign-extended 0xFFE9. A name
// shorter than the path stops the loop at its own terminator: "ab" against "abc" differs at index
// 2, and nothing past it is read.
bool Path_Matches(LPCWSTR name, const std::string &path) {
    for (size_t i = 0; i < path.size(); ++i) {
        if (name[i] != static_cast<unsigned char>(path[i])) {
            return false;
        }
    }
    // Without this test a longer name that merely begins with the path would match too.
    return name[path.size()] == 0;
}

// The present unit with this interface path, or -1.
int32_t Unit_By_Path(const BusState &s, LPCWSTR name) {
    if (name == nullptr) {
        return -1;
    }
    // Only units in the enumeration are looked at, so a path whose unit is not listed there fails
    // in CreateFileW as file not found.
    for (int32_t unit : s.enumeration) {
        if (Path_Matches(name, s.units[static_cast<size_t>(unit)].path)) {
            return unit;
        }
    }
    return -1;
}

// The link is a copy, so it stays usable after the entry is erased from the map. The id comes
// separately because the entry does not hold its own key.
void File_Link_Fill(uint64_t id, const FileEntry &file, FileLink *link) {
    link->id = id;
    link->unit = file.unit;
    link->generation = file.generation;
    link->usbId = file.usbId;
}

} // namespace

void Error_Last_Set(DWORD error) { lastError = error; }

// Records nothing, so it can be used just to look. On false the link is left untouched; read it
// only after true.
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
        // The false says this call is not a release, so a handle closed earlier is reported as
        // used after release, not as released twice.
        Ledger_Miss_Record(s, SimResource_FileHandle, file, call, false);
        return false;
    }
    return true;
}

bool File_Link_Open(const BusState &s, uint64_t fileId) { return s.files.count(fileId) != 0; }

void File_Link_Usb_Set(BusState &s, uint64_t fileId, uint64_t usbId) {
    // An id with no entry is passed over quietly. That can happen in normal running: CloseHandle
    // erases a file even while its WinUSB handle is live, and clearing the link afterwards finds
    // nothing.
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
        // Widened as unsigned, just as Path_Matches does, so the path SetupAPI hands out is one
        // CreateFileW finds again.
        u.interfacePath.push_back(static_cast<unsigned char>(c));
    }
}

// CreateFileW asks for presence itself.
void Unit_Presence_Note(BusState &, int32_t) {}

// The bus's own maps hold every file and block; the bus clears them.
void Kernel_Bus_Clear(BusState &) {}

// 1 here because the file and memory calls below go through the bus and its ledger; the Windows
// side answers 0.
int Sim_Kernel_Observed(void) { return 1; }

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
    // Set by the first lambda and read by the second, so the lookup must have run before the
    // result is decided.
    int32_t unit = -1;
    return Call_Run(
        SimCall_CreateFileW,
        [&](CallFrame &f) {
            f.rec.access = desiredAccess;
            f.rec.shareMode = shareMode;
            f.rec.creation = creationDisposition;
            f.rec.flags = flagsAndAttributes;
            // This and the fields above are only noted in the record; the decision below does not
            // depend on them.
            f.rec.nullsOk = securityAttributes == nullptr && templateFile == nullptr;
            unit = Unit_By_Path(f.s, fileName);
            f.rec.unit = unit;
        },
        [&](CallFrame &f) -> HANDLE {
            // A success fault cannot hand out a handle without making it: the call runs as usual.
            if (f.fault.kind == FaultKind::Fail) {
                // The order of these tests fixes which error a call with several faults gets: the
                // injected one, then a null name, then an unknown path, then a unit already held.
                f.Fail(f.fault.lastError);
            } else if (fileName == nullptr) {
                f.Fail(ERROR_INVALID_PARAMETER);
            } else if (unit < 0) {
                f.Fail(ERROR_FILE_NOT_FOUND);
            } else if (Bus_Unit_Held(f.s, unit)) {
                f.Fail(ERROR_ACCESS_DENIED); // as Windows refuses a WinUSB device already held
            } else {
                // The id is drawn only once the open is certain to succeed, so refused opens use
                // up no ids.
                const uint64_t id = Ledger_Id_New(f.s);
                // The entry keeps the unit's generation at the time of the open, which lets a
                // later plug generation be told from this one. The final 0 means no WinUSB handle
                // is on the file yet.
                f.s.files[id] =
                    FileEntry{unit, f.s.units[static_cast<size_t>(unit)].facts->generation, 0};
                f.rec.handle = id;
                f.ok = true;
                return Handle_Make(SimResource_FileHandle, id);
            }
            return INVALID_HANDLE_VALUE;
        });
}

BOOL WINAPI CloseHandle(HANDLE object) {
    return Call_Run(
        SimCall_CloseHandle,
        [&](CallFrame &f) {
            f.rec.handle = Handle_Id(object, SimResource_FileHandle);
            FileLink link{};
            // Looks without recording, since the release below reports a bad handle itself; a
            // check here would count the same mistake twice.
            if (File_Link_Get(f.s, object, &link)) {
                f.rec.unit = link.unit;
            }
        },
        [&](CallFrame &f) -> BOOL {
            Release_Run(f, [&] {
                FileLink link{};
                if (!File_Link_Get(f.s, object, &link)) {
                    // The true marks a release, so a handle closed before is worded as a double
                    // release.
                    Ledger_Miss_Record(f.s, SimResource_FileHandle, object, "CloseHandle", true);
                    f.error = ERROR_INVALID_HANDLE;
                    return false;
                }
                // The WinUSB handle should be freed before its file. Closing in the wrong order is
                // recorded, but the close still goes through.
                if (link.usbId != 0) {
                    Violation_Record(f.s,
                                     "CloseHandle: file handle %llu closed while its WinUSB "
                                     "handle %llu is live",
                                     static_cast<unsigned long long>(link.id),
                                     static_cast<unsigned long long>(link.usbId));
                }
                // From here the handle value has no live entry, while its id stays below the
                // counter; that is how a second close is recognised.
                f.s.files.erase(link.id);
                return true;
            });
            return f.ok;
        });
}

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
    return Call_Run(
        SimCall_LocalAlloc,
        [&](CallFrame &f) {
            f.rec.flags = flags;
            // Capped and not cut: on 64-bit a request of 0x100000001 bytes is noted as 0xFFFFFFFF,
            // where a plain cast would note 1.
            f.rec.size = bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
        },
        [&](CallFrame &f) -> HLOCAL {
            // A success fault cannot hand out a block without making it: the call runs as usual.
            HLOCAL block = nullptr;
            if (f.fault.kind == FaultKind::Fail) {
                f.Fail(f.fault.lastError);
            } else if (flags != LMEM_FIXED) {
                // Only plain fixed memory is served; any other flag, such as LMEM_ZEROINIT, is
                // refused.
                f.Fail(ERROR_INVALID_PARAMETER);
            } else if (bytes > LocalAllocMax ||
                       (block = std::malloc(bytes != 0 ? bytes : 1)) == nullptr) {
                // Reached for a request over the limit, where malloc is not tried, and for a
                // failed malloc. A request of 0 bytes asks malloc for 1, so that null always means
                // failure here.
                f.Fail(ERROR_NOT_ENOUGH_MEMORY);
            } else {
                std::memset(block, FreshBlockFill, bytes);
                const uint64_t id = Ledger_Id_New(f.s);
                // Blocks are real pointers and carry no id, so they are keyed by address, while
                // the ledger entry holds the id for the record.
                f.s.blocks[block] = MemoryBlockEntry{id, bytes};
                f.rec.handle = id;
                f.ok = true;
            }
            return block;
        });
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    return Call_Run(
        SimCall_LocalFree,
        [&](CallFrame &f) {
            const auto it = f.s.blocks.find(memory);
            if (it != f.s.blocks.end()) {
                f.rec.handle = it->second.id;
                f.rec.size = it->second.bytes > UINT32_MAX
                                 ? UINT32_MAX
                                 : static_cast<uint32_t>(it->second.bytes);
            }
        },
        [&](CallFrame &f) -> HLOCAL {
            Release_Run(f, [&] {
                // Freeing null succeeds and touches no ledger entry.
                if (memory == nullptr) {
                    return true;
                }
                const auto it = f.s.blocks.find(memory);
                if (it == f.s.blocks.end()) {
                    // A freed block leaves no trace under its address, so the two causes cannot be
                    // told apart and the text names both.
                    Violation_Record(f.s,
                                     "LocalFree: %p is not a live memory block (freed twice, "
                                     "or not from LocalAlloc)",
                                     memory);
                    f.error = ERROR_INVALID_HANDLE;
                    return false;
                }
                // Reached only for an address found in the map, so free does not get a pointer
                // LocalAlloc did not make.
                std::free(memory);
                f.s.blocks.erase(it);
                return true;
            });
            // The result reads the other way round from CloseHandle: null is success, and the
            // caller's own pointer back is failure.
            return f.ok ? nullptr : memory;
        });
}

DWORD WINAPI GetLastError(void) {
    // Faults change only this copy; the thread's stored error is not assigned here.
    DWORD value = lastError;
    {
        // The inner block ends the lock's life before the return.
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_GetLastError);
        rec.ok = 1;
        const FaultHit fault = Fault_Reach(s, SimCall_GetLastError);
        if (fault.kind == FaultKind::Fail) {
            value = fault.lastError;
            rec.ok = 0;
        } else if (fault.kind == FaultKind::Succeed) {
            // A success fault hides the stored error by reporting 0.
            value = 0;
        }
        // Set after the fault is applied, so the log shows what the caller got.
        rec.lastError = value;
        Call_Log_Add(s, rec);
    }
    return value;
}
