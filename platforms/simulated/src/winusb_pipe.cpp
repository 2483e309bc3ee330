// WinUSB pipe transfers: requests to the unit on its OUT pipe, replies from it on its IN pipe.
//
// Each unit holds at most one reply, and ahead of it at most one late reply
// (one that a read gave up on, but the unit still sends). Waits (time-outs, a unit's delay) move
// the manual clock at once, or are slept after the bus is unlocked.
#include <cstring>

#include "bus_state.h"
#include "call_frame.h"
#include "kernel_link.h"
#include "ledger.h"
#include "nuvari_unit.h"

namespace {

constexpr UCHAR OutPipe = NUVARI_UNIT_OUT_PIPE;
constexpr UCHAR InPipe = NUVARI_UNIT_IN_PIPE;

struct Transfer {
    const char *call;
    UsbEntry *usb;
    uint64_t usbId;
    SimUnit *unit;
    uint32_t timeoutMs;
    uint64_t sleepUs; // real time only: slept once the bus is unlocked
};

// The checks every transfer makes before it reaches its unit. False, with the
// error, when the call fails there.
bool Transfer_Open(BusState &s, Transfer &t, WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId,
                   UCHAR wantPipe, PUCHAR buffer, ULONG length, PULONG transferred,
                   LPOVERLAPPED overlapped, DWORD *error) {
    t.usb = Ledger_Entry_Check(s, s.usbs, SimResource_UsbHandle, handle, t.call, false);
    if (t.usb == nullptr) {
        *error = ERROR_INVALID_HANDLE;
        return false;
    }
    if (pipeId != wantPipe || overlapped != nullptr || transferred == nullptr ||
        (buffer == nullptr && length != 0)) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    if (!File_Link_Open(s, t.usb->fileId)) {
        *error = ERROR_INVALID_HANDLE; // its file was closed under it
        return false;
    }
    t.unit = Bus_Unit_Find(s, t.usb->unit);
    if (t.unit == nullptr || !t.unit->facts->present ||
        t.unit->facts->generation != t.usb->generation) {
        *error = ERROR_DEVICE_NOT_CONNECTED;
        return false;
    }
    t.timeoutMs = t.usb->timeoutMs[wantPipe == OutPipe ? PipeSlotOut : PipeSlotIn];
    return true;
}

// A transfer that gets no answer waits out its pipe's time-out; with none set
// it would hang, so it fails at once and that is a violation.
DWORD Transfer_Timeout_Wait(BusState &s, Transfer &t) {
    if (t.timeoutMs == 0) {
        Violation_Record(s, "%s: wait with no time-out on unit %d would never end", t.call,
                         t.usb->unit);
    } else {
        t.sleepUs += Clock_Wait(s, uint64_t{t.timeoutMs} * 1000);
    }
    return ERROR_SEM_TIMEOUT;
}

// The unit's delay; false (after the time-out's wait) when it is beyond the time-out.
bool Transfer_Delay_Wait(BusState &s, Transfer &t) {
    const uint64_t timeoutUs = uint64_t{t.timeoutMs} * 1000;
    if (t.timeoutMs != 0 && t.unit->facts->delayUs > timeoutUs) {
        t.sleepUs += Clock_Wait(s, timeoutUs);
        return false;
    }
    t.sleepUs += Clock_Wait(s, t.unit->facts->delayUs);
    return true;
}

// The reply just made goes into the late slot when a late reply is armed.
void Reply_Late_Make(SimUnit &unit, uint64_t nowUs) {
    if (!unit.lateArmed || !unit.replyPending || unit.latePending) {
        return;
    }
    std::memcpy(unit.late, unit.reply, unit.replyLength);
    unit.lateLength = unit.replyLength;
    unit.lateReadyUs = nowUs + unit.lateByUs;
    unit.latePending = true;
    unit.lateArmed = false;
    unit.replyPending = false;
}

// The unit takes a request: the first matching script answers it, else the model.
void Request_Answer(SimUnit &unit, uint64_t usbId, uint64_t nowUs, const uint8_t *request,
                    uint32_t length) {
    unit.replyOwner = usbId;
    if (length != 0) {
        for (auto it = unit.scripts.begin(); it != unit.scripts.end(); ++it) {
            if (it->op == 0 || it->op == request[0]) {
                std::memcpy(unit.reply, it->bytes, it->length);
                unit.replyLength = it->length;
                unit.replyPending = true;
                unit.scripts.erase(it);
                return;
            }
        }
    }
    unit.replyPending =
        Unit_Model_Answer(unit.facts->model, nowUs, request, length, unit.reply,
                          &unit.replyLength);
}

void Request_Deliver(SimUnit &unit, uint64_t usbId, uint64_t nowUs, const uint8_t *request,
                     uint32_t length) {
    Request_Answer(unit, usbId, nowUs, request, length);
    Reply_Late_Make(unit, nowUs);
}

// A read while a late reply is on its way waits for it, up to the pipe's
// time-out; a read that gives up leaves it coming.
BOOL Late_Read(BusState &s, Transfer &t, PUCHAR buffer, ULONG length, PULONG transferred,
               SimCallRecord &rec, DWORD *error) {
    SimUnit &unit = *t.unit;
    const uint64_t now = Clock_Now_Get(s);
    const uint64_t wait = unit.lateReadyUs > now ? unit.lateReadyUs - now : 0;
    if (t.timeoutMs != 0 && wait > uint64_t{t.timeoutMs} * 1000) {
        t.sleepUs += Clock_Wait(s, uint64_t{t.timeoutMs} * 1000);
        *error = ERROR_SEM_TIMEOUT;
        return FALSE;
    }
    t.sleepUs += Clock_Wait(s, wait);
    unit.latePending = false;
    const uint32_t delivered = length < unit.lateLength ? length : unit.lateLength;
    if (delivered != 0) {
        std::memcpy(buffer, unit.late, delivered);
    }
    *transferred = delivered;
    Call_Record_Data(rec, buffer, delivered);
    return TRUE;
}

BOOL Pipe_Write(BusState &s, Transfer &t, WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId,
                PUCHAR buffer, ULONG length, PULONG transferred, LPOVERLAPPED overlapped,
                SimCallRecord &, DWORD *error) {
    if (!Transfer_Open(s, t, handle, pipeId, OutPipe, buffer, length, transferred, overlapped,
                       error)) {
        return FALSE;
    }
    if (t.unit->facts->silent) {
        *error = Transfer_Timeout_Wait(s, t);
        return FALSE;
    }
    if (!Transfer_Delay_Wait(s, t)) {
        *error = ERROR_SEM_TIMEOUT;
        return FALSE;
    }
    if (t.unit->replyPending) {
        Violation_Record(s, "WinUsb_WritePipe: request written before the previous reply was "
                            "read (unit %d)",
                         t.usb->unit);
        t.unit->replyPending = false;
    }
    Request_Deliver(*t.unit, t.usbId, Clock_Now_Get(s), buffer, length);
    *transferred = length;
    return TRUE;
}

BOOL Pipe_Read(BusState &s, Transfer &t, WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId,
               PUCHAR buffer, ULONG length, PULONG transferred, LPOVERLAPPED overlapped,
               SimCallRecord &rec, DWORD *error) {
    if (!Transfer_Open(s, t, handle, pipeId, InPipe, buffer, length, transferred, overlapped,
                       error)) {
        return FALSE;
    }
    SimUnit &unit = *t.unit;
    if (unit.latePending && !unit.facts->silent) {
        return Late_Read(s, t, buffer, length, transferred, rec, error);
    }
    if (unit.facts->silent || !unit.replyPending) {
        unit.replyPending = false;
        *error = Transfer_Timeout_Wait(s, t);
        return FALSE;
    }
    unit.replyPending = false; // delivered or lost, the reply is gone from the pipe
    if (!Transfer_Delay_Wait(s, t)) {
        *error = ERROR_SEM_TIMEOUT;
        return FALSE;
    }
    const uint32_t delivered = length < unit.replyLength ? length : unit.replyLength;
    if (delivered != 0) {
        std::memcpy(buffer, unit.reply, delivered);
    }
    *transferred = delivered;
    Call_Record_Data(rec, buffer, delivered);
    return TRUE;
}

using PipeCall = BOOL (*)(BusState &, Transfer &, WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG,
                          PULONG, LPOVERLAPPED, SimCallRecord &, DWORD *);

// What both transfers add to the frame: what was asked, and a faulted read
// losing the unit's reply.
BOOL Pipe_Call(SimCall call, PipeCall body, WINUSB_INTERFACE_HANDLE handle, UCHAR pipeId,
               PUCHAR buffer, ULONG length, PULONG transferred, LPOVERLAPPED overlapped) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    const UsbEntry *usb = nullptr;
    // A transfer waits for the units' lock no longer than for its unit.
    auto wait = [&](BusState &s) {
        const UsbEntry *entry = Ledger_Entry_Get(s.usbs, SimResource_UsbHandle, handle);
        const uint32_t timeoutMs =
            entry == nullptr ? 0
                             : entry->timeoutMs[call == SimCall_WinUsb_WritePipe ? PipeSlotOut
                                                                                 : PipeSlotIn];
        return timeoutMs != 0 && timeoutMs < TableWaitMs ? timeoutMs : TableWaitMs;
    };
    return Call_Run_Waiting(
        call, wait,
        [&](CallFrame &f) {
            usb = Record_Usb_Note(f, handle);
            f.rec.pipe = pipeId;
            f.rec.size = length;
            f.rec.nullsOk = overlapped == nullptr;
            // What the caller tried to send is logged whether or not it arrives.
            if (call == SimCall_WinUsb_WritePipe && buffer != nullptr) {
                Call_Record_Data(f.rec, buffer, length);
            }
        },
        [&](CallFrame &f) -> BOOL {
            if (Fault_Decides(f)) {
                // A faulted read, failing or not, loses the unit's reply.
                SimUnit *unit = usb != nullptr ? Bus_Unit_Find(f.s, usb->unit) : nullptr;
                if (call == SimCall_WinUsb_ReadPipe && unit != nullptr) {
                    unit->replyPending = false;
                }
                return f.ok;
            }
            Transfer t{Sim_Call_Name(call), nullptr, f.rec.handle, nullptr, 0, 0};
            f.ok = body(f.s, t, handle, pipeId, buffer, length, transferred, overlapped, f.rec,
                        &f.error) != FALSE;
            f.sleepUs = t.sleepUs;
            return f.ok;
        });
}

} // namespace

BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                             PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                             LPOVERLAPPED overlapped) {
    return Pipe_Call(SimCall_WinUsb_WritePipe, Pipe_Write, interfaceHandle, pipeId, buffer,
                     bufferLength, lengthTransferred, overlapped);
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                            PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                            LPOVERLAPPED overlapped) {
    return Pipe_Call(SimCall_WinUsb_ReadPipe, Pipe_Read, interfaceHandle, pipeId, buffer,
                     bufferLength, lengthTransferred, overlapped);
}
