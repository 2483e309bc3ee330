// WinUSB interface handles and their pipe policy.
#include <cstring>

#include "bus_state.h"
#include "call_frame.h"
#include "kernel_link.h"
#include "ledger.h"
#include "nuvari_unit.h"

namespace {

// Opens and frees WinUSB handles and sets their pipe time-outs. Each call gives Call_Run two
// steps: one notes the arguments in the call record, the other does the work and sets the result
// or error. Opening ties a file link to a new entry in the usbs map and claims the unit; freeing
// undoes all three. Transfers later read the time-outs and the plug generation from that entry.
constexpr UCHAR OutPipe = NUVARI_UNIT_OUT_PIPE;
constexpr UCHAR InPipe = NUVARI_UNIT_IN_PIPE;

} // namespace

BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    return Call_Run(
        SimCall_WinUsb_Initialize,
        [&](CallFrame &f) {
            FileLink link{};
            if (File_Link_Get(f.s, deviceHandle, &link)) {
                // Noted apart from the checks below, so a call that is then refused still shows
                // its unit.
                f.rec.unit = link.unit;
            }
        },
        [&](CallFrame &f) -> BOOL {
            // A success fault leaves the caller's handle variable as it was.
            FileLink link{};
            if (Fault_Decides(f)) {
                return f.ok;
            }
            if (!File_Link_Check(f.s, deviceHandle, "WinUsb_Initialize", &link)) {
                f.Fail(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            const SimUnit *unit = Bus_Unit_Find(f.s, link.unit);
            // The order of these tests decides which error is reported. Taking the unit comes last
            // because it can claim it from other processes, and a call refused earlier must not
            // leave a claim behind.
            if (interfaceHandle == nullptr || link.usbId != 0) {
                f.Fail(ERROR_INVALID_PARAMETER); // one WinUSB handle per file
            } else if (unit == nullptr || !unit->facts->present ||
                       unit->facts->generation != link.generation) {
                f.Fail(ERROR_DEVICE_NOT_CONNECTED);
            } else if (Bus_Unit_Held(f.s, link.unit) || !Bus_Unit_Take(f.s, link.unit)) {
                f.Fail(ERROR_ACCESS_DENIED); // through another file, or another process
            } else {
                const uint64_t id = Ledger_Id_New(f.s);
                // Both time-outs start at 0, meaning none, until a policy sets them. The
                // generation comes from the file link, so the handle stops working once the unit
                // is unplugged.
                f.s.usbs[id] = UsbEntry{link.id, link.unit, link.generation, {0, 0}};
                ++unit->facts->opens;
                // A nonzero id in the link is what makes a second open on the same file fail.
                File_Link_Usb_Set(f.s, link.id, id);
                *interfaceHandle = Handle_Make(SimResource_UsbHandle, id);
                f.rec.handle = id;
                f.ok = true;
            }
            return f.ok;
        });
}

BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return Call_Run(
        SimCall_WinUsb_Free,
        [&](CallFrame &f) { Record_Usb_Note(f, interfaceHandle); },
        [&](CallFrame &f) -> BOOL {
            Release_Run(f, [&] {
                const UsbEntry *usb = Ledger_Entry_Check(f.s, f.s.usbs, SimResource_UsbHandle,
                                                         interfaceHandle, "WinUsb_Free", true);
                if (usb == nullptr) {
                    f.error = ERROR_INVALID_HANDLE;
                    return false;
                }
                // A reply nobody read goes with the handle that asked for it.
                SimUnit *unit = Bus_Unit_Find(f.s, usb->unit);
                // A reply requested through another handle stays for its owner.
                if (unit != nullptr && unit->replyPending && unit->replyOwner == f.rec.handle) {
                    unit->replyPending = false;
                }
                // Copied because erasing the entry leaves usb dangling, and the unit and
                // generation are still needed.
                const UsbEntry freed = *usb;
                File_Link_Usb_Set(f.s, usb->fileId, 0);
                f.s.usbs.erase(f.rec.handle);
                // Must follow the erase: the claim is released only when no entry here still holds
                // the unit in that generation.
                Bus_Unit_Let_Go(f.s, freed.unit, freed.generation);
                return true;
            });
            return f.ok;
        });
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 ULONG policyType, ULONG valueLength, PVOID value) {
    ULONG timeoutMs = 0;
    const bool valueOk = value != nullptr && valueLength == sizeof(ULONG);
    return Call_Run(
        SimCall_WinUsb_SetPipePolicy,
        [&](CallFrame &f) {
            Record_Usb_Note(f, interfaceHandle);
            f.rec.pipe = pipeId;
            f.rec.policy = policyType;
            if (valueOk) {
                // The value is read in this step so that the record shows it, and the step below
                // depends on it having been read. Copying bytes also spares the caller's pointer
                // any alignment need.
                std::memcpy(&timeoutMs, value, sizeof timeoutMs);
                f.rec.size = timeoutMs;
            }
        },
        [&](CallFrame &f) -> BOOL {
            if (Fault_Decides(f)) {
                return f.ok;
            }
            UsbEntry *usb = Ledger_Entry_Check(f.s, f.s.usbs, SimResource_UsbHandle,
                                               interfaceHandle, "WinUsb_SetPipePolicy", false);
            if (usb == nullptr) {
                f.Fail(ERROR_INVALID_HANDLE);
            } else if ((pipeId != OutPipe && pipeId != InPipe) ||
                       policyType != PIPE_TRANSFER_TIMEOUT || !valueOk) {
                f.Fail(ERROR_INVALID_PARAMETER);
            } else {
                // Affects one direction of this handle only: 1500 on the IN pipe makes later reads
                // give up after 1.5 seconds and leaves writes as they were.
                usb->timeoutMs[pipeId == OutPipe ? PipeSlotOut : PipeSlotIn] = timeoutMs;
                f.ok = true;
            }
            return f.ok;
        });
}
