/*
 * Builds a record for each simulated Win32 call and keeps the finished ones in the bus state for
 * the Sim_Log_ functions to read. A record lives with its caller until Call_Log_End stamps the
 * outcome on it and Call_Log_Add copies it into the log. Those helpers take no lock and rely on
 * the one the caller holds, while the Sim_Log_ functions take it themselves and so must not be
 * called with it held.
 */
#include "call_log.h"

#include <cstring>

SimCallRecord Call_Record_Start(SimCall call) {
    SimCallRecord record;
    std::memset(&record, 0, sizeof record);
    record.call = call;
    // Unit numbers start at 0, so the cleared record would otherwise name the first unit.
    record.unit = -1;
    record.nullsOk = 1; // a call without must-be-null arguments has none wrong
    return record;
}

// The full length is kept even when the bytes are cut at SIM_RECORD_DATA, so a reader must cap
// dataLength before walking the data.
void Call_Record_Data(SimCallRecord &record, const uint8_t *bytes, uint32_t length) {
    record.dataLength = length;
    std::memcpy(record.data, bytes, length < SIM_RECORD_DATA ? length : SIM_RECORD_DATA);
}

void Call_Log_Add(BusState &s, const SimCallRecord &record) {
    // A full log drops the new record and keeps the oldest ones; nothing marks the loss.
    if (s.logEnabled && s.log.size() < LogRecordsKept) {
        s.log.push_back(record);
    }
}

const char *Sim_Call_Name(SimCall call) {
    switch (call) {
    case SimCall_SetupDiGetClassDevsW: return "SetupDiGetClassDevsW";
    case SimCall_SetupDiEnumDeviceInterfaces: return "SetupDiEnumDeviceInterfaces";
    case SimCall_SetupDiGetDeviceInterfaceDetailW: return "SetupDiGetDeviceInterfaceDetailW";
    case SimCall_SetupDiDestroyDeviceInfoList: return "SetupDiDestroyDeviceInfoList";
    case SimCall_CreateFileW: return "CreateFileW";
    case SimCall_CloseHandle: return "CloseHandle";
    case SimCall_LocalAlloc: return "LocalAlloc";
    case SimCall_LocalFree: return "LocalFree";
    case SimCall_GetLastError: return "GetLastError";
    case SimCall_WinUsb_Initialize: return "WinUsb_Initialize";
    case SimCall_WinUsb_SetPipePolicy: return "WinUsb_SetPipePolicy";
    case SimCall_WinUsb_WritePipe: return "WinUsb_WritePipe";
    case SimCall_WinUsb_ReadPipe: return "WinUsb_ReadPipe";
    case SimCall_WinUsb_Free: return "WinUsb_Free";
    default: return "(unknown call)";
    }
}

void Sim_Log_Enable(int enabled) {
    auto lock = Bus_Lock();
    Bus_State().logEnabled = enabled != 0;
}

void Sim_Log_Clear(void) {
    auto lock = Bus_Lock();
    Bus_State().log.clear();
}

uint32_t Sim_Log_Count(void) {
    auto lock = Bus_Lock();
    return static_cast<uint32_t>(Bus_State().log.size());
}

int Sim_Log_Get(uint32_t i, SimCallRecord *record) {
    auto lock = Bus_Lock();
    const BusState &s = Bus_State();
    // The lock is released between Sim_Log_Count and this call, so the index is checked again; on
    // 0 the caller's record is left untouched.
    if (i >= s.log.size() || record == nullptr) {
        return 0;
    }
    *record = s.log[i];
    return 1;
}

BOOL Call_Log_End(BusState &s, SimCallRecord &record, BOOL ok, DWORD error) {
    record.ok = ok;
    record.lastError = ok ? 0 : error;
    Call_Log_Add(s, record);
    return ok;
}
