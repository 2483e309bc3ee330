// The frame every Win32 call of the simulated platform runs in: the bus locked, the call's
// log record opened and filled, the faults armed for it reached, its own
// work, the outcome logged; then, with the bus unlocked, the wait of a
// transfer slept and the thread's last error set on failure.
#ifndef NUVARI_SIMULATED_CALL_FRAME_H
#define NUVARI_SIMULATED_CALL_FRAME_H

#include <cstdint>
#include <utility>

#include "bus_state.h"
#include "call_log.h"
#include "clock.h"
#include "faults.h"
#include "kernel_link.h"
#include "ledger.h"

struct CallFrame {
    BusState &s;
    SimCallRecord rec;
    FaultHit fault;       // what the armed faults decided; None: the call runs as usual
    bool ok;              // the outcome the call reports
    DWORD error;          // and its error, on failure
    uint64_t sleepUs;     // real time: slept once the bus is unlocked

    void Fail(DWORD e) {
        ok = false;
        error = e;
    }
};

// How long a call waits for the shared units' lock, kept by another process,
// before it fails; 0 for the calls that do without the units then: releases
// (the handle goes either way), memory and the pipe policy.
inline uint32_t Call_Table_Wait(SimCall call) {
    switch (call) {
    case SimCall_CloseHandle:
    case SimCall_GetLastError:
    case SimCall_LocalAlloc:
    case SimCall_LocalFree:
    case SimCall_WinUsb_Free:
    case SimCall_WinUsb_SetPipePolicy:
    case SimCall_SetupDiDestroyDeviceInfoList: return 0;
    default: return TableWaitMs;
    }
}

// `note` fills the record before the faults are reached, so that a bus change
// one of them makes comes after it; `work` then does the call, sets ok and
// error, and returns what the call returns. `wait(state)` says how long the
// call may wait for the units' lock; one that needs them and cannot reach
// them fails as if a fault of that error had been armed for it.
template <typename Wait, typename Note, typename Work>
auto Call_Run_Waiting(SimCall call, Wait wait, Note note, Work work)
    -> decltype(work(std::declval<CallFrame &>())) {
    using Result = decltype(work(std::declval<CallFrame &>()));
    Result result{};
    bool ok = false;
    DWORD error = 0;
    uint64_t sleepUs = 0;
    {
        auto lock = Bus_Lock_Local();
        const uint32_t waitMs = wait(Bus_State());
        lock.Table_Lock(waitMs);
        CallFrame f{Bus_State(), Call_Record_Start(call), FaultHit{FaultKind::None, 0}, false, 0,
                    0};
        note(f);
        f.fault = waitMs != 0 && f.s.unitsError != 0 ? FaultHit{FaultKind::Fail, f.s.unitsError}
                                                     : Fault_Reach(f.s, call);
        result = work(f);
        Call_Log_End(f.s, f.rec, f.ok, f.error);
        ok = f.ok;
        error = f.error;
        sleepUs = f.sleepUs;
    }
    Clock_Sleep(sleepUs);
    if (!ok) {
        Error_Last_Set(error);
    }
    return result;
}

template <typename Note, typename Work>
auto Call_Run(SimCall call, Note note, Work work) -> decltype(work(std::declval<CallFrame &>())) {
    return Call_Run_Waiting(
        call, [call](BusState &) { return Call_Table_Wait(call); }, note, work);
}

// Notes a WinUSB handle in the record, and the unit it reaches; its live
// entry, or null.
inline UsbEntry *Record_Usb_Note(CallFrame &f, WINUSB_INTERFACE_HANDLE handle) {
    f.rec.handle = Handle_Id(handle, SimResource_UsbHandle);
    UsbEntry *usb = Ledger_Entry_Get(f.s.usbs, SimResource_UsbHandle, handle);
    if (usb != nullptr) {
        f.rec.unit = usb->unit;
    }
    return usb;
}

// A release call under its fault: a success fault reports success and
// releases nothing; otherwise `release` (true when released, else it set the
// error) runs, and a failure fault then reports its own error.
template <typename Release>
void Release_Run(CallFrame &f, Release release) {
    if (f.fault.kind == FaultKind::Succeed) {
        f.ok = true;
        return;
    }
    f.ok = release();
    if (f.fault.kind == FaultKind::Fail) {
        f.Fail(f.fault.lastError);
    }
}

// A call whose fault decides it alone: true when one was reached (ok for a
// success fault, the armed error for a failure fault).
inline bool Fault_Decides(CallFrame &f) {
    if (f.fault.kind == FaultKind::None) {
        return false;
    }
    f.ok = f.fault.kind == FaultKind::Succeed;
    f.error = f.fault.lastError;
    return true;
}

#endif
