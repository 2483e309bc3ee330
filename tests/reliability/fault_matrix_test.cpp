// Every platform call an exported function makes, made to fail in turn. The
// rows come from the call log of a fault-free run, so a new platform call is
// covered without a row written by hand; what each row expects follows from
// the role of the call that fails.
#include <cstdio>
#include <functional>

#include "reliability/command_calls.h"
#include "reliability/ledger_check.h"
#include "support/simulated_fixture.h"

namespace {

constexpr size_t FifoFill = 600;
constexpr size_t ChunkEntries = 250;
constexpr int32_t Marker = OutputMarker;

enum class Target { Open, Close, Command };

struct Scenario {
    const char *what;
    Target target;
    int16_t deviceId;
    std::vector<uint8_t> idReplies; // present units in enumeration order
    std::vector<int16_t> heldFirst; // slots opened before the call, in this order
    size_t fifoHeld;                // entries in the channel's FIFO
    std::function<ResultCode(int16_t, Outputs &)> call;
};

Scenario OpenOn(size_t units) {
    // The requested unit stands last, so every other present unit is asked first.
    std::vector<uint8_t> ids;
    for (size_t i = 1; i < units; ++i) {
        ids.push_back(static_cast<uint8_t>(i));
    }
    ids.push_back(0);
    static const char *names[] = {"", "open, 1 unit", "open, 2 units", "open, 3 units",
                                  "open, 4 units"};
    return {names[units], Target::Open, 0, ids, {}, 0,
            [](int16_t id, Outputs &) { return Nuvari_Device_Open(id); }};
}

Scenario FifoRead(const char *what, int16_t asked, size_t held = FifoFill) {
    return {what, Target::Command, 0, {0}, {0}, held,
            [asked](int16_t id, Outputs &o) { return FifoRead_Run(id, 1, asked, o); }};
}

Scenario Command(const CommandCall &command) {
    return {command.name, Target::Command, 0, {0}, {0}, FifoFill,
            [&command](int16_t id, Outputs &o) {
                return command.run(id, 1, command.validArgument, o);
            }};
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> all;
    for (size_t units = 1; units <= 4; ++units) {
        all.push_back(OpenOn(units));
    }
    // Slot 1 holds the first unit: the open passes over it without a call.
    all.push_back({"open, 4 units, one held", Target::Open, 0, {1, 2, 3, 0}, {1}, 0,
                   [](int16_t id, Outputs &) { return Nuvari_Device_Open(id); }});
    all.push_back({"close", Target::Close, 0, {0}, {0}, 0, [](int16_t id, Outputs &) {
                       Nuvari_Device_Close(id);
                       return ResultCode{Ok};
                   }});
    for (const CommandCall &command : Command_Calls()) {
        all.push_back(Command(command)); // Nuvari_Fifo_Read asks for 512: three chunks
    }
    all.push_back(FifoRead("fifo read, 1 chunk", 100));
    all.push_back(FifoRead("fifo read, 2 chunks", 300));
    // Fewer held than asked: the bound is the FIFO's count, not the count asked.
    all.push_back(FifoRead("fifo read, bound below the count asked", 512, 260));
    return all;
}

// ---- The role of a platform call -------------------------------------------

// Release calls still release when they report failure.
bool Call_IsRelease(SimCall call) {
    return call == SimCall_SetupDiDestroyDeviceInfoList || call == SimCall_LocalFree ||
           call == SimCall_WinUsb_Free || call == SimCall_CloseHandle;
}

// Calls whose failure changes nothing: releases, whose results the library
// ignores, and a last-error query that still gives the error the lookup
// expects. A refused time-out policy is a failure like any other.
bool Call_ResultIgnored(SimCall call, uint32_t lastError) {
    return Call_IsRelease(call) ||
           (call == SimCall_GetLastError && lastError == ERROR_INSUFFICIENT_BUFFER);
}

// What a call acquires when it succeeds, or what a release call gives back.
int Call_Resource(SimCall call) {
    switch (call) {
    case SimCall_SetupDiGetClassDevsW:
    case SimCall_SetupDiDestroyDeviceInfoList: return SimResource_DeviceInfoSet;
    case SimCall_LocalAlloc:
    case SimCall_LocalFree: return SimResource_MemoryBlock;
    case SimCall_CreateFileW:
    case SimCall_CloseHandle: return SimResource_FileHandle;
    case SimCall_WinUsb_Initialize:
    case SimCall_WinUsb_Free: return SimResource_UsbHandle;
    default: return -1;
    }
}

// The releases owed when a step fails with these held: the set before its
// detail block, the WinUSB handle before its file.
std::vector<SimCall> Releases_Owed(const int held[SimResource_Count]) {
    std::vector<SimCall> owed;
    const std::pair<SimResource, SimCall> order[] = {
        {SimResource_DeviceInfoSet, SimCall_SetupDiDestroyDeviceInfoList},
        {SimResource_MemoryBlock, SimCall_LocalFree},
        {SimResource_UsbHandle, SimCall_WinUsb_Free},
        {SimResource_FileHandle, SimCall_CloseHandle}};
    for (const auto &[kind, release] : order) {
        for (int i = 0; i < held[kind]; ++i) {
            owed.push_back(release);
        }
    }
    return owed;
}

// ---- Where a call stands in an open ----------------------------------------

// An open's log: the count, then one query per index asked (a held index
// costs its path lookup alone), then the reopen of the matched index. Each
// part obtains a set first and releases all it acquired before the next.
struct OpenPart {
    enum Kind { Count, Query, Reopen } kind;
    size_t begin, end; // records [begin, end)
    uint32_t index;    // enumeration index of a query or the reopen
};

std::vector<OpenPart> Open_Parts_Split(const std::vector<SimCallRecord> &log) {
    std::vector<OpenPart> parts;
    size_t begin = 0;
    uint32_t index = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].call == SimCall_SetupDiGetClassDevsW && i > begin) {
            parts.push_back({parts.empty() ? OpenPart::Count : OpenPart::Query, begin, i, index});
            begin = i;
        }
        if (log[i].call == SimCall_SetupDiEnumDeviceInterfaces && !parts.empty()) {
            index = log[i].memberIndex;
        }
    }
    parts.push_back({OpenPart::Reopen, begin, log.size(), index});
    return parts;
}

