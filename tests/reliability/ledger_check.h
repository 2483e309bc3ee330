// What a long run checks after every call: the platform holds exactly what
// the open slots own, and the simulated platform saw nothing it objects to. Free of any
// test framework: the fuzz target uses it too.
#ifndef NUVARI_TESTS_LEDGER_CHECK_H
#define NUVARI_TESTS_LEDGER_CHECK_H

#include <cstdint>
#include <string>

#include <nuvari_simulated/simulated_bus.h>
#include <nuvari_win32/win32_types.h>

// The platform call a random fault lands on, from any number.
inline SimCall Fault_Call_Pick(uint32_t which) { return static_cast<SimCall>(which % SimCall_Count); }

// The errors a failing call reports: the one the library waits for in its
// size query, one of a unit gone, and a plain failure. The library examines
// only the first, so all must lead to the promised result.
constexpr uint32_t FaultErrors[] = {ERROR_GEN_FAILURE, ERROR_INSUFFICIENT_BUFFER,
                                    ERROR_DEVICE_NOT_CONNECTED};
constexpr uint32_t FaultErrorCount = sizeof FaultErrors / sizeof FaultErrors[0];

inline uint32_t Fault_Error_Pick(uint32_t which) { return FaultErrors[which % FaultErrorCount]; }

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
