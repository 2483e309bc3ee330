// What each command puts on the wire and how each reply is decoded, seen
// through the public functions against a simulated unit.
#include <algorithm>
#include <functional>
#include <string>

#include "support/simulated_fixture.h"

namespace {

// Runs library commands against an opened simulated unit and checks both directions: the request
// bytes and read lengths found in the call log, and the values and result codes that scripted
// replies lead to. Several tests walk a table of cases whose call is a std::function without
// parameters, so results land in variables shared at namespace scope. The unit has to be open
// before a command runs, and a scripted reply has to be in place before the call that reads it.
// The last tests make the write itself go wrong and check that no read follows.
struct WireCase {
    const char *what;
    std::function<ResultCode()> call;
    std::vector<Bytes> requests;
    // One length per request, in the same order; a start makes two exchanges and so lists two.
    std::vector<uint32_t> readLengths;
};

// Written by the lambdas in the case tables, which capture nothing. Values survive from one case
// to the next, so a check that an output was stored, or was left alone, needs it preset before the
// call.
uint8_t statusOut;
int32_t firstOut, secondOut;
int16_t countOut;
int32_t firstValues[512], secondValues[512];

class Wire : public SimTest {};

TEST_F(Wire, EachCommandSendsItsRequestBytesAndAsksForItsReplyLength) {
    // Channels go out as channel + 1 and cycles as cycle - 1, high byte first. Cycle 257 becomes
    // 0x0100 and is sent as 01 00; 65536 becomes 0xFFFF, which is how the largest cycle fits into
    // two bytes. The mode is sent unchanged.
    const WireCase cases[] = {
        {"cycle 1 channel 0", [] { return Nuvari_Cycle_Set(0, 0, 1); },
         {{0x20, 0x01, 0x00, 0x00}}, {1}},
        {"cycle 2 channel 1", [] { return Nuvari_Cycle_Set(0, 1, 2); },
         {{0x20, 0x02, 0x00, 0x01}}, {1}},
        {"cycle 256 channel 2", [] { return Nuvari_Cycle_Set(0, 2, 256); },
         {{0x20, 0x03, 0x00, 0xFF}}, {1}},
        {"cycle 257", [] { return Nuvari_Cycle_Set(0, 0, 257); }, {{0x20, 0x01, 0x01, 0x00}}, {1}},
        {"cycle 65536", [] { return Nuvari_Cycle_Set(0, 2, 65536); },
         {{0x20, 0x03, 0xFF, 0xFF}}, {1}},
        {"start mode 0 channel 0", [] { return Nuvari_Counter_Start(0, 0, 0); },
         {{0x10, 0x01, 0x00}, {0x30, 0x01}}, {1, 1}},
        {"start mode 2 channel 1", [] { return Nuvari_Counter_Start(0, 1, 2); },
         {{0x10, 0x02, 0x02}, {0x30, 0x02}}, {1, 1}},
        {"start mode 1 channel 2", [] { return Nuvari_Counter_Start(0, 2, 1); },
         {{0x10, 0x03, 0x01}, {0x30, 0x03}}, {1, 1}},
        {"stop channel 0", [] { return Nuvari_Counter_Stop(0, 0); }, {{0x40, 0x01}}, {1}},
        {"stop channel 2", [] { return Nuvari_Counter_Stop(0, 2); }, {{0x40, 0x03}}, {1}},
        {"status channel 1", [] { return Nuvari_Status_Read(0, 1, &statusOut); }, {{0x50, 0x02}},
         {1}},
        {"counter channel 1", [] { return Nuvari_Counter_Read(0, 1, &firstOut, &secondOut); },
         {{0x70, 0x02}}, {4}},
        {"fifo count channel 2", [] { return Nuvari_Fifo_Cnt(0, 2, &countOut); }, {{0x60, 0x03}},
         {2}},
    };
    OpenUnit(0);
    for (const WireCase &c : cases) {
        // Drops the previous case's traffic, because the requests are compared as a whole list.
        Sim_Log_Clear();
        EXPECT_EQ(c.call(), Ok) << c.what;
        EXPECT_EQ(Requests(), c.requests) << c.what;
        EXPECT_EQ(ReadLengths(), c.readLengths) << c.what;
    }
}

TEST_F(Wire, EveryTransferUsesTheTwoPipesAndNoOverlapped) {
    OpenUnit(0);
    Nuvari_Counter_Start(0, 0, 1);
    // The wanted count goes in through the pointer, so it has to be set before the read.
    countOut = 5;
    Nuvari_Fifo_Read(0, 0, &countOut, firstValues, secondValues);
    for (const SimCallRecord &r : Log()) {
        if (r.call == SimCall_WinUsb_WritePipe) {
            EXPECT_EQ(r.pipe, 0x02);
        }
        if (r.call == SimCall_WinUsb_ReadPipe) {
            EXPECT_EQ(r.pipe, NUVARI_UNIT_IN_PIPE);
        }
        // Holds for each logged call, not just for the two kinds of transfer above.
        EXPECT_TRUE(r.nullsOk) << Sim_Call_Name(r.call);
    }
}

struct DecodeCase {
    const char *what;
    Bytes reply;
    // FIFO count cases also give one value; the second element is then zero and is not compared.
    int32_t expected[2]; // status uses only the first
};

TEST_F(Wire, StatusIsBitThreeOnly) {
    // 0x08 gives 1, not 8, so the masked bit is reduced to 0 or 1. 0xF7 has all the other bits set
    // and still gives 0.
    const DecodeCase cases[] = {
        {"0x08", {0x08}, {1}}, {"0xFF", {0xFF}, {1}}, {"0x00", {0x00}, {0}}, {"0xF7", {0xF7}, {0}},
    };
    const int32_t unit = OpenUnit(0);
    for (const DecodeCase &c : cases) {
        Script(unit, 0x50, c.reply);
        // Neither 0 nor 1, so a call that returned Ok without storing a status would fail the
        // comparison.
        statusOut = 0xA5;
        ASSERT_EQ(Nuvari_Status_Read(0, 0, &statusOut), Ok) << c.what;
        EXPECT_EQ(statusOut, c.expected[0]) << c.what;
    }
}

TEST_F(Wire, CounterValuesAreUnsignedHighByteFirst) {
    // 01 02 is 1 * 256 + 2 = 258. 80 00 must come out as 32768 and not -32768, which is why the
    // outputs are wider than the 16 bits on the wire.
    const DecodeCase cases[] = {
        {"258 and 255", {0x01, 0x02, 0x00, 0xFF}, {258, 255}},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, {65535, 65535}},
        {"zero", {0x00, 0x00, 0x00, 0x00}, {0, 0}},
        {"sign bits", {0x80, 0x00, 0x7F, 0xFF}, {32768, 32767}},
    };
    const int32_t unit = OpenUnit(0);
    for (const DecodeCase &c : cases) {
        Script(unit, 0x70, c.reply);
        ASSERT_EQ(Nuvari_Counter_Read(0, 2, &firstOut, &secondOut), Ok) << c.what;
        EXPECT_EQ(firstOut, c.expected[0]) << c.what;
        EXPECT_EQ(secondOut, c.expected[1]) << c.what;
    }
}

