// What a long run checks after every call: the platform holds exactly what
// the open slots own, and the stand-in saw nothing it objects to. Free of any
// test framework: the fuzz target uses it too.
#ifndef NUVARI_TESTS_LEDGER_CHECK_H
#define NUVARI_TESTS_LEDGER_CHECK_H

#include <cstdint>
#include <string>

#include <nuvari_standin/sim_bus.h>

// The platform call a random fault lands on, from any number. Never the
// time-out policy: the library ignores its failure by design, and a silent
// unit behind a handle without it would wait forever.
inline SimCall Fault_Call_Pick(uint32_t which) {
    const SimCall call = static_cast<SimCall>(which % SimCall_Count);
    return call == SimCall_WinUsb_SetPipePolicy ? SimCall_WinUsb_Initialize : call;
}

// Empty when all is well; otherwise what is wrong.
inline std::string Ledger_Check(uint32_t openSlots) {
    if (Sim_Ledger_Live(SimResource_DeviceInfoSet) != 0 ||
        Sim_Ledger_Live(SimResource_MemoryBlock) != 0 ||
        Sim_Ledger_Live(SimResource_FileHandle) != openSlots ||
        Sim_Ledger_Live(SimResource_UsbHandle) != openSlots) {
        return "ledger holds more than the " + std::to_string(openSlots) + " open slots own";
    }
    if (Sim_Violation_Count() != 0) {
        char text[256];
        Sim_Violation_Get(0, text, sizeof text);
        return text;
    }
    return "";
}

#endif