// ---- One row ---------------------------------------------------------------

struct Expectation {
    ResultCode result;
    std::vector<SimCall> calls;
    bool slotOpen;
    int failingExchange; // commands: the exchange whose transfer fails, from 0; -1 for none
};

std::vector<SimCall> Calls_Of(const std::vector<SimCallRecord> &log, size_t begin, size_t end) {
    std::vector<SimCall> calls;
    for (size_t i = begin; i < end; ++i) {
        calls.push_back(log[i].call);
    }
    return calls;
}

// What failing record `row` of the fault-free log must lead to.
Expectation Expect_Row(const Scenario &s, const std::vector<SimCallRecord> &log, size_t row,
                       uint32_t lastError) {
    const SimCall failing = log[row].call;
    const bool openAfter = s.target != Target::Close;
    if (Call_ResultIgnored(failing, lastError)) {
        return {Ok, Calls_Of(log, 0, log.size()), openAfter, -1};
    }
    int held[SimResource_Count] = {};
    int exchange = -1;
    for (size_t i = 0; i < row; ++i) {
        const int kind = Call_Resource(log[i].call);
        if (kind >= 0) {
            held[kind] += Call_IsRelease(log[i].call) ? -1 : (log[i].ok ? 1 : 0);
            held[kind] = std::max(held[kind], 0);
        }
        exchange += log[i].call == SimCall_WinUsb_WritePipe;
    }
    // The exchange a failing write starts, or whose reply a failing read awaits.
    exchange += failing == SimCall_WinUsb_WritePipe ? 1 : 0;
    // A failure whose error decides the step is examined before anything is released.
    const bool examined = row + 1 < log.size() && log[row + 1].call == SimCall_GetLastError;
    std::vector<SimCall> calls = Calls_Of(log, 0, row + 1 + examined);
    const bool transfer = failing == SimCall_WinUsb_WritePipe || failing == SimCall_WinUsb_ReadPipe;
    if (s.target == Target::Open && transfer) {
        // A failed identification exchange drains its pipe before its handle goes.
        calls.insert(calls.end(), {SimCall_WinUsb_SetPipePolicy, SimCall_WinUsb_ReadPipe,
                                   SimCall_WinUsb_SetPipePolicy});
    }
    const std::vector<SimCall> owed = Releases_Owed(held);
    calls.insert(calls.end(), owed.begin(), owed.end());
    if (s.target != Target::Open) {
        // A failed transfer ends the command: nothing follows it.
        EXPECT_TRUE(transfer) << Sim_Call_Name(failing);
        EXPECT_TRUE(owed.empty());
        return {TransferFailed, calls, true, exchange};
    }
    const std::vector<OpenPart> parts = Open_Parts_Split(log);
    EXPECT_EQ(parts.back().kind, OpenPart::Reopen);
    const uint32_t matched = parts.back().index;
    size_t at = 0;
    while (parts[at].end <= row) {
        ++at;
    }
    const OpenPart &part = parts[at];
    switch (part.kind) {
    case OpenPart::Count: {
        // A failed count counts the members enumerated before it; the open
        // then asks only those.
        const uint32_t counted = failing == SimCall_SetupDiEnumDeviceInterfaces
                                     ? log[row].memberIndex
                                     : 0;
        for (size_t p = 1; p < parts.size(); ++p) {
            if (parts[p].index < counted) {
                const auto more = Calls_Of(log, parts[p].begin, parts[p].end);
                calls.insert(calls.end(), more.begin(), more.end());
            }
        }
        const bool found = matched < counted;
        return {found ? Ok : DeviceNotFound, calls, found, -1};
    }
    case OpenPart::Query: {
        if (part.index != matched) {
            // A unit that cannot be asked is passed over; the search goes on.
            const auto rest = Calls_Of(log, part.end, log.size());
            calls.insert(calls.end(), rest.begin(), rest.end());
            return {Ok, calls, true, -1};
        }
        // The scenario puts the matching unit last: no one else is left to ask.
        EXPECT_EQ(matched + 1, s.idReplies.size());
        return {DeviceNotFound, calls, false, -1};
    }
    case OpenPart::Reopen:
        // The reopened unit is asked again; with no answer it is not the unit
        // that answered, and the search goes on past it: here, to no one.
        if (transfer) {
            return {DeviceNotFound, calls, false, -1};
        }
        return {OpenFailed, calls, false, -1};
    }
    return {};
}

