/*
 * Arms faults and bus changes against the nth coming call of a kind, and carries them out when
 * that call arrives. The control functions queue entries through Fault_Arm under the bus lock;
 * Fault_Reach runs inside a call that already holds it, counts the entries down and removes those
 * that reach zero. Call_Run_Waiting skips Fault_Reach when the units are out of reach, so such a
 * call is not counted.
 */
#include "faults.h"

namespace {

void Fault_Arm(SimCall call, uint32_t nth, FaultKind kind, uint32_t lastError,
               int32_t unit = -1, uint32_t position = 0) {
    // An nth of 0 would wrap around at the first countdown instead of being reached.
    if (nth == 0 || static_cast<uint32_t>(call) >= SimCall_Count) {
        return;
    }
    auto lock = Bus_Lock();
    Bus_State().faults.push_back(ArmedFault{call, nth, kind, lastError, unit, position});
}

} // namespace

FaultHit Fault_Reach(BusState &s, SimCall call) {
    FaultHit hit{FaultKind::None, 0};
    size_t kept = 0;
    for (size_t i = 0; i < s.faults.size(); ++i) {
        ArmedFault fault = s.faults[i];
        // Only a matching call counts down, and it does so on a copy, which is written back below
        // if the fault stays armed.
        if (fault.call == call && --fault.remaining == 0) {
            if (fault.kind == FaultKind::Unplug) {
                Bus_Unit_Unplug(s, fault.unit);
            } else if (fault.kind == FaultKind::Plug) {
                Bus_Unit_Plug(s, fault.unit, fault.position);
            } else if (fault.kind == FaultKind::IdReply) {
                if (SimUnit *u = Bus_Unit_Find(s, fault.unit)) {
                    u->facts->model.idReply = static_cast<uint8_t>(fault.position);
                }
            } else if (hit.kind == FaultKind::None) {
                // Bus changes reached by one call all take effect, but only the first fail or
                // succeed fault decides it. With both armed for the 2nd call, the one armed first
                // wins and the other is used up too.
                hit.kind = fault.kind;
                hit.lastError = fault.lastError;
            }
            continue;
        }
        // Closes the gaps left by reached faults while keeping the arming order, on which the
        // choice above depends.
        s.faults[kept++] = fault;
    }
    s.faults.resize(kept);
    return hit;
}

void Sim_Fault_Fail(SimCall call, uint32_t nth, uint32_t lastError) {
    Fault_Arm(call, nth, FaultKind::Fail, lastError);
}

void Sim_Fault_Succeed(SimCall call, uint32_t nth) { Fault_Arm(call, nth, FaultKind::Succeed, 0); }

void Sim_Bus_Change_Before(SimCall call, uint32_t nth, int32_t unit, int32_t position) {
    if (position < 0) {
        Fault_Arm(call, nth, FaultKind::Unplug, 0, unit);
    } else {
        Fault_Arm(call, nth, FaultKind::Plug, 0, unit, static_cast<uint32_t>(position));
    }
}

void Sim_Unit_IdReply_Change_Before(SimCall call, uint32_t nth, int32_t unit, uint8_t idReply) {
    // The new answer travels in the position field, and Fault_Reach narrows it back to a byte.
    Fault_Arm(call, nth, FaultKind::IdReply, 0, unit, idReply);
}

void Sim_Fault_Clear(void) {
    auto lock = Bus_Lock();
    Bus_State().faults.clear();
}

uint32_t Sim_Fault_Pending(void) {
    auto lock = Bus_Lock();
    return static_cast<uint32_t>(Bus_State().faults.size());
}