TEST_F(Wire, FifoCountHasTenBitsAndIsLimitedTo512) {
    // The mask comes before the limit: 0xFC05 & 0x3FF is 5, whereas limiting the raw value first
    // would give 512. 0x03FF is 1023 after the mask and is then cut to 512.
    const DecodeCase cases[] = {
        {"511", {0x01, 0xFF}, {511}},   {"512", {0x02, 0x00}, {512}},
        {"raw 513", {0x02, 0x01}, {512}}, {"raw 1023", {0x03, 0xFF}, {512}},
        {"upper bits ignored", {0xFC, 0x05}, {5}}, {"zero", {0x00, 0x00}, {0}},
    };
    const int32_t unit = OpenUnit(0);
    for (const DecodeCase &c : cases) {
        Script(unit, 0x60, c.reply);
        ASSERT_EQ(Nuvari_Fifo_Cnt(0, 1, &countOut), Ok) << c.what;
        EXPECT_EQ(countOut, c.expected[0]) << c.what;
    }
}

TEST_F(Wire, AcknowledgementBytesHaveNoEffect) {
    const int32_t unit = OpenUnit(0);
    for (uint8_t ack : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xFF}}) {
        Script(unit, 0x20, {ack});
        Script(unit, 0x10, {ack});
        // A start sends 0x10 and then 0x30, so both need a scripted acknowledgement.
        Script(unit, 0x30, {ack});
        Script(unit, 0x40, {ack});
        EXPECT_EQ(Nuvari_Cycle_Set(0, 0, 9), Ok);
        EXPECT_EQ(Nuvari_Counter_Start(0, 0, 1), Ok);
        EXPECT_EQ(Nuvari_Counter_Stop(0, 0), Ok);
    }
}

