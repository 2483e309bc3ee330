// Discovery: counting the present interfaces, looking up a path, and asking
// a unit for its ID, each failure of which must release all it acquired.
#include <string>

#include "support/simulated_fixture.h"

namespace {

class Discovery : public SimTest {
protected:
    // Every path lookup destroys its set before it frees its detail block.
    static void ExpectSetReleasedBeforeBlock() {
        const auto calls = Calls();
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == SimCall_LocalFree) {
                ASSERT_GT(i, 0u);
                EXPECT_EQ(calls[i - 1], SimCall_SetupDiDestroyDeviceInfoList) << "at call " << i;
            }
        }
    }

    static std::vector<uint32_t> EnumeratedIndices() {
        std::vector<uint32_t> indices;
        for (const SimCallRecord &r : Log()) {
            if (r.call == SimCall_SetupDiEnumDeviceInterfaces) {
                indices.push_back(r.memberIndex);
            }
        }
        return indices;
    }
};

TEST_F(Discovery, CountingStopsAtTheFirstFailingEnumerationOrAtTwenty) {
    struct CountCase {
        int present;
        ResultCode expected;
        std::vector<uint32_t> countIndices; // what the count enumerates
    };
    const CountCase cases[] = {
        {0, DeviceNotFound, {0}},
        {3, DeviceNotFound, {0, 1, 2, 3}},
        {5, TooManyDevices, {0, 1, 2, 3, 4, 5}},
        {20, TooManyDevices, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {25, TooManyDevices, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
    };
    for (const CountCase &c : cases) {
        SCOPED_TRACE(c.present);
        Sim_Reset();
        for (int i = 0; i < c.present; ++i) {
            AddUnit(9); // reports no valid ID, so the count is all the enumeration a miss costs
        }
        EXPECT_EQ(Nuvari_Device_Open(0), c.expected);
        auto indices = EnumeratedIndices();
        indices.resize(std::min(indices.size(), c.countIndices.size()));
        EXPECT_EQ(indices, c.countIndices);
        if (c.expected == TooManyDevices) {
            EXPECT_EQ(Calls().size(), c.countIndices.size() + 2) << "nothing after the count";
        }
    }
}

TEST_F(Discovery, PathsOfUpTo260CharactersAreAcceptedAndLongerOnesAreNot) {
    struct PathCase {
        size_t length;
        ResultCode expected;
    };
    const PathCase cases[] = {{1, Ok}, {259, Ok}, {260, Ok}, {261, DeviceNotFound},
                              {262, DeviceNotFound}, {4000, DeviceNotFound}};
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.length);
        Sim_Reset();
        AddUnit(0, std::string(c.length, 'p'));
        EXPECT_EQ(Nuvari_Device_Open(0), c.expected);
        if (Observed(SimCall_CreateFileW)) {
            EXPECT_EQ(CallCount(SimCall_CreateFileW), c.expected == Ok ? 2u : 0u);
        }
        ExpectSetReleasedBeforeBlock();
        Nuvari_Device_Close(0);
    }
}

