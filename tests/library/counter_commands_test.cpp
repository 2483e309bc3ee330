// Channel control and reading on an open unit: what reaches the unit, and
// what a failing transfer leaves behind.
#include <functional>

#include "support/simulated_fixture.h"

namespace {

// Targets of the reads in Operations, kept at file level so that the captureless lambdas there can
// reach them.
uint8_t statusOut;
int32_t firstOut, secondOut;
int16_t countOut;

// Must run before each call that is meant to fail, since the successful calls in between store
// real values here.
void Mark() {
    statusOut = 0xA5;
    firstOut = secondOut = -7;
    countOut = -7;
}

// Compares with exactly the values Mark stores, so the two must be changed together.
bool OutputsUntouched() { return statusOut == 0xA5 && firstOut == -7 && secondOut == -7 && countOut == -7; }

// exchanges is the number of write and read pairs the call makes on success; the failure test uses
// it to fail each of them in turn. If it is too low, later exchanges go untested; if too high, the
// fault is not reached and the call returns Ok.
struct Operation {
    const char *what;
    std::function<ResultCode()> call;
    size_t exchanges;
};

// These rows use channel 1 of unit 0, so that unit must be open first. Starting a counter is the
// one operation here that takes two exchanges.
const Operation Operations[] = {
    {"cycle set", [] { return Nuvari_Cycle_Set(0, 1, 100); }, 1},
    {"counter start", [] { return Nuvari_Counter_Start(0, 1, 2); }, 2},
    {"counter stop", [] { return Nuvari_Counter_Stop(0, 1); }, 1},
    {"status read", [] { return Nuvari_Status_Read(0, 1, &statusOut); }, 1},
    {"counter read", [] { return Nuvari_Counter_Read(0, 1, &firstOut, &secondOut); }, 1},
    {"fifo count", [] { return Nuvari_Fifo_Cnt(0, 1, &countOut); }, 1},
};

class CounterCommands : public SimTest {};

TEST_F(CounterCommands, AFailingTransferEndsTheCallAndTheNextCallSendsAsUsual) {
    OpenUnit(0);
    for (const Operation &op : Operations) {
        Sim_Log_Clear();
        ASSERT_EQ(op.call(), Ok) << op.what;
        // The requests of an undisturbed call, kept as the pattern that the call after each
        // failure has to repeat.
        const std::vector<Bytes> usual = Requests();
        for (size_t exchange = 1; exchange <= op.exchanges; ++exchange) {
            for (SimCall failing : {SimCall_WinUsb_WritePipe, SimCall_WinUsb_ReadPipe}) {
                SCOPED_TRACE(std::string(op.what) + ", exchange " + std::to_string(exchange) +
                             ", " + Sim_Call_Name(failing));
                Sim_Log_Clear();
                // The fault is set by its position among calls of the same kind: for the second
                // exchange of a start, the second write or the second read fails.
                Sim_Fault_Fail(failing, static_cast<uint32_t>(exchange), ERROR_GEN_FAILURE);
                Mark();
                EXPECT_EQ(op.call(), TransferFailed);
                EXPECT_TRUE(OutputsUntouched());
                EXPECT_EQ(CallCount(SimCall_WinUsb_WritePipe), exchange) << "no later exchange";
                // A failed write is not followed by its read. When exchange 2 of a start fails in
                // the write, there are 2 writes and 1 read; when it fails in the read, there are 2
                // of each.
                EXPECT_EQ(CallCount(SimCall_WinUsb_ReadPipe),
                          failing == SimCall_WinUsb_ReadPipe ? exchange : exchange - 1);
                Sim_Log_Clear();
                EXPECT_EQ(op.call(), Ok) << "slot still open";
                EXPECT_EQ(Requests(), usual);
            }
        }
    }
}

TEST_F(CounterCommands, AFailedStartLeavesTheNewModeInTheUnit) {
    const int32_t unit = OpenUnit(0);
    // Failing the second read means that both requests of the start have already been written, so
    // the unit has acted on the mode although the caller is told of a failure.
    Sim_Fault_Fail(SimCall_WinUsb_ReadPipe, 2, ERROR_GEN_FAILURE);
    EXPECT_EQ(Nuvari_Counter_Start(0, 2, 2), TransferFailed);
    SimChannelState state;
    ASSERT_TRUE(Sim_Channel_Get(unit, 2, &state));
    EXPECT_EQ(state.mode, 2);
    EXPECT_EQ(Requests().size(), 2u) << "no request restores the old mode";
}

TEST_F(CounterCommands, TheUnitSeesWhatWasSetAndTheReadsReturnWhatItHas) {
    const int32_t unit = OpenUnit(1);
    for (uint8_t channel = 0; channel < 3; ++channel) {
        SCOPED_TRACE(static_cast<int>(channel));
        // Gives 1001, 2001 and 3001, so a cycle sent to the wrong channel would be noticed. The
        // channel number doubles as the mode below, which covers modes 0 to 2.
        const int32_t cycle = 1000 * (channel + 1) + 1;
        ASSERT_EQ(Nuvari_Cycle_Set(1, channel, cycle), Ok);
        ASSERT_EQ(Nuvari_Counter_Start(1, channel, channel), Ok);
        SimChannelState state;
        ASSERT_TRUE(Sim_Channel_Get(unit, channel, &state));
        EXPECT_EQ(state.cycle, static_cast<uint32_t>(cycle));
        EXPECT_EQ(state.mode, channel);
        EXPECT_TRUE(state.running);
        ASSERT_EQ(Nuvari_Status_Read(1, channel, &statusOut), Ok);
        EXPECT_EQ(statusOut, 1);
        // 60000 does not fit a signed 16-bit number: read as signed it would come back as -5536,
        // so this checks that values are widened as unsigned.
        Sim_Channel_Values_Set(unit, channel, static_cast<uint16_t>(60000 + channel), 7);
        ASSERT_EQ(Nuvari_Counter_Read(1, channel, &firstOut, &secondOut), Ok);
        EXPECT_EQ(firstOut, 60000 + channel);
        EXPECT_EQ(secondOut, 7);
        ASSERT_EQ(Nuvari_Counter_Stop(1, channel), Ok);
        ASSERT_EQ(Nuvari_Status_Read(1, channel, &statusOut), Ok);
        EXPECT_EQ(statusOut, 0);
    }
}

TEST_F(CounterCommands, StopOfANeverStartedChannelIsStillSent) {
    OpenUnit(0);
    EXPECT_EQ(Nuvari_Counter_Stop(0, 0), Ok);
    // The second byte is the channel number plus one, here 0x01 for channel 0. The parentheses
    // around Bytes keep the macro from splitting its argument at the comma.
    EXPECT_EQ(Requests(), std::vector<Bytes>{(Bytes{0x40, 0x01})});
}

// The unit opened last is read first, then the other one, so a library that held on to the latest
// unit would return 21 for slot 2 as well.
TEST_F(CounterCommands, UnitsInDifferentSlotsAreKeptApart) {
    const int32_t unitA = OpenUnit(2);
    const int32_t unitB = OpenUnit(3);
    Sim_Channel_Values_Set(unitA, 0, 11, 12);
    Sim_Channel_Values_Set(unitB, 0, 21, 22);
    ASSERT_EQ(Nuvari_Counter_Read(3, 0, &firstOut, &secondOut), Ok);
    EXPECT_EQ(firstOut, 21);
    ASSERT_EQ(Nuvari_Counter_Read(2, 0, &firstOut, &secondOut), Ok);
    EXPECT_EQ(firstOut, 11);
}

} // namespace