// A reply whose bytes are used must arrive whole: anything shorter is a
// failed transfer and the outputs keep what they held. Acknowledgements count
// at any length, as their bytes are never looked at.
TEST_F(Wire, ShortRepliesFailWhereTheirBytesAreUsed) {
    struct ShortCase {
        const char *what;
        uint8_t op;
        size_t fullLength; // 0: no byte is used
        std::function<ResultCode()> call;
    };
    const ShortCase cases[] = {
        {"status", 0x50, 1, [] { return Nuvari_Status_Read(0, 0, &statusOut); }},
        {"fifo count", 0x60, 2, [] { return Nuvari_Fifo_Cnt(0, 2, &countOut); }},
        {"counter", 0x70, 4, [] { return Nuvari_Counter_Read(0, 0, &firstOut, &secondOut); }},
        {"cycle", 0x20, 0, [] { return Nuvari_Cycle_Set(0, 0, 5); }},
        {"stop", 0x40, 0, [] { return Nuvari_Counter_Stop(0, 0); }},
    };
    const int32_t unit = OpenUnit(0);
    for (const ShortCase &c : cases) {
        // Tries each length from nothing up to the full reply, 0 to 4 bytes for the counter. The
        // lower bound of 1 gives commands with fullLength 0 a one-byte pass besides the empty one.
        for (size_t length = 0; length <= std::max<size_t>(c.fullLength, 1); ++length) {
            SCOPED_TRACE(std::string(c.what) + ", bytes " + std::to_string(length));
            // Parentheses matter here: braces would build a list of two bytes instead of `length`
            // copies of 0xFF.
            Script(unit, c.op, Bytes(length, 0xFF));
            statusOut = 0x5A;
            // Decoded values are unsigned, so -7 cannot come from a reply, not even a partly
            // decoded one.
            firstOut = secondOut = -7;
            countOut = -7;
            const bool whole = length >= c.fullLength;
            EXPECT_EQ(c.call(), whole ? Ok : TransferFailed);
            // Looks at all four outputs, including those the failing call was not given.
            if (!whole) {
                EXPECT_EQ(statusOut, 0x5A);
                EXPECT_EQ(firstOut, -7);
                EXPECT_EQ(secondOut, -7);
                EXPECT_EQ(countOut, -7);
            }
        }
    }
}

// A write the platform reports as shorter than the request did not reach the
// unit whole: the exchange fails before its read.
TEST_F(Wire, AWriteThatSentLessThanTheRequestFailsTheExchange) {
    OpenUnit(0);
    Sim_Fault_Succeed(SimCall_WinUsb_WritePipe, 1); // reports success, 0 bytes sent
    EXPECT_EQ(Nuvari_Counter_Stop(0, 1), TransferFailed);
    // Counted before the next stop, which does read and would raise the number.
    EXPECT_EQ(CallCount(SimCall_WinUsb_ReadPipe), 0u);
    EXPECT_EQ(Nuvari_Counter_Stop(0, 1), Ok) << "the next exchange begins afresh";
}

TEST_F(Wire, AFailedWriteIsNotFollowedByARead) {
    OpenUnit(0);
    Sim_Fault_Fail(SimCall_WinUsb_WritePipe, 1, ERROR_GEN_FAILURE);
    EXPECT_EQ(Nuvari_Counter_Stop(0, 1), TransferFailed);
    // Exactly one write: the failed request is not sent a second time within the call.
    EXPECT_EQ(CallCount(SimCall_WinUsb_WritePipe), 1u);
    EXPECT_EQ(CallCount(SimCall_WinUsb_ReadPipe), 0u);
}

} // namespace