class FaultMatrix : public SimTest {
protected:
    static void Prepare(const Scenario &s) {
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        Sim_Reset();
        for (uint8_t id : s.idReplies) {
            AddUnit(id);
        }
        for (int16_t id : s.heldFirst) {
            ASSERT_EQ(Nuvari_Device_Open(id), Ok);
        }
        if (s.target == Target::Command) {
            for (size_t i = 0; i < s.fifoHeld; ++i) {
                Sim_Fifo_Push(0, 1, static_cast<uint16_t>(i), static_cast<uint16_t>(65535 - i));
            }
            Sim_Channel_Values_Set(0, 1, 0x8001, 0xFFFF);
        }
        Sim_Log_Clear();
    }

    static void ExpectOutputs(const Outputs &clean, const Outputs &got,
                              const Expectation &e) {
        if (e.result == Ok) {
            EXPECT_EQ(got.status, clean.status);
            EXPECT_EQ(got.first, clean.first);
            EXPECT_EQ(got.second, clean.second);
            EXPECT_EQ(got.count, clean.count);
            EXPECT_EQ(got.firstValues, clean.firstValues);
            EXPECT_EQ(got.secondValues, clean.secondValues);
            return;
        }
        const Outputs untouched;
        EXPECT_EQ(got.status, untouched.status);
        EXPECT_EQ(got.first, untouched.first);
        EXPECT_EQ(got.second, untouched.second);
        if (!got.fifoRead) {
            EXPECT_EQ(got.count, untouched.count);
            return;
        }
        // Exchange 0 is the count query; exchange c is chunk c. After a failed
        // chunk only completed chunks are stored, and the count says how many.
        const size_t stored = e.failingExchange <= 1 ? 0 : (e.failingExchange - 1) * ChunkEntries;
        EXPECT_EQ(got.count, e.failingExchange == 0 ? got.asked : static_cast<int16_t>(stored));
        for (size_t i = 0; i < got.firstValues.size(); ++i) {
            const bool written = i < stored;
            ASSERT_EQ(got.firstValues[i], written ? clean.firstValues[i] : Marker) << i;
            ASSERT_EQ(got.secondValues[i], written ? clean.secondValues[i] : Marker) << i;
        }
    }

    // The call log of the scenario's fault-free run, which the rows walk.
    static std::vector<SimCallRecord> CleanRun(const Scenario &s, Outputs &clean) {
        Prepare(s);
        EXPECT_EQ(s.call(s.deviceId, clean), Ok);
        return Log();
    }

    // The slot is as expected, and the next call on it works.
    static void ExpectNextCallWorks(const Scenario &s, bool slotOpen) {
        if (slotOpen) {
            EXPECT_EQ(Nuvari_Device_Open(s.deviceId), AlreadyOpen);
        } else {
            EXPECT_EQ(Nuvari_Counter_Stop(s.deviceId, 0), NotOpen);
        }
        Outputs again;
        if (s.target == Target::Close) {
            EXPECT_EQ(Nuvari_Device_Open(s.deviceId), Ok);
        } else if (s.target == Target::Open) {
            if (!slotOpen) {
                EXPECT_EQ(s.call(s.deviceId, again), Ok);
            }
            EXPECT_EQ(Nuvari_Counter_Stop(s.deviceId, 0), Ok);
        } else {
            EXPECT_EQ(s.call(s.deviceId, again), Ok);
        }
    }

