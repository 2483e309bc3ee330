// A unit unplugged while a slot holds it: its calls fail at once, its close
// still releases both handles, it can be opened again once it is back, and
// the other open units never notice.
#include <string>

#include "reliability/command_calls.h"
#include "support/simulated_fixture.h"

namespace {

constexpr uint64_t TimeoutUs = 1000u * 1000u;

class Unplug : public SimTest {
protected:
    // Units reporting 0 to count-1 at the positions of their IDs, each opened.
    static void OpenAll(int16_t count) {
        for (int16_t id = 0; id < count; ++id) {
            AddUnit(static_cast<uint8_t>(id));
        }
        for (int16_t id = 0; id < count; ++id) {
            ASSERT_EQ(Nuvari_Device_Open(id), Ok);
        }
        Sim_Log_Clear();
    }

    // The unit a slot's requests reach.
    static int32_t UnitBehind(int16_t deviceId) {
        Sim_Log_Clear();
        EXPECT_EQ(Nuvari_Counter_Stop(deviceId, 0), Ok);
        const auto log = Log();
        return log.empty() ? -1 : log.front().unit;
    }

    static void ExpectCloseReleasesInOrder(int16_t deviceId, int32_t unit) {
        Sim_Log_Clear();
        Nuvari_Device_Close(deviceId);
        const auto log = Log();
        // After its failed calls the close first drains the pipe (in vain: the unit is gone).
        ASSERT_EQ(Calls(), Observable({SimCall_WinUsb_SetPipePolicy, SimCall_WinUsb_ReadPipe,
                                       SimCall_WinUsb_SetPipePolicy, SimCall_WinUsb_Free,
                                       SimCall_CloseHandle}));
        for (const SimCallRecord &record : log) {
            EXPECT_EQ(record.unit, unit) << Sim_Call_Name(record.call);
        }
    }
};

TEST_F(Unplug, CallsOnARemovedUnitFailAtOnceAndTheOthersWorkOn) {
    OpenAll(4);
    Sim_Unit_Unplug(1);
    for (const CommandCall &command : Command_Calls()) {
        SCOPED_TRACE(command.name);
        Sim_Log_Clear();
        const uint64_t before = Sim_Clock_Now();
        Outputs out;
        EXPECT_EQ(command.run(1, 0, command.validArgument, out), TransferFailed);
        const uint64_t transfers = TransferCount();
        // After the first failure each call first drains the IN pipe (a read
        // that fails at once: the unit is gone); nothing follows its failed write.
        const bool first = &command == &Command_Calls().front();
        EXPECT_EQ(transfers, first ? 1u : 2u) << "nothing follows the first failed write";
        EXPECT_EQ(Calls().back(), SimCall_WinUsb_WritePipe);
        EXPECT_LE(Sim_Clock_Now() - before, transfers * TimeoutUs);
        EXPECT_EQ(Outputs_Check(out, TransferFailed), "");
        EXPECT_EQ(out.count, out.fifoRead ? out.asked : CountMarker);
        for (int16_t other : {0, 2, 3}) {
            Outputs fine;
            EXPECT_EQ(command.run(other, 0, command.validArgument, fine), Ok) << other;
        }
    }
    ExpectCloseReleasesInOrder(1, 1);
    ExpectLedgerHeldBySlotsOnly();
    EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), 3u);
    for (int16_t other : {0, 2, 3}) {
        EXPECT_EQ(UnitBehind(other), other);
    }
}

TEST_F(Unplug, AReplugCanBeOpenedAgainWherePresentUnitsNowStand) {
    struct ReplugCase {
        const char *what;
        int16_t units;     // present and opened, one per ID
        uint32_t position; // where the unit reporting 1 comes back
        int32_t index;     // its enumeration position afterwards
    };
    const ReplugCase cases[] = {
        {"four open, back where it was", 4, 1, 1},
        {"three open, back at the end", 3, 3, 2},
    };
    for (const ReplugCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        OpenAll(c.units);
        // A third unit stays unopened, so the one that returns can go past it.
        if (c.units == 3) {
            Nuvari_Device_Close(2);
        }
        Sim_Unit_Unplug(1);
        uint8_t status = StatusMarker;
        EXPECT_EQ(Nuvari_Status_Read(1, 0, &status), TransferFailed);
        ExpectCloseReleasesInOrder(1, 1);
        EXPECT_EQ(Nuvari_Device_Open(1), DeviceNotFound) << "while it is away";
        Sim_Unit_Plug(1, c.position);
        EXPECT_EQ(Sim_Unit_Position(1), c.index);
        ASSERT_EQ(Nuvari_Device_Open(1), Ok);
        EXPECT_EQ(UnitBehind(1), 1);
        EXPECT_EQ(UnitBehind(0), 0) << "the other open unit was not disturbed";
        ExpectLedgerHeldBySlotsOnly();
        ExpectNoViolations();
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
    }
}

// The unit is pulled just before each transfer of a three-chunk read in
// turn, so every case lands mid-read: the read fails at that transfer and
// reports the entries of the chunks it completed, which are the unit's.
TEST_F(Unplug, AUnitPulledDuringAReadEndsItWithTheEntriesAlreadyStored) {
    struct PullCase {
        SimCall before;
        uint32_t nth;
        int16_t stored;
    };
    const PullCase cases[] = {
        {SimCall_WinUsb_WritePipe, 1, 512}, // the count query: nothing read, count as asked
        {SimCall_WinUsb_ReadPipe, 1, 512},  {SimCall_WinUsb_WritePipe, 2, 0},
        {SimCall_WinUsb_ReadPipe, 2, 0},    {SimCall_WinUsb_WritePipe, 3, 250},
        {SimCall_WinUsb_ReadPipe, 3, 250},  {SimCall_WinUsb_WritePipe, 4, 500},
        {SimCall_WinUsb_ReadPipe, 4, 500},
    };
    for (const PullCase &c : cases) {
        SCOPED_TRACE(std::string(Sim_Call_Name(c.before)) + " #" + std::to_string(c.nth));
        Sim_Reset();
        const int32_t unit = OpenUnit(0);
        OpenUnit(1);
        for (int i = 0; i < 512; ++i) {
            Sim_Fifo_Push(unit, 0, static_cast<uint16_t>(i), static_cast<uint16_t>(1000 + i));
        }
        Sim_Log_Clear();
        Sim_Bus_Change_Before(c.before, c.nth, unit, -1);
        Outputs out;
        EXPECT_EQ(FifoRead_Run(0, 0, 512, out), TransferFailed);
        EXPECT_EQ(Sim_Fault_Pending(), 0u) << "the unplug did not land in the read";
        EXPECT_EQ(out.count, c.stored);
        const size_t stored = c.stored == 512 ? 0 : static_cast<size_t>(c.stored);
        for (size_t i = 0; i < 512; ++i) {
            const bool written = i < stored;
            ASSERT_EQ(out.firstValues[i], written ? static_cast<int32_t>(i) : OutputMarker) << i;
            ASSERT_EQ(out.secondValues[i], written ? static_cast<int32_t>(1000 + i) : OutputMarker)
                << i;
        }
        EXPECT_EQ(Nuvari_Counter_Stop(1, 0), Ok) << "the other unit works on";
        ExpectCloseReleasesInOrder(0, unit);
        ExpectLedgerHeldBySlotsOnly();
        Nuvari_Device_Close(1);
    }
}

} // namespace
