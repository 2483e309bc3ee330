// Every exported function checks its arguments in a fixed order (device ID,
// its other arguments in parameter order, then the slot) and sends nothing
// when a check fails.
#include <climits>
#include <functional>

#include "support/simulated_fixture.h"

namespace {

// One call with its expected result. The call is stored as a function and not made while the table
// is built, so the same row can run again with the slots in another state.
struct CheckCase {
    const char *what;
    std::function<ResultCode()> call;
    ResultCode expected;
};

// Outputs that a refused call must leave alone.
uint8_t statusOut;
// File-level variables, so that the captureless lambdas in the tables can pass their addresses and
// the fixture can inspect them after the call.
int32_t firstOut, secondOut;
// Both input and output for a FIFO read, which is why ExpectRefused does not compare it with a
// fixed marker: FifoRead and two of the rows set it themselves.
int16_t countOut;
// 512 elements match the largest count a FIFO read accepts; 513 is refused as out of range.
int32_t firstValues[512], secondValues[512];

// Puts the asked count into countOut just before the call, so a table row can give it as a plain
// number and does not depend on what an earlier row left there.
ResultCode FifoRead(int16_t id, uint8_t channel, int16_t asked) {
    countOut = asked;
    return Nuvari_Fifo_Read(id, channel, &countOut, firstValues, secondValues);
}

// Cases that hold whether or not the slot is open: the device ID and the
// arguments are checked before the slot.
const CheckCase ArgumentCases[] = {
    {"open id 4", [] { return Nuvari_Device_Open(4); }, IdOutOfRange},
    {"open id -1", [] { return Nuvari_Device_Open(-1); }, IdOutOfRange},
    {"open id min", [] { return Nuvari_Device_Open(SHRT_MIN); }, IdOutOfRange},
    {"cycle id 4 channel 3", [] { return Nuvari_Cycle_Set(4, 3, 0); }, IdOutOfRange},
    {"cycle id -1", [] { return Nuvari_Cycle_Set(-1, 0, 1); }, IdOutOfRange},
    {"cycle channel 3", [] { return Nuvari_Cycle_Set(0, 3, 1); }, ParamOutOfRange},
    {"cycle channel 255", [] { return Nuvari_Cycle_Set(0, 255, 1); }, ParamOutOfRange},
    {"cycle 0", [] { return Nuvari_Cycle_Set(0, 0, 0); }, ParamOutOfRange},
    {"cycle -1", [] { return Nuvari_Cycle_Set(0, 0, -1); }, ParamOutOfRange},
    {"cycle 65537", [] { return Nuvari_Cycle_Set(0, 0, 65537); }, ParamOutOfRange},
    {"cycle int min", [] { return Nuvari_Cycle_Set(0, 0, INT32_MIN); }, ParamOutOfRange},
    {"cycle int max", [] { return Nuvari_Cycle_Set(0, 0, INT32_MAX); }, ParamOutOfRange},
    {"start id 4 channel 3", [] { return Nuvari_Counter_Start(4, 3, 3); }, IdOutOfRange},
    {"start id -1", [] { return Nuvari_Counter_Start(-1, 0, 0); }, IdOutOfRange},
    {"start channel 3 mode 3", [] { return Nuvari_Counter_Start(0, 3, 3); }, ParamOutOfRange},
    {"start mode 3", [] { return Nuvari_Counter_Start(0, 0, 3); }, ParamOutOfRange},
    {"start mode 255", [] { return Nuvari_Counter_Start(0, 0, 255); }, ParamOutOfRange},
    {"stop id 4 channel 3", [] { return Nuvari_Counter_Stop(4, 3); }, IdOutOfRange},
    {"stop id -1", [] { return Nuvari_Counter_Stop(-1, 0); }, IdOutOfRange},
    {"stop channel 3", [] { return Nuvari_Counter_Stop(0, 3); }, ParamOutOfRange},
    {"status id 4 channel 3", [] { return Nuvari_Status_Read(4, 3, &statusOut); }, IdOutOfRange},
    {"status id -1", [] { return Nuvari_Status_Read(-1, 0, &statusOut); }, IdOutOfRange},
    {"status channel 3", [] { return Nuvari_Status_Read(0, 3, &statusOut); }, ParamOutOfRange},
    {"counter id 4 channel 3",
     [] { return Nuvari_Counter_Read(4, 3, &firstOut, &secondOut); }, IdOutOfRange},
    {"counter id -1", [] { return Nuvari_Counter_Read(-1, 0, &firstOut, &secondOut); },
     IdOutOfRange},
    {"counter channel 3", [] { return Nuvari_Counter_Read(0, 3, &firstOut, &secondOut); },
     ParamOutOfRange},
    {"fifo count id 4 channel 3", [] { return Nuvari_Fifo_Cnt(4, 3, &countOut); }, IdOutOfRange},
    {"fifo count id -1", [] { return Nuvari_Fifo_Cnt(-1, 0, &countOut); }, IdOutOfRange},
    {"fifo count channel 3", [] { return Nuvari_Fifo_Cnt(0, 3, &countOut); }, ParamOutOfRange},
    {"fifo read id 4 channel 3", [] { return FifoRead(4, 3, 0); }, IdOutOfRange},
    {"fifo read id -1", [] { return FifoRead(-1, 0, 10); }, IdOutOfRange},
    {"fifo read channel 3", [] { return FifoRead(0, 3, 10); }, ParamOutOfRange},
    {"fifo read count 0", [] { return FifoRead(0, 0, 0); }, ParamOutOfRange},
    {"fifo read count -1", [] { return FifoRead(0, 0, -1); }, ParamOutOfRange},
    {"fifo read count 513", [] { return FifoRead(0, 0, 513); }, ParamOutOfRange},
    {"fifo read count min", [] { return FifoRead(0, 0, SHRT_MIN); }, ParamOutOfRange},
    // A null output is refused like a value out of range, and never read
    // before the device ID has passed.
    {"status null", [] { return Nuvari_Status_Read(0, 0, nullptr); }, ParamOutOfRange},
    {"status id -1 null", [] { return Nuvari_Status_Read(-1, 0, nullptr); }, IdOutOfRange},
    {"counter first null", [] { return Nuvari_Counter_Read(0, 0, nullptr, &secondOut); },
     ParamOutOfRange},
    {"counter second null", [] { return Nuvari_Counter_Read(0, 0, &firstOut, nullptr); },
     ParamOutOfRange},
    {"counter id 4 nulls", [] { return Nuvari_Counter_Read(4, 0, nullptr, nullptr); },
     IdOutOfRange},
    {"fifo count null", [] { return Nuvari_Fifo_Cnt(0, 0, nullptr); }, ParamOutOfRange},
    {"fifo count id -1 null", [] { return Nuvari_Fifo_Cnt(-1, 0, nullptr); }, IdOutOfRange},
    {"fifo read count null",
     [] { return Nuvari_Fifo_Read(0, 0, nullptr, firstValues, secondValues); }, ParamOutOfRange},
    {"fifo read id -1 count null",
     [] { return Nuvari_Fifo_Read(-1, 0, nullptr, firstValues, secondValues); }, IdOutOfRange},
    {"fifo read first values null",
     [] {
         // A count within range, so that the null array is the only reason left for the refusal.
         countOut = 10;
         return Nuvari_Fifo_Read(0, 0, &countOut, nullptr, secondValues);
     },
     ParamOutOfRange},
    {"fifo read second values null",
     [] {
         // Set again here because the rows share countOut and this lambda does not go through
         // FifoRead.
         countOut = 10;
         return Nuvari_Fifo_Read(0, 0, &countOut, firstValues, nullptr);
     },
     ParamOutOfRange},
};

// Valid arguments on a closed slot, with the boundary values that pass.
const CheckCase ClosedSlotCases[] = {
    {"cycle 1", [] { return Nuvari_Cycle_Set(0, 0, 1); }, NotOpen},
    {"cycle 65536 channel 2", [] { return Nuvari_Cycle_Set(3, 2, 65536); }, NotOpen},
    {"start mode 2", [] { return Nuvari_Counter_Start(1, 1, 2); }, NotOpen},
    {"stop", [] { return Nuvari_Counter_Stop(2, 0); }, NotOpen},
    {"status", [] { return Nuvari_Status_Read(3, 2, &statusOut); }, NotOpen},
    {"counter", [] { return Nuvari_Counter_Read(0, 1, &firstOut, &secondOut); }, NotOpen},
    {"fifo count", [] { return Nuvari_Fifo_Cnt(1, 2, &countOut); }, NotOpen},
    {"fifo read 1", [] { return FifoRead(2, 0, 1); }, NotOpen},
    {"fifo read 512", [] { return FifoRead(3, 1, 512); }, NotOpen},
};

// Runs table rows against marked outputs and an empty call log, so that a refusal is judged by its
// result code, by the absence of platform calls and by outputs left as they were.
class ArgumentChecks : public SimTest {
protected:
    // Gives the outputs values that a successful read would not store. Counter and FIFO values are
    // unsigned 16-bit numbers, so -7 cannot come from a unit. countOut is left out because the
    // calls that need it set it.
    static void Mark() {
        statusOut = 0xA5;
        firstOut = secondOut = -7;
        for (int i = 0; i < 512; ++i) {
            firstValues[i] = secondValues[i] = -7;
        }
    }