TEST_F(Discovery, AUnitWhosePathIsTooLongIsPassedOver) {
    AddUnit(0, std::string(261, 'p'));
    const int32_t reachable = AddUnit(0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    Sim_Log_Clear();
    ASSERT_EQ(Nuvari_Counter_Stop(0, 0), Ok);
    EXPECT_EQ(Log().front().unit, reachable);
}

// A platform may hand a path out with no terminator, filling the detail
// block to its last byte. The longest the block may be still cannot hold a
// path we take: the lookup fails within the caller's buffer (a copy one
// character too far is a write past it, which the address sanitizer build
// fails on) and the unit is passed over.
TEST_F(Discovery, APathHandedOutWithoutTerminatorIsPassedOver) {
    for (size_t length : {1u, 259u, 260u, 261u, 262u}) {
        SCOPED_TRACE(length);
        Sim_Reset();
        Sim_Unit_Path_Unterminated_Set(AddUnit(0, std::string(length, 'p')), 1);
        const int32_t reachable = AddUnit(0);
        ASSERT_EQ(Nuvari_Device_Open(0), Ok);
        EXPECT_EQ(CallCount(SimCall_WinUsb_Initialize), 2u) << "only the reachable unit";
        Sim_Log_Clear();
        ASSERT_EQ(Nuvari_Counter_Stop(0, 0), Ok);
        EXPECT_EQ(Log().front().unit, reachable);
        Nuvari_Device_Close(0);
        ExpectLedgerEmpty();
    }
}

// One unit reporting ID 0; each row fails one platform call of its
// identification query (the nth of that call in the open), so the unit
// cannot be asked and the open finds nothing.
struct QueryFault {
    const char *what;
    SimCall call;
    uint32_t nth;
    bool succeed; // the call reports success instead of failing
    uint32_t lastError;
};

TEST_F(Discovery, EveryFailureOfTheQueryReleasesWhatItHeldAndFindsNothing) {
    const QueryFault cases[] = {
        {"count cannot get the set", SimCall_SetupDiGetClassDevsW, 1, false, ERROR_GEN_FAILURE},
        {"count enumeration fails", SimCall_SetupDiEnumDeviceInterfaces, 1, false, ERROR_GEN_FAILURE},
        {"lookup cannot get the set", SimCall_SetupDiGetClassDevsW, 2, false, ERROR_GEN_FAILURE},
        {"lookup enumeration fails", SimCall_SetupDiEnumDeviceInterfaces, 3, false, ERROR_NO_MORE_ITEMS},
        {"size query succeeds", SimCall_SetupDiGetDeviceInterfaceDetailW, 1, true, 0},
        {"size query fails otherwise", SimCall_SetupDiGetDeviceInterfaceDetailW, 1, false, ERROR_GEN_FAILURE},
        // The error the lookup waits for, but no size reported: nothing to allocate.
        {"size query reports no size", SimCall_SetupDiGetDeviceInterfaceDetailW, 1, false,
         ERROR_INSUFFICIENT_BUFFER},
        {"detail call fails with insufficient buffer", SimCall_SetupDiGetDeviceInterfaceDetailW, 2,
         false, ERROR_INSUFFICIENT_BUFFER},
        {"last error is not insufficient buffer", SimCall_GetLastError, 1, false, ERROR_INVALID_PARAMETER},
        {"block allocation fails", SimCall_LocalAlloc, 1, false, ERROR_NOT_ENOUGH_MEMORY},
        {"detail call fails", SimCall_SetupDiGetDeviceInterfaceDetailW, 2, false, ERROR_GEN_FAILURE},
        {"file open fails", SimCall_CreateFileW, 1, false, ERROR_FILE_NOT_FOUND},
        {"WinUSB cannot initialise", SimCall_WinUsb_Initialize, 1, false, ERROR_GEN_FAILURE},
        {"identification write fails", SimCall_WinUsb_WritePipe, 1, false, ERROR_GEN_FAILURE},
        {"identification read fails", SimCall_WinUsb_ReadPipe, 1, false, ERROR_SEM_TIMEOUT},
    };
    for (const QueryFault &c : cases) {
        if (!Observed(c.call)) {
            continue;
        }
        SCOPED_TRACE(c.what);
        Sim_Reset();
        AddUnit(0);
        if (c.succeed) {
            Sim_Fault_Succeed(c.call, c.nth);
        } else {
            Sim_Fault_Fail(c.call, c.nth, c.lastError);
        }
        EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound);
        EXPECT_EQ(Sim_Fault_Pending(), 0u) << "the fault was never reached";
        ExpectLedgerEmpty();
        ExpectNoViolations();
        ExpectSetReleasedBeforeBlock();
        if (Observed(SimCall_CreateFileW)) {
            EXPECT_EQ(CallCount(SimCall_CreateFileW) - CallCount(SimCall_CloseHandle),
                      c.call == SimCall_CreateFileW ? 1u : 0u);
        }
        Sim_Log_Clear();
        EXPECT_EQ(Nuvari_Device_Open(0), Ok) << "the next open works";
        Nuvari_Device_Close(0);
    }
}

TEST_F(Discovery, AQueryReleasesTheWinUsbHandleBeforeTheFile) {
    for (SimCall failing : {SimCall_WinUsb_WritePipe, SimCall_WinUsb_ReadPipe, SimCall_Count}) {
        SCOPED_TRACE(failing == SimCall_Count ? "no failure" : Sim_Call_Name(failing));
        Sim_Reset();
        AddUnit(5);
        if (failing != SimCall_Count) {
            Sim_Fault_Fail(failing, 1, ERROR_GEN_FAILURE);
        }
        EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound);
        // Where CloseHandle is not seen, freeing after the close is a violation.
        const auto calls = Calls();
        const auto last = Observable({SimCall_WinUsb_Free, SimCall_CloseHandle});
        ASSERT_GE(calls.size(), last.size());
        EXPECT_EQ(std::vector<SimCall>(calls.end() - static_cast<std::ptrdiff_t>(last.size()),
                                       calls.end()),
                  last);
        ExpectNoViolations();
    }
}

// The platform's reported detail size is outside input: a size below the
// record's fixed part would have cbSize written past the block, and one above
// what the longest accepted path needs cannot lead to a path we take.
TEST_F(Discovery, ADetailSizeNoPathCouldNeedAllocatesNothing) {
    if (!Observed(SimCall_LocalAlloc)) {
        GTEST_SKIP() << "the allocations are the system's own here";
    }
    struct SizeCase {
        const char *what;
        size_t pathLength;
        uint32_t sizeQueryError; // 0: the size query runs as usual
        size_t allocations;
    };
    const SizeCase cases[] = {
        {"no size reported", 10, ERROR_INSUFFICIENT_BUFFER, 0},
        {"the longest path accepted", 260, 0, 2},
        {"one character more", 261, 0, 0},
        {"far too long", 4000, 0, 0},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        AddUnit(0, std::string(c.pathLength, 'p'));
        if (c.sizeQueryError != 0) {
            Sim_Fault_Fail(SimCall_SetupDiGetDeviceInterfaceDetailW, 1, c.sizeQueryError);
        }
        Nuvari_Device_Open(0);
        EXPECT_EQ(CallCount(SimCall_LocalAlloc), c.allocations);
        for (const SimCallRecord &r : Log()) {
            if (r.call == SimCall_LocalAlloc) {
                EXPECT_GE(r.size, 8u);
            }
        }
        Nuvari_Device_Close(0);
        ExpectLedgerEmpty();
    }
}

} // namespace