    static void ExpectLedgerFor(size_t openSlots) {
        EXPECT_EQ(Sim_Ledger_Live(SimResource_DeviceInfoSet), 0u);
        EXPECT_EQ(Sim_Ledger_Live(SimResource_MemoryBlock), 0u);
        EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), openSlots);
        EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), openSlots);
        ExpectNoViolations();
    }
};

TEST_F(FaultMatrix, EveryPlatformCallFailsInTurnAndEveryPromiseHolds) {
    if (!Sim_Kernel_Observed()) {
        GTEST_SKIP() << "rows come from a complete call log; here the file and memory calls are "
                        "the system's own and go unlogged";
    }
    size_t rows = 0;
    for (const Scenario &s : Scenarios()) {
        SCOPED_TRACE(s.what);
        Outputs clean;
        const std::vector<SimCallRecord> log = CleanRun(s, clean);
        ASSERT_FALSE(log.empty());

        std::vector<uint32_t> seen(SimCall_Count, 0);
        for (size_t row = 0; row < log.size(); ++row) {
            const SimCall failing = log[row].call;
            const uint32_t nth = ++seen[failing];
            for (uint32_t lastError : FaultErrors) {
                SCOPED_TRACE(std::string(Sim_Call_Name(failing)) + " #" + std::to_string(nth) +
                             ", error " + std::to_string(lastError));
                const Expectation e = Expect_Row(s, log, row, lastError);
                Prepare(s);
                Sim_Fault_Fail(failing, nth, lastError);
                Outputs got;
                EXPECT_EQ(s.call(s.deviceId, got), e.result);
                EXPECT_EQ(Sim_Fault_Pending(), 0u) << "the fault was not reached";
                EXPECT_EQ(Calls(), e.calls);
                ExpectOutputs(clean, got, e);
                EXPECT_EQ(Outputs_Check(got, e.result), "");
                ExpectLedgerFor(s.heldFirst.size() - (s.target == Target::Close) +
                                (s.target == Target::Open && e.slotOpen));
                ExpectNextCallWorks(s, e.slotOpen);
                ++rows;
            }
        }
    }
    std::printf("[ fault matrix ] %zu rows\n", rows);
    EXPECT_GT(rows, 0u);
}

// The bus changes just before each platform call of a fault-free run: the
// unit the call is about is unplugged, or another unit reporting the same
// ID is plugged in ahead of it. Which result follows depends on where the
// change lands; that every promise holds does not.
TEST_F(FaultMatrix, TheBusChangesBeforeEveryPlatformCallAndEveryPromiseHolds) {
    size_t rows = 0;
    for (const Scenario &s : Scenarios()) {
        SCOPED_TRACE(s.what);
        Outputs clean;
        const std::vector<SimCallRecord> log = CleanRun(s, clean);
        const int32_t target = s.target == Target::Open
                                   ? static_cast<int32_t>(s.idReplies.size()) - 1
                                   : 0;
        std::vector<uint32_t> seen(SimCall_Count, 0);
        for (size_t row = 0; row < log.size(); ++row) {
            const SimCall before = log[row].call;
            const uint32_t nth = ++seen[before];
            for (bool unplug : {true, false}) {
                SCOPED_TRACE(std::string(unplug ? "unplug before " : "plug before ") +
                             Sim_Call_Name(before) + " #" + std::to_string(nth));
                Prepare(s);
                if (unplug) {
                    Sim_Bus_Change_Before(before, nth, target, -1);
                } else {
                    const int32_t twin = AddUnit(static_cast<uint8_t>(s.deviceId));
                    Sim_Unit_Unplug(twin);
                    Sim_Log_Clear();
                    Sim_Bus_Change_Before(before, nth, twin, 0);
                }
                Outputs got;
                const ResultCode result = s.call(s.deviceId, got);
                EXPECT_EQ(Sim_Fault_Pending(), 0u) << "the change was not reached";
                if (s.target == Target::Open) {
                    EXPECT_TRUE(result == Ok || result == DeviceNotFound || result == OpenFailed ||
                                result == TooManyDevices)
                        << result;
                } else {
                    EXPECT_TRUE(result == Ok || result == TransferFailed) << result;
                }
                EXPECT_EQ(Outputs_Check(got, result), "");
                ExpectLedgerHeldBySlotsOnly();
                ExpectNoViolations();
                for (int16_t id = 0; id < 4; ++id) {
                    Nuvari_Device_Close(id);
                }
                ExpectLedgerEmpty();
                ExpectNoViolations();
                ++rows;
            }
        }
    }
    std::printf("[ bus changes ] %zu rows\n", rows);
    EXPECT_GT(rows, 0u);
}

} // namespace
