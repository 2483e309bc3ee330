// Opening binds a device ID to the first present unit, in enumeration order,
// that reports it; closing releases the unit's handles, WinUSB first.
#include "support/simulated_fixture.h"

namespace {

class OpenClose : public SimTest {
protected:
    // The unit a slot talks to, found from where its next request goes.
    static int32_t UnitBehind(int16_t deviceId) {
        Sim_Log_Clear();
        EXPECT_EQ(Nuvari_Counter_Stop(deviceId, 0), Ok);
        const auto log = Log();
        return log.empty() ? -1 : log.front().unit;
    }
};

struct OpenCase {
    const char *what;
    std::vector<uint8_t> idReplies; // present units in enumeration order
    int16_t deviceId;
    ResultCode expected;
    int32_t boundUnit;     // -1 when nothing is bound
    size_t unitsAsked;     // identification requests sent (the bound unit is asked twice)
};

TEST_F(OpenClose, FindsTheFirstUnitReportingTheId) {
    const OpenCase cases[] = {
        {"no unit present", {}, 0, DeviceNotFound, -1, 0},
        {"the only unit", {2}, 2, Ok, 0, 2},
        {"IDs differ from positions", {3, 1, 0, 2}, 0, Ok, 2, 4},
        {"last of four", {3, 1, 0, 2}, 2, Ok, 3, 5},
        {"no unit has the ID", {0, 1, 3}, 2, DeviceNotFound, -1, 3},
        {"two units with one ID: the lower wins", {1, 2, 1}, 1, Ok, 0, 2},
        {"a unit reporting 7 is asked, never opened", {7, 1}, 1, Ok, 1, 3},
        {"a unit reporting 16 matches nothing", {16}, 0, DeviceNotFound, -1, 1},
        {"five units: too many, none asked", {0, 1, 2, 3, 0}, 0, TooManyDevices, -1, 0},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        for (uint8_t id : c.idReplies) {
            AddUnit(id);
        }
        EXPECT_EQ(Nuvari_Device_Open(c.deviceId), c.expected);
        size_t asked = 0;
        for (const Bytes &request : Requests()) {
            asked += request == Bytes{0xF0};
        }
        EXPECT_EQ(asked, c.unitsAsked);
        if (c.boundUnit >= 0) {
            EXPECT_EQ(UnitBehind(c.deviceId), c.boundUnit);
        }
        ExpectLedgerHeldBySlotsOnly();
        Nuvari_Device_Close(c.deviceId);
        ExpectNoViolations();
        EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), 0u);
    }
}

