// Units that do not behave: silent, slow, answering with too few or too many
// bytes, or claiming any number of FIFO entries. No call waits past the
// time-out of its transfers, and every output stays in its range.
#include <algorithm>

#include "reliability/command_calls.h"
#include "support/simulated_fixture.h"

namespace {

constexpr uint64_t TimeoutUs = NUVARI_TRANSFER_TIMEOUT_MS * 1000u;
constexpr uint64_t ResyncWaitUs = NUVARI_RESYNC_WAIT_MS * 1000u;
constexpr size_t FifoFill = 600;

class MisbehavingUnits : public SimTest {
protected:
    int32_t unit = -1;

    void OpenFilled() {
        unit = OpenUnit(0);
        for (size_t i = 0; i < FifoFill; ++i) {
            Sim_Fifo_Push(unit, 1, static_cast<uint16_t>(i * 7), static_cast<uint16_t>(~i));
        }
    }
};

// A handle whose transfers cannot be bounded is never used: the query that
// meets the refusal finds no ID, the reopen that meets it fails, and the
// WinUSB handle is freed before its file is closed.
TEST_F(MisbehavingUnits, ARefusedTimeOutPolicyMakesTheHandleUnusable) {
    struct PolicyCase {
        uint32_t nth; // the first two policies are the query's, the next two the reopen's
        uint32_t lastError;
        ResultCode expected;
    };
    const PolicyCase cases[] = {
        {1, ERROR_GEN_FAILURE, DeviceNotFound}, {2, ERROR_INVALID_PARAMETER, DeviceNotFound},
        {3, ERROR_GEN_FAILURE, OpenFailed},     {4, ERROR_INVALID_HANDLE, OpenFailed},
    };
    for (const PolicyCase &c : cases) {
        SCOPED_TRACE(c.nth);
        Sim_Reset();
        AddUnit(0);
        Sim_Fault_Fail(SimCall_WinUsb_SetPipePolicy, c.nth, c.lastError);
        EXPECT_EQ(Nuvari_Device_Open(0), c.expected);
        EXPECT_EQ(CallCount(SimCall_WinUsb_SetPipePolicy), c.nth) << "nothing after the refusal";
        const std::vector<SimCall> calls = Calls();
        auto refused = std::find(calls.begin(), calls.end(), SimCall_WinUsb_SetPipePolicy);
        for (uint32_t i = 1; i < c.nth; ++i) {
            refused = std::find(refused + 1, calls.end(), SimCall_WinUsb_SetPipePolicy);
        }
        ASSERT_NE(refused, calls.end());
        EXPECT_EQ(std::vector<SimCall>(refused + 1, calls.end()),
                  Observable({SimCall_WinUsb_Free, SimCall_CloseHandle}));
        ExpectLedgerEmpty();
        ExpectNoViolations();
        EXPECT_EQ(Nuvari_Device_Open(0), Ok) << "the next open sets both policies";
        Nuvari_Device_Close(0);
    }
}

TEST_F(MisbehavingUnits, ASilentUnitFailsEveryCommandAfterOneTimeOutPerTransfer) {
    OpenFilled();
    Sim_Unit_Silent_Set(unit, 1);
    for (const CommandCall &command : Command_Calls()) {
        SCOPED_TRACE(command.name);
        Sim_Log_Clear();
        const uint64_t before = Sim_Clock_Now();
        Outputs out;
        EXPECT_EQ(command.run(0, 1, command.validArgument, out), TransferFailed);
        // The write waits out its time-out and is the last transfer of the
        // call. After the first failure each call first drains the IN pipe,
        // which waits the short bound for a late reply.
        const bool first = &command == &Command_Calls().front();
        EXPECT_EQ(TransferCount(), first ? 1u : 2u);
        EXPECT_EQ(Calls().back(), SimCall_WinUsb_WritePipe);
        EXPECT_EQ(Sim_Clock_Now() - before, TimeoutUs + (first ? 0u : ResyncWaitUs));
        EXPECT_EQ(Outputs_Check(out, TransferFailed), "");
        EXPECT_EQ(out.count, out.fifoRead ? out.asked : CountMarker);
    }
    Sim_Unit_Silent_Set(unit, 0);
    EXPECT_EQ(Nuvari_Counter_Stop(0, 1), Ok) << "the slot stays open";
}

TEST_F(MisbehavingUnits, ASlowUnitIsWaitedForUpToTheTimeOutAndNoLonger) {
    const uint32_t delays[] = {0, 1000, 999999, 1000000, 1000001, 5000000};
    for (uint32_t delay : delays) {
        for (const CommandCall &command : Command_Calls()) {
            SCOPED_TRACE(std::string(command.name) + " delay " + std::to_string(delay));
            Sim_Reset();
            OpenFilled();
            Sim_Unit_Delay_Set(unit, delay);
            const uint64_t before = Sim_Clock_Now();
            Outputs out;
            const ResultCode result = command.run(0, 1, command.validArgument, out);
            const uint64_t waited = Sim_Clock_Now() - before;
            const uint64_t transfers = TransferCount();
            EXPECT_EQ(result, delay <= TimeoutUs ? Ok : TransferFailed);
            EXPECT_EQ(waited, transfers * std::min<uint64_t>(delay, TimeoutUs));
            if (result != Ok) {
                EXPECT_EQ(transfers, 1u) << "nothing follows a timed-out write";
            }
            EXPECT_EQ(Outputs_Check(out, result), "");
            Nuvari_Device_Close(0);
            ExpectNoViolations();
        }
    }
}

// The fewest reply bytes a command's reply is of use with.
size_t Reply_Minimum(uint8_t op) {
    switch (op) {
    case 0x50: return 1;
    case 0x60: return 2;
    case 0x70: return 4;
    case 0x80: return 4;
    default: return 0; // acknowledgements: no byte is looked at
    }
}

// Bytes of no meaning that still decode: every output must stay in range.
Bytes Noise(size_t length, uint8_t seed) {
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 37);
    }
    return bytes;
}

