// A long run of random calls over four units, with faults and silent spells
// sprinkled in: after every call the platform holds exactly what the open
// slots own, and memory does not grow.
#include <cstdio>
#include <random>

#include "reliability/command_calls.h"
#include "reliability/ledger_check.h"
#include "support/simulated_fixture.h"

namespace {

constexpr long OperationsFull = 1000000;
constexpr uint32_t Seed = 20261218;

// Resident pages of this process.
long Resident_Pages_Get() {
    long size = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident;
}

struct Soak {
    std::mt19937 random{Seed};
    bool open[4] = {};
    long problems = 0;
    std::string first;

    uint32_t Below(uint32_t n) { return random() % n; }

    void Problem(const std::string &what, long op) {
        if (problems++ == 0) {
            first = "operation " + std::to_string(op) + ": " + what;
        }
    }

    // Mostly valid device IDs; now and then one out of range.
    int16_t Id() { return Below(32) == 0 ? static_cast<int16_t>(Below(2) ? -1 : 4) : Below(4); }

    ResultCode Call(long op) {
        const int16_t id = Id();
        const bool idValid = id >= 0 && id < 4;
        const uint32_t kind = Below(100);
        if (kind < 3) {
            const ResultCode result = Nuvari_Device_Open(id);
            const bool expected = !idValid ? result == IdOutOfRange
                                  : open[id] ? result == AlreadyOpen
                                             : (result == Ok || result == DeviceNotFound ||
                                                result == OpenFailed);
            if (!expected) {
                Problem("open of " + std::to_string(id) + " gave " + std::to_string(result), op);
            }
            if (idValid && result == Ok) {
                open[id] = true;
            }
            return result;
        }
        if (kind < 4) {
            Nuvari_Device_Close(id);
            if (idValid) {
                open[id] = false;
            }
            return Ok;
        }
        const CommandCall &command = Command_Calls()[Below(7)];
        const uint8_t channel = static_cast<uint8_t>(Below(16) == 0 ? 3 : Below(3));
        const bool argumentBad = command.invalidArgument != 0 && Below(16) == 0;
        int32_t argument = argumentBad ? command.invalidArgument : command.validArgument;
        if (!argumentBad && command.invalidArgument == 513) {
            argument = 1 + static_cast<int32_t>(Below(512)); // FIFO entries asked for
        }
        Outputs out;
        const ResultCode result = command.run(id, channel, argument, out);
        if (!Result_Agrees(result, id, channel, !argumentBad, idValid && open[id])) {
            Problem(std::string(command.name) + " gave " + std::to_string(result), op);
        }
        const std::string range = Outputs_Check(out, result);
        if (!range.empty()) {
            Problem(std::string(command.name) + ": " + range, op);
        }
        return result;
    }

    // Faults and silent spells; entries for the FIFOs.
    void Disturb() {
        const uint32_t what = Below(1000);
        if (what < 20) {
            Sim_Fault_Fail(Fault_Call_Pick(Below(SimCall_Count)), 1 + Below(4),
                           Fault_Error_Pick(Below(FaultErrorCount)));
        } else if (what < 21) {
            Sim_Unit_Silent_Set(static_cast<int32_t>(Below(4)), 1);
        } else if (what < 40) {
            Sim_Unit_Silent_Set(static_cast<int32_t>(Below(4)), 0); // spells stay short
        } else if (what < 140) {
            const uint8_t channel = static_cast<uint8_t>(Below(3));
            const int32_t unit = static_cast<int32_t>(Below(4));
            for (uint32_t i = Below(300); i > 0; --i) {
                Sim_Fifo_Push(unit, channel, static_cast<uint16_t>(random()), 1);
            }
        }
    }

    void LedgerCheck(long op) {
        uint32_t owned = 0;
        for (bool o : open) {
            owned += o;
        }
        const std::string problem = Ledger_Check(owned);
        if (!problem.empty()) {
            Problem(problem, op);
        }
    }
};

class SoakRun : public SimTest {};

TEST_F(SoakRun, AMillionRandomCallsLeaveNothingBehind) {
    Sim_Log_Enable(0);
    // Where the kernel calls are the system's own, each ledger check probes
    // every unit's file: a tenth of the run covers the same paths in bounded time.
    const long Operations = Sim_Kernel_Observed() ? OperationsFull : OperationsFull / 10;
    for (uint8_t id = 0; id < 4; ++id) {
        AddUnit(id);
    }
    Soak soak;
    long results[10] = {};
    long pagesAtTenth = 0;
    for (long op = 0; op < Operations && soak.problems == 0; ++op) {
        soak.Disturb();
        results[soak.Call(op)]++;
        soak.LedgerCheck(op);
        if (op + 1 == Operations / 10) {
            pagesAtTenth = Resident_Pages_Get();
        }
    }
    const long pagesAtEnd = Resident_Pages_Get();
    EXPECT_EQ(soak.problems, 0) << soak.first;
    std::printf("[ soak ] %ld operations over 4 units, resident pages %ld at 10%%, %ld at the end;"
                " results:",
                Operations, pagesAtTenth, pagesAtEnd);
    for (int code = 0; code < 10; ++code) {
        std::printf(" %d:%ld", code, results[code]);
    }
    std::printf("\n");
    // Every status but the impossible ones turned up: the run reached every path.
    for (ResultCode code : {Ok, IdOutOfRange, AlreadyOpen, DeviceNotFound, OpenFailed, NotOpen,
                            ParamOutOfRange, TransferFailed}) {
        EXPECT_GT(results[code], 0) << "status " << code << " never seen";
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Sanitizers hold freed memory back on purpose; natively the run stays flat.
    EXPECT_LE(pagesAtEnd, pagesAtTenth + pagesAtTenth / 10);
#endif
    Sim_Fault_Clear();
    for (int32_t unit = 0; unit < 4; ++unit) {
        Sim_Unit_Silent_Set(unit, 0);
    }
}

} // namespace