    // The slots text only goes into the failure message, to tell apart the two runs of the same
    // table.
    static void ExpectRefused(const CheckCase &c, const char *slots) {
        Mark();
        // Cleared right before the call, so the platform calls of an earlier OpenUnit are not
        // counted against this row.
        Sim_Log_Clear();
        EXPECT_EQ(c.call(), c.expected) << c.what << " (" << slots << ")";
        // The log holds platform calls of any kind, so a count of 0 rules out a lookup or an
        // opened file as well as a transfer.
        EXPECT_EQ(Sim_Log_Count(), 0u) << c.what << " touched the platform (" << slots << ")";
        EXPECT_EQ(statusOut, 0xA5) << c.what;
        EXPECT_EQ(firstOut, -7) << c.what;
        EXPECT_EQ(secondOut, -7) << c.what;
        for (int i = 0; i < 512; ++i) {
            // ASSERT and not EXPECT: the first changed element ends this check, where a fully
            // overwritten array would otherwise report up to 1024 failures.
            ASSERT_EQ(firstValues[i], -7) << c.what;
            ASSERT_EQ(secondValues[i], -7) << c.what;
        }
    }
};

// The table runs twice because each state proves something different. With the slots closed, a
// check of the slot made too early would show up as NotOpen; with unit 0 open, a missing argument
// check would let the call through to the platform.
TEST_F(ArgumentChecks, BadArgumentsAreRefusedBeforeTheSlotWhetherOpenOrNot) {
    for (const CheckCase &c : ArgumentCases) {
        ExpectRefused(c, "all closed");
    }
    // Unit 0 is enough, since the rows with a device ID in range all use ID 0.
    OpenUnit(0);
    for (const CheckCase &c : ArgumentCases) {
        ExpectRefused(c, "unit 0 open");
    }
}

// The rows use the outermost accepted values, such as cycles 1 and 65536, mode 2 and counts 1 and
// 512. NotOpen shows that they passed the argument checks, so a limit set one too tight would
// appear here as ParamOutOfRange. Between them the rows cover device IDs 0 to 3.
TEST_F(ArgumentChecks, ValidArgumentsOnAClosedSlotGiveNotOpenAndSendNothing) {
    for (const CheckCase &c : ClosedSlotCases) {
        ExpectRefused(c, "all closed");
    }
}

// Covers what ExpectRefused leaves out: a refused read must not replace the caller's count, not
// even with 0. No unit is opened here, so ParamOutOfRange instead of NotOpen also confirms that
// the count is checked before the slot.
TEST_F(ArgumentChecks, FifoReadCountOutOfRangeLeavesCountAlone) {
    for (int16_t asked : {int16_t{0}, int16_t{-1}, int16_t{513}}) {
        countOut = asked;
        EXPECT_EQ(Nuvari_Fifo_Read(0, 0, &countOut, firstValues, secondValues), ParamOutOfRange);
        EXPECT_EQ(countOut, asked);
    }
    // Now the count is valid and the arrays are the cause of the refusal; the count must still
    // read 10 afterwards.
    countOut = 10;
    EXPECT_EQ(Nuvari_Fifo_Read(0, 0, &countOut, nullptr, nullptr), ParamOutOfRange);
    EXPECT_EQ(countOut, 10);
}

// IDs 0 and 3 are in range but were never opened, while -1, 4 and SHRT_MAX lie outside 0 to 3.
// Both kinds must return without a platform call.
TEST_F(ArgumentChecks, CloseOfAnUnopenedOrOutOfRangeIdDoesNothing) {
    for (int16_t id : {int16_t{-1}, int16_t{0}, int16_t{3}, int16_t{4}, int16_t{SHRT_MAX}}) {
        Nuvari_Device_Close(id);
    }
    EXPECT_EQ(Sim_Log_Count(), 0u);
}

} // namespace