TEST_F(OpenClose, ASuccessfulOpenMakesExactlyTheseCalls) {
    AddUnit(0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    const std::vector<SimCall> pathLookup = {
        SimCall_SetupDiGetClassDevsW,  SimCall_SetupDiEnumDeviceInterfaces,
        SimCall_SetupDiGetDeviceInterfaceDetailW, SimCall_GetLastError,
        SimCall_LocalAlloc,            SimCall_SetupDiGetDeviceInterfaceDetailW,
        SimCall_SetupDiDestroyDeviceInfoList, SimCall_LocalFree};
    std::vector<SimCall> expected = {
        SimCall_SetupDiGetClassDevsW, SimCall_SetupDiEnumDeviceInterfaces,
        SimCall_SetupDiEnumDeviceInterfaces, SimCall_SetupDiDestroyDeviceInfoList};
    expected.insert(expected.end(), pathLookup.begin(), pathLookup.end());
    for (SimCall call : {SimCall_CreateFileW, SimCall_WinUsb_Initialize,
                         SimCall_WinUsb_SetPipePolicy, SimCall_WinUsb_SetPipePolicy,
                         SimCall_WinUsb_WritePipe, SimCall_WinUsb_ReadPipe, SimCall_WinUsb_Free,
                         SimCall_CloseHandle}) {
        expected.push_back(call);
    }
    expected.insert(expected.end(), pathLookup.begin(), pathLookup.end());
    // The handle that stays open asks the unit its ID once more.
    for (SimCall call : {SimCall_CreateFileW, SimCall_WinUsb_Initialize,
                         SimCall_WinUsb_SetPipePolicy, SimCall_WinUsb_SetPipePolicy,
                         SimCall_WinUsb_WritePipe, SimCall_WinUsb_ReadPipe}) {
        expected.push_back(call);
    }
    EXPECT_EQ(Calls(), Observable(expected));
    EXPECT_EQ(Requests(), (std::vector<Bytes>{{0xF0}, {0xF0}}));
}

TEST_F(OpenClose, ThePlatformIsCalledWithTheFixedArguments) {
    const std::string path = "\\\\?\\usb#vid_1234&pid_5678#only#{unit}";
    const uint32_t detailSize = 4u + 2u * (PathLength(AddUnit(0, path)) + 1u);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    uint32_t detailCalls = 0;
    for (const SimCallRecord &r : Log()) {
        SCOPED_TRACE(Sim_Call_Name(r.call));
        EXPECT_TRUE(r.nullsOk);
        switch (r.call) {
        case SimCall_SetupDiGetClassDevsW:
            EXPECT_EQ(r.flags, 0x12u);
            EXPECT_TRUE(r.guidOk);
            break;
        case SimCall_SetupDiEnumDeviceInterfaces:
            // The size SetupAPI expects: 32 on 64-bit Windows, 28 on 32-bit.
            EXPECT_EQ(r.structSize, sizeof(void *) == 8 ? 32u : 28u);
            EXPECT_TRUE(r.guidOk);
            break;
        case SimCall_SetupDiGetDeviceInterfaceDetailW:
            // First the size query with no buffer, then the call with the block.
            EXPECT_EQ(r.size, detailCalls % 2 == 0 ? 0u : detailSize);
            ++detailCalls;
            break;
        case SimCall_LocalAlloc:
            EXPECT_EQ(r.flags, 0u); // LMEM_FIXED
            EXPECT_EQ(r.size, detailSize);
            break;
        case SimCall_CreateFileW:
            EXPECT_EQ(r.access, 0xC0000000u);
            EXPECT_EQ(r.shareMode, 0x3u);
            EXPECT_EQ(r.creation, 3u);
            EXPECT_EQ(r.flags, 0x40000080u);
            break;
        case SimCall_WinUsb_SetPipePolicy:
            EXPECT_EQ(r.policy, 0x03u);
            EXPECT_EQ(r.size, 1000u);
            EXPECT_TRUE(r.pipe == NUVARI_UNIT_OUT_PIPE || r.pipe == NUVARI_UNIT_IN_PIPE);
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(detailCalls, 4u);
}

TEST_F(OpenClose, AnOpenSlotIsNotOpenedAgainAndItsUnitIsNotDisturbed) {
    OpenUnit(1);
    EXPECT_EQ(Nuvari_Device_Open(1), AlreadyOpen);
    EXPECT_EQ(Sim_Log_Count(), 0u);
    EXPECT_EQ(UnitBehind(1), 0);
}

TEST_F(OpenClose, UnitsHeldByOpenSlotsAreLookedUpButNeverOpenedOrAsked) {
    for (uint8_t id : {0, 1, 2, 3}) {
        AddUnit(id);
    }
    for (int16_t id : {0, 1, 2}) {
        ASSERT_EQ(Nuvari_Device_Open(id), Ok);
    }
    Sim_Log_Clear();
    ASSERT_EQ(Nuvari_Device_Open(3), Ok);
    EXPECT_EQ(Requests(), (std::vector<Bytes>{{0xF0}, {0xF0}})); // asked, opened, asked again
    // The count, a path lookup for each of the four indices, one for the reopen.
    EXPECT_EQ(CallCount(SimCall_SetupDiGetClassDevsW), 6u);
    if (Observed(SimCall_CreateFileW)) {
        EXPECT_EQ(CallCount(SimCall_CreateFileW), 2u);
    }
    // The held units' paths are read; nothing opens or asks them.
    for (const SimCallRecord &r : Log()) {
        if (r.call == SimCall_CreateFileW || r.call == SimCall_WinUsb_Initialize ||
            r.call == SimCall_WinUsb_WritePipe) {
            EXPECT_EQ(r.unit, 3) << Sim_Call_Name(r.call);
        }
    }
}

// Positions shift when a unit goes; the held unit is known by its path, so
// it is never opened a second time, and the unit that moved onto its old
// position is asked.
TEST_F(OpenClose, AHeldUnitThatMovedIsPassedOverByItsPath) {
    const int32_t first = AddUnit(0);
    const int32_t held = AddUnit(1);
    const int32_t wanted = AddUnit(2);
    ASSERT_EQ(Nuvari_Device_Open(1), Ok); // at position 1
    Sim_Unit_Unplug(first);               // the held unit moves to 0, the wanted one to 1
    Sim_Log_Clear();
    ASSERT_EQ(Nuvari_Device_Open(2), Ok);
    for (const SimCallRecord &r : Log()) {
        if (r.call == SimCall_CreateFileW || r.call == SimCall_WinUsb_Initialize ||
            r.call == SimCall_WinUsb_WritePipe) {
            EXPECT_NE(r.unit, held) << Sim_Call_Name(r.call) << " reached the held unit";
        }
    }
    EXPECT_EQ(UnitBehind(2), wanted);
    EXPECT_EQ(UnitBehind(1), held);
}

TEST_F(OpenClose, UnitsHeldByOpenSlotsStillCountTowardsTooMany) {
    for (uint8_t id : {0, 1, 2, 3}) {
        AddUnit(id);
    }
    for (int16_t id : {0, 1, 2}) {
        ASSERT_EQ(Nuvari_Device_Open(id), Ok);
    }
    AddUnit(7);
    Sim_Log_Clear();
    EXPECT_EQ(Nuvari_Device_Open(3), TooManyDevices);
    EXPECT_TRUE(Requests().empty()) << "no unit is asked";
}

TEST_F(OpenClose, AClosedSlotsStaleIndexCausesNoSkip) {
    AddUnit(0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    Nuvari_Device_Close(0);
    Sim_Unit_IdReply_Set(0, 1);
    Sim_Log_Clear();
    EXPECT_EQ(Nuvari_Device_Open(1), Ok);
    EXPECT_EQ(Requests(), (std::vector<Bytes>{{0xF0}, {0xF0}})); // asked, opened, asked again
}

TEST_F(OpenClose, CloseFreesTheWinUsbHandleThenClosesTheFileAndOnlyOnce) {
    const int32_t unit = OpenUnit(2);
    Nuvari_Device_Close(2);
    ASSERT_EQ(Calls(), Observable({SimCall_WinUsb_Free, SimCall_CloseHandle}));
    const auto log = Log();
    EXPECT_EQ(log[0].unit, unit);
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 0u);
    EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), 0u);
    Sim_Log_Clear();
    Nuvari_Device_Close(2);
    EXPECT_EQ(Sim_Log_Count(), 0u);
    uint8_t status = 0xA5;
    EXPECT_EQ(Nuvari_Status_Read(2, 0, &status), NotOpen);
    EXPECT_EQ(status, 0xA5);
}

TEST_F(OpenClose, ReopenRunsDiscoveryAgainAndMayBindAnotherUnit) {
    AddUnit(0);
    const int32_t first = AddUnit(1);
    ASSERT_EQ(Nuvari_Device_Open(1), Ok);
    EXPECT_EQ(UnitBehind(1), first);
    const int32_t second = AddUnit(1);
    Sim_Unit_Unplug(second);
    Sim_Unit_Plug(second, 0);
    EXPECT_EQ(Nuvari_Device_Open(1), AlreadyOpen);
    Nuvari_Device_Close(1);
    ASSERT_EQ(Nuvari_Device_Open(1), Ok);
    EXPECT_EQ(UnitBehind(1), second);
}

TEST_F(OpenClose, OpenFailedWhenTheMatchedUnitCannotBeOpenedAgain) {
    struct FailCase {
        const char *what;
        SimCall call;
        uint32_t nth;
    };
    // The first of each call belongs to the identification query, the second to the open.
    const FailCase cases[] = {
        {"path lookup of the open", SimCall_SetupDiGetClassDevsW, 3},
        {"detail block of the open", SimCall_LocalAlloc, 2},
        {"CreateFileW of the open", SimCall_CreateFileW, 2},
        {"WinUsb_Initialize of the open", SimCall_WinUsb_Initialize, 2},
    };
    for (const FailCase &c : cases) {
        if (!Observed(c.call)) {
            continue;
        }
        SCOPED_TRACE(c.what);
        Sim_Reset();
        AddUnit(3);
        Sim_Fault_Fail(c.call, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(Nuvari_Device_Open(3), OpenFailed);
        EXPECT_EQ(Sim_Fault_Pending(), 0u);
        ExpectNoViolations();
        ExpectLedgerEmpty();
        uint8_t status = 0xA5;
        EXPECT_EQ(Nuvari_Status_Read(3, 0, &status), NotOpen);
        EXPECT_EQ(Nuvari_Device_Open(3), Ok) << "the next open works";
        Nuvari_Device_Close(3);
    }
}

// The count, the queries and the reopen each enumerate afresh; the third set
// an open obtains belongs to the reopen when the first unit matches, or to
// the second query when it does not. The reopen opens only the interface
// that answered: a unit that took its position meanwhile is not bound.
TEST_F(OpenClose, TheSetOfUnitsMayChangeBetweenTheCallsOfOneOpen) {
    struct ChangeCase {
        const char *what;
        std::vector<uint8_t> idReplies;
        int16_t deviceId;
        int32_t movedUnit; // -1: a new unit reporting 2 is plugged in at position 0
        ResultCode expected;
        int32_t boundUnit;
    };
    const ChangeCase cases[] = {
        {"a unit plugged in before the reopen is not opened in its place", {0, 1}, 0, -1,
         OpenFailed, -1},
        {"the matched unit unplugged before the reopen", {0}, 0, 0, OpenFailed, -1},
        {"an index past the present units cannot be asked", {1, 0}, 0, 0, DeviceNotFound, -1},
    };
    for (const ChangeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        for (uint8_t id : c.idReplies) {
            AddUnit(id);
        }
        if (c.movedUnit < 0) {
            const int32_t added = AddUnit(2);
            Sim_Unit_Unplug(added);
            Sim_Bus_Change_Before(SimCall_SetupDiGetClassDevsW, 3, added, 0);
        } else {
            Sim_Bus_Change_Before(SimCall_SetupDiGetClassDevsW, 3, c.movedUnit, -1);
        }
        EXPECT_EQ(Nuvari_Device_Open(c.deviceId), c.expected);
        EXPECT_EQ(Sim_Fault_Pending(), 0u);
        if (c.boundUnit >= 0) {
            EXPECT_EQ(UnitBehind(c.deviceId), c.boundUnit);
        }
        Nuvari_Device_Close(c.deviceId);
        ExpectNoViolations();
        ExpectLedgerEmpty();
    }
}

// The unit at the answered path may change before the reopen (a replug on
// the same port, a reset of the shared units): the handle that stays open
// asks again, and a unit that no longer gives the ID is not bound; the
// search goes on past it.
TEST_F(OpenClose, AUnitSwappedBetweenQueryAndReopenIsNotBound) {
    struct SwapCase {
        const char *what;
        std::vector<uint8_t> idReplies;
        int16_t swappedTo; // the first unit's new answer; -1: it stops answering
        ResultCode expected;
        int32_t boundUnit;
    };
    const SwapCase cases[] = {
        {"the only unit now answers another ID", {0}, 1, DeviceNotFound, -1},
        {"the next unit with the ID is opened instead", {0, 0}, 3, Ok, 1},
        {"a unit that stops answering is passed over", {0, 0}, -1, Ok, 1},
    };
    for (const SwapCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        for (uint8_t id : c.idReplies) {
            AddUnit(id);
        }
        // The third set an open obtains is the reopen's when the first unit matches.
        if (c.swappedTo >= 0) {
            Sim_Unit_IdReply_Change_Before(SimCall_SetupDiGetClassDevsW, 3, 0,
                                           static_cast<uint8_t>(c.swappedTo));
        } else {
            Sim_Fault_Fail(SimCall_WinUsb_ReadPipe, 2, ERROR_SEM_TIMEOUT);
        }
        EXPECT_EQ(Nuvari_Device_Open(0), c.expected);
        EXPECT_EQ(Sim_Fault_Pending(), 0u);
        if (c.boundUnit >= 0) {
            EXPECT_EQ(UnitBehind(0), c.boundUnit);
        }
        ExpectLedgerHeldBySlotsOnly();
        Nuvari_Device_Close(0);
        ExpectNoViolations();
        ExpectLedgerEmpty();
    }
}

TEST_F(OpenClose, AnIdReplyThatNeverArrivesFailsAfterTheTimeOutAndTheNextUnitIsAsked) {
    const int32_t silent = AddUnit(0);
    const int32_t answering = AddUnit(0);
    Sim_Unit_Silent_Set(silent, 1);
    const uint64_t before = Sim_Clock_Now();
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    // The write's time-out, then the wait of the drain before the handle goes.
    EXPECT_EQ(Sim_Clock_Now() - before, (NUVARI_TRANSFER_TIMEOUT_MS + NUVARI_RESYNC_WAIT_MS) * 1000u);
    EXPECT_EQ(UnitBehind(0), answering);
}

TEST_F(OpenClose, AReadThatDeliversNothingLeavesTheRequestByte) {
    const int32_t unit = AddUnit(0);
    Script(unit, 0xF0, {});
    EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound); // 0xF0 is 240, no device ID
    Script(unit, 0xF0, {0x00});
    EXPECT_EQ(Nuvari_Device_Open(0), Ok);
}

} // namespace
