// A reply that comes after its read gave up: the unit still sends it, and
// the next call on that unit drops it before its own request goes out, so
// that no reply is ever taken for a later request's.
#include "support/simulated_fixture.h"

namespace {

constexpr uint64_t TimeoutUs = NUVARI_TRANSFER_TIMEOUT_MS * 1000u;
constexpr uint64_t ResyncWaitUs = NUVARI_RESYNC_WAIT_MS * 1000u;

class LateReplies : public SimTest {
protected:
    int32_t unit = -1;

    void SetUp() override {
        SimTest::SetUp();
        unit = OpenUnit(0);
        // Stopped channels keep these, so each read shows whose reply it took.
        for (uint8_t channel = 0; channel < 3; ++channel) {
            Sim_Channel_Values_Set(unit, channel, static_cast<uint16_t>(0x1000 * (channel + 1)),
                                   channel);
        }
    }

    static void ExpectOwnValues(uint8_t channel) {
        int32_t first = -1;
        int32_t second = -1;
        EXPECT_EQ(Nuvari_Counter_Read(0, channel, &first, &second), Ok);
        EXPECT_EQ(first, 0x1000 * (channel + 1)) << "channel " << int{channel};
        EXPECT_EQ(second, channel) << "channel " << int{channel};
    }

    // Channel 0's values are asked for and its reply comes `lateUs` after
    // the request: later than the read waits.
    void LateRead(uint64_t lateUs) {
        Sim_Unit_Reply_Late(unit, lateUs);
        int32_t first = -1;
        int32_t second = -1;
        ASSERT_EQ(Nuvari_Counter_Read(0, 0, &first, &second), TransferFailed);
        ASSERT_EQ(Sim_Unit_Late_Pending(unit), 1) << "the reply is still coming";
        Sim_Log_Clear();
    }
};

TEST_F(LateReplies, ALateReplyIsDroppedBeforeTheNextRequest) {
    struct LateCase {
        const char *what;
        uint64_t lateUs;  // after the request
        uint64_t pauseUs; // between the failed call and the next
    };
    const LateCase cases[] = {
        {"arrives before the next call", TimeoutUs + 300000, 500000},
        {"arrives while the pipe is brought back in step", TimeoutUs + ResyncWaitUs / 2, 0},
        {"arrives as the wait for it ends", TimeoutUs + ResyncWaitUs, 0},
    };
    for (const LateCase &c : cases) {
        SCOPED_TRACE(c.what);
        LateRead(c.lateUs);
        Sim_Clock_Advance(c.pauseUs);
        ExpectOwnValues(1);
        EXPECT_EQ(Sim_Unit_Late_Pending(unit), 0);
        // Dropped, then a read that waits in vain, then the call's own reply.
        EXPECT_EQ(CallCount(SimCall_WinUsb_ReadPipe), 3u);
        ExpectOwnValues(2);
        ExpectOwnValues(0);
        ExpectNoViolations();
    }
}

// A unit closed right after a failure may still send its reply; the close
// drains it, so that the next open's identification query does not take it
// for the unit's ID.
TEST_F(LateReplies, AUnitClosedAfterAFailureOwesTheNextOpenNothing) {
    LateRead(TimeoutUs + ResyncWaitUs / 2);
    Nuvari_Device_Close(0);
    EXPECT_EQ(Sim_Unit_Late_Pending(unit), 0);
    EXPECT_EQ(Calls(), Observable({SimCall_WinUsb_SetPipePolicy, SimCall_WinUsb_ReadPipe,
                                   SimCall_WinUsb_ReadPipe, SimCall_WinUsb_SetPipePolicy,
                                   SimCall_WinUsb_Free, SimCall_CloseHandle}));
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    ExpectOwnValues(1);
}

// An identification query that timed out has its pipe drained before its
// handle goes, so that the unit's next holder does not take the late ID for
// the reply to its own first request.
TEST_F(LateReplies, AnIdentificationThatTimedOutLeavesNothingBehind) {
    Nuvari_Device_Close(0);
    Sim_Unit_Reply_Late(unit, TimeoutUs + ResyncWaitUs / 2);
    EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound);
    EXPECT_EQ(Sim_Unit_Late_Pending(unit), 0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    ExpectOwnValues(2);
}

// The calls a command makes once a call before it failed: the IN pipe's wait
// is shortened, what it still delivers is read and dropped until a read
// comes back empty, the wait is restored, and only then the request goes out.
TEST_F(LateReplies, ACallAfterAFailureBringsThePipeBackInStepFirst) {
    const std::vector<SimCall> inStep = {SimCall_WinUsb_WritePipe, SimCall_WinUsb_ReadPipe};
    auto resync = [&](size_t dropped) {
        std::vector<SimCall> calls = {SimCall_WinUsb_SetPipePolicy};
        calls.insert(calls.end(), dropped + 1, SimCall_WinUsb_ReadPipe);
        calls.push_back(SimCall_WinUsb_SetPipePolicy);
        calls.insert(calls.end(), inStep.begin(), inStep.end());
        return calls;
    };
    struct FailureCase {
        const char *what;
        SimCall failing; // SimCall_Count: the reply comes late instead
        size_t dropped;
    };
    const FailureCase cases[] = {
        {"a failed read", SimCall_WinUsb_ReadPipe, 0},
        {"a failed write", SimCall_WinUsb_WritePipe, 0},
        {"a read that timed out, its reply late", SimCall_Count, 1},
    };
    uint8_t status = 0;
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.failing == SimCall_Count) {
            LateRead(TimeoutUs + ResyncWaitUs / 2);
        } else {
            Sim_Fault_Fail(c.failing, 1, ERROR_GEN_FAILURE);
            ASSERT_EQ(Nuvari_Status_Read(0, 1, &status), TransferFailed);
            Sim_Log_Clear();
        }
        ASSERT_EQ(Nuvari_Status_Read(0, 1, &status), Ok);
        EXPECT_EQ(Calls(), resync(c.dropped));
        const auto log = Log();
        EXPECT_EQ(log.front().pipe, NUVARI_UNIT_IN_PIPE);
        EXPECT_EQ(log.front().size, NUVARI_RESYNC_WAIT_MS);
        EXPECT_EQ(log[log.size() - 3].pipe, NUVARI_UNIT_IN_PIPE);
        EXPECT_EQ(log[log.size() - 3].size, NUVARI_TRANSFER_TIMEOUT_MS);
        // In step again: the call after it is a plain exchange.
        Sim_Log_Clear();
        ASSERT_EQ(Nuvari_Status_Read(0, 1, &status), Ok);
        EXPECT_EQ(Calls(), inStep);
    }
}

