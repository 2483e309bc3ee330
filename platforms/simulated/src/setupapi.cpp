// SetupAPI over the simulated bus: snapshot sets of the present units.
#include <cstring>

#include "bus_state.h"
#include "call_log.h"
#include "faults.h"
#include "kernel_link.h"
#include "ledger.h"
#include "nuvari_unit.h"

namespace {

const GUID UnitInterfaceGuid = NUVARI_UNIT_INTERFACE_GUID;
constexpr DWORD ServedFlags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
constexpr DWORD InterfaceDataSize = 32;
constexpr DWORD DetailFixedSize = 8;
constexpr DWORD DetailPathOffset = 4;
constexpr DWORD SpintActive = 0x1;

bool Guid_Is_Unit(const GUID *guid) {
    return guid != nullptr && guid->Data1 == UnitInterfaceGuid.Data1 &&
           guid->Data2 == UnitInterfaceGuid.Data2 && guid->Data3 == UnitInterfaceGuid.Data3 &&
           std::memcmp(guid->Data4, UnitInterfaceGuid.Data4, sizeof guid->Data4) == 0;
}

// The unit at a member index of a set, or -1.
int32_t Member_Unit(const DeviceInfoSetEntry *set, uint64_t member) {
    if (set == nullptr || member >= set->members.size()) {
        return -1;
    }
    return set->members[static_cast<size_t>(member)];
}

// Success or failure with its error, as every call here ends.
BOOL Call_End(BusState &s, SimCallRecord &rec, BOOL ok, DWORD error, DWORD *errorOut) {
    *errorOut = ok ? 0 : error;
    return Call_Log_End(s, rec, ok, error);
}

BOOL Error_Pass(BOOL ok, DWORD error) {
    if (!ok) {
        Error_Last_Set(error);
    }
    return ok;
}

} // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                     DWORD flags) {
    HDEVINFO result = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_SetupDiGetClassDevsW);
        rec.flags = flags;
        rec.nullsOk = enumerator == nullptr && parent == nullptr;
        rec.guidOk = Guid_Is_Unit(classGuid);
        const FaultHit fault = Fault_Reach(s, SimCall_SetupDiGetClassDevsW);
        if (fault.kind == FaultKind::Fail) {
            error = fault.lastError;
        } else if (fault.kind == FaultKind::None &&
                   (!rec.guidOk || flags != ServedFlags || !rec.nullsOk)) {
            error = ERROR_INVALID_PARAMETER;
        } else {
            // A success fault gives a set with no members.
            const uint64_t id = Ledger_Id_New(s);
            DeviceInfoSetEntry &set = s.sets[id];
            if (fault.kind == FaultKind::None) {
                set.members = s.enumeration;
            }
            result = Handle_Make(SimResource_DeviceInfoSet, id);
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

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                        const GUID *classGuid, DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_SetupDiEnumDeviceInterfaces);
        rec.handle = Handle_Id(set, SimResource_DeviceInfoSet);
        rec.memberIndex = memberIndex;
        rec.nullsOk = deviceInfo == nullptr;
        rec.guidOk = Guid_Is_Unit(classGuid);
        rec.structSize = data != nullptr ? data->cbSize : 0;
        rec.unit = Member_Unit(Ledger_Entry_Get(s.sets, SimResource_DeviceInfoSet, set),
                               memberIndex);
        const FaultHit fault = Fault_Reach(s, SimCall_SetupDiEnumDeviceInterfaces);
        if (fault.kind != FaultKind::None) {
            // Two statements: the error is read only after Call_End has set it.
            const BOOL faulted =
                Call_End(s, rec, fault.kind == FaultKind::Succeed, fault.lastError, &error);
            return Error_Pass(faulted, error);
        }
        const DeviceInfoSetEntry *entry = Ledger_Entry_Check(
            s, s.sets, SimResource_DeviceInfoSet, set, "SetupDiEnumDeviceInterfaces", false);
        if (entry == nullptr) {
            error = ERROR_INVALID_HANDLE;
        } else if (deviceInfo != nullptr || classGuid == nullptr || data == nullptr) {
            error = ERROR_INVALID_PARAMETER;
        } else if (data->cbSize != InterfaceDataSize) {
            error = ERROR_INVALID_USER_BUFFER;
        } else if (!rec.guidOk || memberIndex >= entry->members.size()) {
            // The set holds interfaces of the unit class only.
            error = ERROR_NO_MORE_ITEMS;
        } else {
            data->InterfaceClassGuid = UnitInterfaceGuid;
            data->Flags = SpintActive;
            data->Reserved = memberIndex;
            ok = TRUE;
        }
        Call_End(s, rec, ok, error, &error);
    }
    return Error_Pass(ok, error);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfo) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_SetupDiGetDeviceInterfaceDetailW);
        rec.handle = Handle_Id(set, SimResource_DeviceInfoSet);
        rec.size = detailSize;
        rec.nullsOk = deviceInfo == nullptr;
        rec.structSize = detail != nullptr && detailSize >= sizeof(DWORD) ? detail->cbSize : 0;
        DeviceInfoSetEntry *entry = Ledger_Entry_Get(s.sets, SimResource_DeviceInfoSet, set);
        const int32_t unit = data != nullptr ? Member_Unit(entry, data->Reserved) : -1;
        rec.unit = unit;
        const FaultHit fault = Fault_Reach(s, SimCall_SetupDiGetDeviceInterfaceDetailW);
        if (fault.kind != FaultKind::None) {
            // Two statements: the error is read only after Call_End has set it.
            const BOOL faulted =
                Call_End(s, rec, fault.kind == FaultKind::Succeed, fault.lastError, &error);
            return Error_Pass(faulted, error);
        }
        entry = Ledger_Entry_Check(s, s.sets, SimResource_DeviceInfoSet, set,
                                   "SetupDiGetDeviceInterfaceDetailW", false);
        if (entry == nullptr) {
            error = ERROR_INVALID_HANDLE;
        } else if (data == nullptr || deviceInfo != nullptr) {
            error = ERROR_INVALID_PARAMETER;
        } else if (data->cbSize != InterfaceDataSize) {
            error = ERROR_INVALID_USER_BUFFER;
        } else if (unit < 0) {
            error = ERROR_INVALID_PARAMETER;
        } else if ((detail == nullptr && detailSize != 0) ||
                   (detail != nullptr &&
                    (detailSize < sizeof(DWORD) || detail->cbSize != DetailFixedSize))) {
            error = ERROR_INVALID_USER_BUFFER;
        } else {
            const std::u16string &path = s.units[static_cast<size_t>(unit)].interfacePath;
            const uint64_t needed = DetailPathOffset + (path.size() + 1) * sizeof(WCHAR);
            const DWORD required = needed > UINT32_MAX ? UINT32_MAX : static_cast<DWORD>(needed);
            if (requiredSize != nullptr) {
                *requiredSize = required;
            }
            if (detail == nullptr || detailSize < needed) {
                error = ERROR_INSUFFICIENT_BUFFER;
            } else {
                // Byte copies: the path starts at offset 4, however the caller aligned the block.
                uint8_t *out = reinterpret_cast<uint8_t *>(detail) + DetailPathOffset;
                for (size_t i = 0; i <= path.size(); ++i) {
                    const WCHAR w = i < path.size() ? static_cast<WCHAR>(path[i]) : 0;
                    std::memcpy(out + i * sizeof(WCHAR), &w, sizeof w);
                }
                ok = TRUE;
            }
        }
        Call_End(s, rec, ok, error, &error);
    }
    return Error_Pass(ok, error);
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_SetupDiDestroyDeviceInfoList);
        rec.handle = Handle_Id(set, SimResource_DeviceInfoSet);
        const FaultHit fault = Fault_Reach(s, SimCall_SetupDiDestroyDeviceInfoList);
        if (fault.kind == FaultKind::Succeed) {
            ok = TRUE;
        } else {
            if (Ledger_Entry_Check(s, s.sets, SimResource_DeviceInfoSet, set,
                                   "SetupDiDestroyDeviceInfoList", true) != nullptr) {
                s.sets.erase(rec.handle);
                ok = TRUE;
            } else {
                error = ERROR_INVALID_HANDLE;
            }
            if (fault.kind == FaultKind::Fail) {
                ok = FALSE;
                error = fault.lastError;
            }
        }
        Call_End(s, rec, ok, error, &error);
    }
    return Error_Pass(ok, error);
}