TEST_F(MisbehavingUnits, RepliesShorterOrLongerThanAskedStayWithinEveryBuffer) {
    struct ReplyCase {
        size_t command; // index in Command_Calls()
        uint8_t op;     // the request whose reply is replaced
        std::vector<size_t> lengths;
    };
    const std::vector<size_t> small = {0, 1, 2, 3, 4, 5, 8, 64};
    const std::vector<size_t> chunk = {0, 1, 3, 4, 5, 8, 1003, 1004, 1005, 1024, 2048};
    const ReplyCase cases[] = {
        {0, 0x20, small}, {1, 0x10, small}, {1, 0x30, small}, {2, 0x40, small},
        {3, 0x50, small}, {4, 0x70, small}, {5, 0x60, small}, {6, 0x60, small},
        {6, 0x80, chunk},
    };
    for (const ReplyCase &c : cases) {
        const CommandCall &command = Command_Calls()[c.command];
        for (size_t length : c.lengths) {
            for (uint8_t seed : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x5A}}) {
                SCOPED_TRACE(std::string(command.name) + " op " + std::to_string(c.op) +
                             " length " + std::to_string(length) + " seed " +
                             std::to_string(seed));
                Sim_Reset();
                OpenFilled();
                Script(unit, c.op, Noise(length, seed));
                Outputs out;
                // A reply whose bytes are used must arrive whole (a FIFO chunk:
                // its header); a long one is cut to what was asked.
                const ResultCode expected =
                    length >= Reply_Minimum(c.op) ? ResultCode{Ok} : ResultCode{TransferFailed};
                EXPECT_EQ(command.run(0, 1, command.validArgument, out), expected);
                EXPECT_EQ(Outputs_Check(out, expected), "");
                Outputs again;
                EXPECT_EQ(command.run(0, 1, command.validArgument, again), Ok);
                Nuvari_Device_Close(0);
                ExpectNoViolations();
            }
        }
    }
}

TEST_F(MisbehavingUnits, AChunkClaimingAnyEntryCountIsBoundedByWhatWasAsked) {
    // 300 asked of 600 held: a first chunk of 250, then one of 50 if the first came back full.
    constexpr int16_t Asked = 300;
    for (int claimed = 0; claimed <= 255; ++claimed) {
        for (bool sendsAll : {false, true}) {
            SCOPED_TRACE("claims " + std::to_string(claimed) + (sendsAll ? ", sends them" : ""));
            Sim_Reset();
            OpenFilled();
            // The reply carries the entries it claims, or only its four header bytes.
            Bytes reply = Noise(sendsAll ? 4 + 4 * static_cast<size_t>(claimed) : 4, 0x33);
            reply[1] = static_cast<uint8_t>(claimed);
            Script(unit, 0x80, reply);
            Outputs out;
            ASSERT_EQ(FifoRead_Run(0, 1, Asked, out), Ok);
            // Only entries that arrived whole are taken, whatever the unit claims.
            EXPECT_EQ(out.count, !sendsAll ? 0 : claimed < 250 ? claimed : Asked);
            EXPECT_EQ(Outputs_Check(out, Ok), "");
            Nuvari_Device_Close(0);
            ExpectNoViolations();
        }
    }
}

} // namespace