// If the pipe cannot be brought back in step, nothing is written: the call
// fails and the next one tries again. A unit that keeps sending is given up
// on after a few replies, so the drain itself stays bounded.
TEST_F(LateReplies, APipeThatCannotBeBroughtBackInStepIsNotWrittenTo) {
    constexpr uint32_t DroppedMost = 4;
    struct RefusalCase {
        const char *what;
        SimCall call;
        uint32_t from, to; // the nth calls of `call` in the drain that misbehave
        bool succeed;      // they deliver nothing but succeed, as for a unit that keeps sending
        std::vector<SimCall> calls;
    };
    const SimCall policy = SimCall_WinUsb_SetPipePolicy;
    const SimCall read = SimCall_WinUsb_ReadPipe;
    const RefusalCase cases[] = {
        {"shortening the wait is refused", policy, 1, 1, false, {policy}},
        {"restoring the wait is refused", policy, 2, 2, false, {policy, read, read, policy}},
        {"the unit keeps sending", read, 1, DroppedMost + 1, true,
         {policy, read, read, read, read, read, policy}},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        LateRead(TimeoutUs + ResyncWaitUs / 2);
        for (uint32_t nth = c.from; nth <= c.to; ++nth) {
            if (c.succeed) {
                Sim_Fault_Succeed(c.call, nth);
            } else {
                Sim_Fault_Fail(c.call, nth, ERROR_GEN_FAILURE);
            }
        }
        uint8_t status = 0;
        EXPECT_EQ(Nuvari_Status_Read(0, 1, &status), TransferFailed);
        EXPECT_EQ(Calls(), c.calls) << "nothing is written";
        EXPECT_EQ(Sim_Fault_Pending(), 0u);
        ExpectOwnValues(1);
        ExpectNoViolations();
    }
}

} // namespace
