// SetupAPI over the simulated bus: snapshot sets of the present units.
#include <cstring>

#include "bus_state.h"
#include "call_frame.h"
#include "kernel_link.h"
#include "ledger.h"
#include "nuvari_unit.h"

namespace {

const GUID UnitInterfaceGuid = NUVARI_UNIT_INTERFACE_GUID;
// Compared for equality, so a missing flag and an extra one are both refused.
constexpr DWORD ServedFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
// The record sizes callers must set, as the platform's headers give them:
// 32 and 8 bytes on 64-bit Windows, 28 and 6 on 32-bit (packed records).
constexpr DWORD InterfaceDataSize = sizeof(SP_DEVICE_INTERFACE_DATA);
// This is the value the caller must put in cbSize, not the length of its buffer, and not where the
// path starts: on 64-bit it is 8 because of padding, while the path begins at 4.
constexpr DWORD DetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr DWORD DetailPathOffset = 4;
constexpr DWORD SpintActive = 0x1;

// Null counts as no match, so the callers can record guidOk without a null test of their own.
bool Guid_Is_Unit(const GUID *guid) {
    return guid != nullptr && guid->Data1 == UnitInterfaceGuid.Data1 &&
           guid->Data2 == UnitInterfaceGuid.Data2 && guid->Data3 == UnitInterfaceGuid.Data3 &&
           std::memcmp(guid->Data4, UnitInterfaceGuid.Data4, sizeof guid->Data4) == 0;
}

// The unit at a member index of a set, or -1.
int32_t Member_Unit(const DeviceInfoSetEntry *set, uint64_t member) {
    // Accepts a null set, so the result of a failed ledger lookup can be passed straight in. The
    // index is compared at 64 bits before it is narrowed, so a huge one cannot wrap round to a
    // valid member.
    if (set == nullptr || member >= set->members.size()) {
        return -1;
    }
    return set->members[static_cast<size_t>(member)];
}

} // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                     DWORD flags) {
    return Call_Run(
        SimCall_SetupDiGetClassDevsW,
        [&](CallFrame &f) {
            f.rec.flags = flags;
            f.rec.nullsOk = enumerator == nullptr && parent == nullptr;
            f.rec.guidOk = Guid_Is_Unit(classGuid);
        },
        [&](CallFrame &f) -> HDEVINFO {
            if (f.fault.kind == FaultKind::Fail) {
                f.Fail(f.fault.lastError);
                return INVALID_HANDLE_VALUE;
            }
            // These checks are skipped under a success fault, so even a call with wrong arguments
            // then gets a set.
            if (f.fault.kind == FaultKind::None &&
                (!f.rec.guidOk || flags != ServedFlags || !f.rec.nullsOk)) {
                f.Fail(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            // A success fault gives a set with no members.
            const uint64_t id = Ledger_Id_New(f.s);
            DeviceInfoSetEntry &set = f.s.sets[id];
            if (f.fault.kind == FaultKind::None) {
                // A copy, so later changes to the enumeration do not shift the member indexes of a
                // set already handed out.
                set.members = f.s.enumeration;
            }
            f.rec.handle = id;
            f.ok = true;
            // Failure is INVALID_HANDLE_VALUE and not null, so callers must test for that value.
            return Handle_Make(SimResource_DeviceInfoSet, id);
        });
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                        const GUID *classGuid, DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    return Call_Run(
        SimCall_SetupDiEnumDeviceInterfaces,
        [&](CallFrame &f) {
            f.rec.handle = Handle_Id(set, SimResource_DeviceInfoSet);
            f.rec.memberIndex = memberIndex;
            f.rec.nullsOk = deviceInfo == nullptr;
            f.rec.guidOk = Guid_Is_Unit(classGuid);
            f.rec.structSize = data != nullptr ? data->cbSize : 0;
            // The lookup that records nothing is used here; the check in the second lambda reports
            // a bad set once.
            f.rec.unit = Member_Unit(Ledger_Entry_Get(f.s.sets, SimResource_DeviceInfoSet, set),
                                     memberIndex);
        },
        [&](CallFrame &f) -> BOOL {
            // When a fault settles the call, the set is not checked and the caller's data is not
            // written.
            if (Fault_Decides(f)) {
                return f.ok;
            }
            const DeviceInfoSetEntry *entry =
                Ledger_Entry_Check(f.s, f.s.sets, SimResource_DeviceInfoSet, set,
                                   "SetupDiEnumDeviceInterfaces", false);
            if (entry == nullptr) {
                // The order of the tests decides the error: the set, then the arguments, then the
                // record size, and the index last. So running out of members is reported only to a
                // call that is otherwise well formed.
                f.Fail(ERROR_INVALID_HANDLE);
            } else if (deviceInfo != nullptr || classGuid == nullptr || data == nullptr) {
                f.Fail(ERROR_INVALID_PARAMETER);
            } else if (data->cbSize != InterfaceDataSize) {
                f.Fail(ERROR_INVALID_USER_BUFFER);
            } else if (!f.rec.guidOk || memberIndex >= entry->members.size()) {
                // Callers count up from 0 until this error: with two members, indexes 0 and 1
                // succeed and 2 ends the walk.
                f.Fail(ERROR_NO_MORE_ITEMS); // the set holds interfaces of the unit class only
            } else {
                data->InterfaceClassGuid = UnitInterfaceGuid;
                data->Flags = SpintActive;
                // Carries the member index to SetupDiGetDeviceInterfaceDetailW, which has no index
                // argument and finds the unit through this field. A caller that alters it asks
                // about another member or none.
                data->Reserved = memberIndex;
                f.ok = true;
            }
            return f.ok;
        });
}

namespace {

// Byte copies: the path starts at offset 4, however the caller aligned the block.
void Detail_Path_Put(PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, const std::u16string &path,
                     bool terminated) {
    uint8_t *out = reinterpret_cast<uint8_t *>(detail) + DetailPathOffset;
    // One extra round writes the terminator. A path of 2 characters takes 3 rounds when terminated
    // and 2 when not; in the second case nothing marks the end, and only the size tells it.
    for (size_t i = 0; i < path.size() + (terminated ? 1 : 0); ++i) {
        const WCHAR w = i < path.size() ? static_cast<WCHAR>(path[i]) : 0;
        std::memcpy(out + i * sizeof(WCHAR), &w, sizeof w);
    }
}

} // namespace

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfo) {
    // Found while the record is filled in and used again when the result is decided.
    int32_t unit = -1;
    return Call_Run(
        SimCall_SetupDiGetDeviceInterfaceDetailW,
        [&](CallFrame &f) {
            f.rec.handle = Handle_Id(set, SimResource_DeviceInfoSet);
            f.rec.size = detailSize;
            f.rec.nullsOk = deviceInfo == nullptr;
            // The caller's cbSize is read only when the stated size has room for it; otherwise 0
            // is noted.
            f.rec.structSize =
                detail != nullptr && detailSize >= sizeof(DWORD) ? detail->cbSize : 0;
            const DeviceInfoSetEntry *entry =
                Ledger_Entry_Get(f.s.sets, SimResource_DeviceInfoSet, set);
            unit = data != nullptr ? Member_Unit(entry, data->Reserved) : -1;
            f.rec.unit = unit;
        },
        [&](CallFrame &f) -> BOOL {
            if (Fault_Decides(f)) {
                return f.ok;
            }
            const DeviceInfoSetEntry *entry =
                Ledger_Entry_Check(f.s, f.s.sets, SimResource_DeviceInfoSet, set,
                                   "SetupDiGetDeviceInterfaceDetailW", false);
            if (entry == nullptr) {
                f.Fail(ERROR_INVALID_HANDLE);
            } else if (data == nullptr || deviceInfo != nullptr) {
                f.Fail(ERROR_INVALID_PARAMETER);
            } else if (data->cbSize != InterfaceDataSize) {
                f.Fail(ERROR_INVALID_USER_BUFFER);
            } else if (Bus_Unit_Find(f.s, unit) == nullptr) {
                // No such member, or its unit went with its state file.
                f.Fail(ERROR_INVALID_PARAMETER);
            } else if ((detail == nullptr && detailSize != 0) ||
                       (detail != nullptr &&
                        (detailSize < sizeof(DWORD) || detail->cbSize != DetailFixedSize))) {
                // Two forms are accepted: no buffer with size 0, which asks for the size, or a
                // buffer of at least 4 bytes whose cbSize is the fixed size. Null with a size is
                // refused.
                f.Fail(ERROR_INVALID_USER_BUFFER);
            } else {
                const SimUnit &u = *Bus_Unit_Find(f.s, unit);
                const std::u16string &path = u.interfacePath;
                // A path handed out unterminated asks for no room for the terminator.
                const bool terminated = !u.pathUnterminated;
                // Counts the 4 bytes before the path and 2 for each character: a path of 10
                // characters needs 4 + 11 * 2 = 26 bytes, or 24 when handed out unterminated.
                const uint64_t needed =
                    DetailPathOffset + (path.size() + (terminated ? 1 : 0)) * sizeof(WCHAR);
                // Written before the fit is tested, because callers first ask with no buffer, get
                // ERROR_INSUFFICIENT_BUFFER together with this size, and then call again with a
                // block that large.
                if (requiredSize != nullptr) {
                    *requiredSize =
                        needed > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(needed);
                }
                // A buffer of exactly the needed size is enough. One too small is left as it was,
                // with no part of the path in it.
                if (detail == nullptr || detailSize < needed) {
                    f.Fail(ERROR_INSUFFICIENT_BUFFER);
                } else {
                    Detail_Path_Put(detail, path, terminated);
                    f.ok = true;
                }
            }
            return f.ok;
        });
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return Call_Run(
        SimCall_SetupDiDestroyDeviceInfoList,
        [&](CallFrame &f) { f.rec.handle = Handle_Id(set, SimResource_DeviceInfoSet); },
        [&](CallFrame &f) -> BOOL {
            Release_Run(f, [&] {
                // The true makes a second destroy of the same set read as a double release.
                if (Ledger_Entry_Check(f.s, f.s.sets, SimResource_DeviceInfoSet, set,
                                       "SetupDiDestroyDeviceInfoList", true) == nullptr) {
                    f.error = ERROR_INVALID_HANDLE;
                    return false;
                }
                // The id noted in the first lambda came from this same handle, and the check above
                // has just found it live, so this erases exactly that set.
                f.s.sets.erase(f.rec.handle);
                return true;
            });
            return f.ok;
        });
}
