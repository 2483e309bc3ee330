// WinUSB interface handles and their pipe policy.
#include <cstring>

#include "bus_state.h"
#include "call_log.h"
#include "faults.h"
#include "kernel_link.h"
#include "ledger.h"
#include "nuvari_unit.h"

namespace {

constexpr UCHAR OutPipe = NUVARI_UNIT_OUT_PIPE;
constexpr UCHAR InPipe = NUVARI_UNIT_IN_PIPE;

} // namespace

BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_WinUsb_Initialize);
        FileLink link{};
        if (File_Link_Get(s, deviceHandle, &link)) {
            rec.unit = link.unit;
        }
        // A success fault leaves the caller's handle variable as it was.
        const FaultHit fault = Fault_Reach(s, SimCall_WinUsb_Initialize);
        if (fault.kind != FaultKind::None) {
            ok = fault.kind == FaultKind::Succeed;
            error = fault.lastError;
        } else if (!File_Link_Check(s, deviceHandle, "WinUsb_Initialize", &link)) {
            error = ERROR_INVALID_HANDLE;
        } else if (interfaceHandle == nullptr || link.usbId != 0) {
            // One WinUSB handle per file.
            error = ERROR_INVALID_PARAMETER;
        } else {
            const SimUnit *unit = Bus_Unit_Find(s, link.unit);
            if (unit == nullptr || !unit->facts->present ||
                unit->facts->generation != link.generation) {
                error = ERROR_DEVICE_NOT_CONNECTED;
            } else if (Bus_Unit_Held(s, link.unit) || !Bus_Unit_Take(s, link.unit)) {
                error = ERROR_ACCESS_DENIED; // through another file, or another process
            } else {
                const uint64_t id = Ledger_Id_New(s);
                s.usbs[id] = UsbEntry{link.id, link.unit, link.generation, {0, 0}};
                File_Link_Usb_Set(s, link.id, id);
                *interfaceHandle = Handle_Make(SimResource_UsbHandle, id);
                rec.handle = id;
                ok = TRUE;
            }
        }
        Call_Log_End(s, rec, ok, error);
    }
    if (!ok) {
        Error_Last_Set(error);
    }
    return ok;
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_WinUsb_Free);
        rec.handle = Handle_Id(interfaceHandle, SimResource_UsbHandle);
        const UsbEntry *usb = Ledger_Entry_Get(s.usbs, SimResource_UsbHandle, interfaceHandle);
        if (usb != nullptr) {
            rec.unit = usb->unit;
        }
        const FaultHit fault = Fault_Reach(s, SimCall_WinUsb_Free);
        if (fault.kind == FaultKind::Succeed) {
            ok = TRUE;
        } else {
            if (Ledger_Entry_Check(s, s.usbs, SimResource_UsbHandle, interfaceHandle,
                                   "WinUsb_Free", true) != nullptr) {
                // A reply nobody read goes with the handle that asked for it.
                SimUnit *unit = Bus_Unit_Find(s, usb->unit);
                if (unit != nullptr && unit->replyPending && unit->replyOwner == rec.handle) {
                    unit->replyPending = false;
                }
                const int32_t freed = usb->unit;
                File_Link_Usb_Set(s, usb->fileId, 0);
                s.usbs.erase(rec.handle);
                Bus_Unit_Let_Go(s, freed);
                ok = TRUE;
            } else {
                error = ERROR_INVALID_HANDLE;
            }
            if (fault.kind == FaultKind::Fail) {
                ok = FALSE;
                error = fault.lastError;
            }
        }
        Call_Log_End(s, rec, ok, error);
    }
    if (!ok) {
        Error_Last_Set(error);
    }
    return ok;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 ULONG policyType, ULONG valueLength, PVOID value) {
    BOOL ok = FALSE;
    DWORD error = 0;
    {
        auto lock = Bus_Lock();
        BusState &s = Bus_State();
        SimCallRecord rec = Call_Record_Start(SimCall_WinUsb_SetPipePolicy);
        rec.handle = Handle_Id(interfaceHandle, SimResource_UsbHandle);
        rec.pipe = pipeId;
        rec.policy = policyType;
        ULONG timeoutMs = 0;
        const bool valueOk = value != nullptr && valueLength == sizeof(ULONG);
        if (valueOk) {
            std::memcpy(&timeoutMs, value, sizeof timeoutMs);
            rec.size = timeoutMs;
        }
        UsbEntry *usb = Ledger_Entry_Get(s.usbs, SimResource_UsbHandle, interfaceHandle);
        if (usb != nullptr) {
            rec.unit = usb->unit;
        }
        const FaultHit fault = Fault_Reach(s, SimCall_WinUsb_SetPipePolicy);
        if (fault.kind != FaultKind::None) {
            ok = fault.kind == FaultKind::Succeed;
            error = fault.lastError;
        } else if (Ledger_Entry_Check(s, s.usbs, SimResource_UsbHandle, interfaceHandle,
                                      "WinUsb_SetPipePolicy", false) == nullptr) {
            error = ERROR_INVALID_HANDLE;
        } else if ((pipeId != OutPipe && pipeId != InPipe) ||
                   policyType != PIPE_TRANSFER_TIMEOUT || !valueOk) {
            error = ERROR_INVALID_PARAMETER;
        } else {
            usb->timeoutMs[pipeId == OutPipe ? PipeSlotOut : PipeSlotIn] = timeoutMs;
            ok = TRUE;
        }
        Call_Log_End(s, rec, ok, error);
    }
    if (!ok) {
        Error_Last_Set(error);
    }
    return ok;
}
