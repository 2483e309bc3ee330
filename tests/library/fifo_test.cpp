// Reading a channel's FIFO: the count query first, then chunks of at most
// 250 entries, bounded by the count; exactly these elements are written.
#include <optional>

#include "support/simulated_fixture.h"

namespace {

// FIFO values are unsigned, so a negative number marks an element that was not written.
constexpr int32_t Marker = -7;

// Entry i of the simulated FIFO carries (i, 65535 - i): every value unsigned.
uint16_t FirstOf(size_t i) { return static_cast<uint16_t>(i); }
// Runs opposite to FirstOf, so swapped arrays or a shifted index give a wrong value. Entry 0 is
// (0, 65535), which also shows a value wrongly read as signed.
uint16_t SecondOf(size_t i) { return static_cast<uint16_t>(65535 - i); }

// Builds a chunk reply: four header bytes, the second being the claimed entry count, then four
// bytes per entry with the high byte of each value first. The claim and the entries sent are
// separate so that they can disagree: Chunk(10, 3, 0) claims 10 entries but is 16 bytes long and
// carries 3.
Bytes Chunk(uint8_t entryCount, size_t entriesSent, size_t firstEntry) {
    Bytes reply = {0x80, entryCount, 0, 0};
    for (size_t i = firstEntry; i < firstEntry + entriesSent; ++i) {
        reply.push_back(static_cast<uint8_t>(FirstOf(i) >> 8));
        reply.push_back(static_cast<uint8_t>(FirstOf(i)));
        reply.push_back(static_cast<uint8_t>(SecondOf(i) >> 8));
        reply.push_back(static_cast<uint8_t>(SecondOf(i)));
    }
    return reply;
}

// One read with the unit's behaviour and all that must follow from it: the result, the requests
// sent, the count handed back and the elements written.
struct FifoCase {
    const char *what;
    int16_t asked;
    size_t available;              // entries in the unit's FIFO
    std::optional<Bytes> script;   // replaces the unit's first chunk reply
    std::optional<SimCall> failing; // with failingNth: a transfer that fails
    // Counted over the whole read, with the count query as 1, so the first chunk is 2 and the
    // second chunk is 3.
    uint32_t failingNth;
    ResultCode result;
    // Includes a chunk that fails. A chunk that brings fewer entries than asked ends the read, so
    // 249 entries in reply to a request for 250 leave just {250} here although 300 were wanted.
    std::vector<uint8_t> chunks;    // entries asked for by each chunk request
    // Can differ from written: when the count query fails, the caller's count stays as asked, for
    // example 300, with nothing written. Once chunks are being read, it is the number of entries
    // stored.
    int16_t countAfter;
    size_t written;                 // elements 0..written-1 hold entries 0..written-1
};

const FifoCase Cases[] = {
    {"empty FIFO", 10, 0, {}, {}, 0, Ok, {}, 0, 0},
    {"fewer available than asked", 10, 5, {}, {}, 0, Ok, {5}, 5, 5},
    {"more available than asked", 5, 10, {}, {}, 0, Ok, {5}, 5, 5},
    {"one full chunk", 250, 300, {}, {}, 0, Ok, {250}, 250, 250},
    {"one more than a chunk", 251, 300, {}, {}, 0, Ok, {250, 1}, 251, 251},
    {"two chunks", 300, 300, {}, {}, 0, Ok, {250, 50}, 300, 300},
    {"two full chunks", 500, 500, {}, {}, 0, Ok, {250, 250}, 500, 500},
    {"everything", 512, 512, {}, {}, 0, Ok, {250, 250, 12}, 512, 512},
    {"raw count 1023", 512, 1023, {}, {}, 0, Ok, {250, 250, 12}, 512, 512},
    {"first chunk short", 300, 300, Chunk(249, 249, 0), {}, 0, Ok, {250}, 249, 249},
    {"first chunk empty", 300, 300, Chunk(0, 0, 0), {}, 0, Ok, {250}, 0, 0},
    {"chunk claims more than asked", 5, 5, Chunk(200, 60, 0), {}, 0, Ok, {5}, 5, 5},
    // Only whole entries that arrived are the unit's, whatever it claims.
    {"chunk claims more than arrived", 10, 10, Chunk(10, 3, 0), {}, 0, Ok, {10}, 3, 3},
    {"chunk ends inside an entry", 10, 10,
     [] { Bytes b = Chunk(10, 3, 0); b.resize(b.size() + 3, 0xEE); return b; }(), {}, 0, Ok,
     {10}, 3, 3},
    {"chunk of the header alone", 10, 10, Chunk(10, 0, 0), {}, 0, Ok, {10}, 0, 0},
    {"chunk shorter than its header", 10, 10, Bytes{0x80, 10, 0}, {}, 0, TransferFailed, {10}, 0,
     0},
    {"chunk of no byte", 10, 10, Bytes{}, {}, 0, TransferFailed, {10}, 0, 0},
    // A failed read reports the entries it stored, not the entries it aimed for.
    {"second chunk fails", 300, 300, {}, SimCall_WinUsb_ReadPipe, 3, TransferFailed, {250, 50},
     250, 250},
    {"second chunk write fails", 300, 300, {}, SimCall_WinUsb_WritePipe, 3, TransferFailed,
     {250, 50}, 250, 250},
    {"first chunk fails after the bound", 300, 200, {}, SimCall_WinUsb_ReadPipe, 2,
     TransferFailed, {200}, 0, 0},
    {"count query read fails", 300, 300, {}, SimCall_WinUsb_ReadPipe, 1, TransferFailed, {}, 300,
     0},
    {"count query write fails", 10, 300, {}, SimCall_WinUsb_WritePipe, 1, TransferFailed, {}, 10,
     0},
};

class Fifo : public SimTest {};

TEST_F(Fifo, ReadsInChunksAndWritesExactlyTheEntriesDelivered) {
    for (const FifoCase &c : Cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        const int32_t unit = OpenUnit(0);
        for (size_t i = 0; i < c.available; ++i) {
            ASSERT_TRUE(Sim_Fifo_Push(unit, 2, FirstOf(i), SecondOf(i)));
        }
        if (c.script) {
            // Replaces the reply to the first chunk request; later chunks are answered from the
            // unit's FIFO again.
            Script(unit, 0x80, *c.script);
        }
        if (c.failing) {
            // Set after OpenUnit, because opening makes transfers of its own that would otherwise
            // use up failingNth.
            Sim_Fault_Fail(*c.failing, c.failingNth, ERROR_GEN_FAILURE);
        }
        // Exactly as large as asked, so a write past them is caught.
        std::vector<int32_t> first(c.asked, Marker), second(c.asked, Marker);
        int16_t count = c.asked;
        EXPECT_EQ(Nuvari_Fifo_Read(0, 2, &count, first.data(), second.data()), c.result);
        EXPECT_EQ(count, c.countAfter);

        // The count query for channel 2 comes first. Requests carry the channel plus one, hence
        // 0x03.
        std::vector<Bytes> expected = {{0x60, 0x03}};
        std::vector<uint32_t> lengths = {2};
        for (uint8_t n : c.chunks) {
            expected.push_back({0x80, 0x03, n});
            // The read asks for the four header bytes and four per entry: 1004 bytes for 250
            // entries, 204 for 50 and 52 for 12.
            lengths.push_back(4u + 4u * n);
        }
        EXPECT_EQ(Requests(), expected);
        auto asked = ReadLengths();
        if (c.failing == SimCall_WinUsb_WritePipe) {
            // The request of a failed write is still in the log, so expected keeps it and only the
            // read length goes. If the count query itself fails to be written, no length is left.
            lengths.pop_back(); // the failed write is not followed by its read
        }
        EXPECT_EQ(asked, lengths);
        for (size_t i = 0; i < static_cast<size_t>(c.asked); ++i) {
            // Elements past the delivered entries must keep the marker, also after a failure
            // partway through.
            if (i < c.written) {
                ASSERT_EQ(first[i], FirstOf(i)) << "element " << i;
                ASSERT_EQ(second[i], SecondOf(i)) << "element " << i;
            } else {
                ASSERT_EQ(first[i], Marker) << "element " << i << " was written";
                ASSERT_EQ(second[i], Marker) << "element " << i << " was written";
            }
        }
        Sim_Log_Clear();
        int16_t available = -1;
        EXPECT_EQ(Nuvari_Fifo_Cnt(0, 2, &available), Ok) << "slot still open";
        Nuvari_Device_Close(0);
    }
}

// An inflated claim is cut to the chunk's size and not treated as an error or as a short chunk,
// either of which would end the read at 250 entries.
TEST_F(Fifo, AChunkClaimingMoreThanAskedIsTakenAsFullAndTheReadGoesOn) {
    const int32_t unit = OpenUnit(0);
    for (size_t i = 0; i < 300; ++i) {
        Sim_Fifo_Push(unit, 0, FirstOf(i), SecondOf(i));
    }
    // The unit answers the first chunk of 250 claiming 255 entries; only 250 fit the reply.
    Script(unit, 0x80, Chunk(255, 255, 1000));
    std::vector<int32_t> first(300, Marker), second(300, Marker);
    int16_t count = 300;
    ASSERT_EQ(Nuvari_Fifo_Read(0, 0, &count, first.data(), second.data()), Ok);
    EXPECT_EQ(count, 300);
    // The scripted entries start at 1000, so element 249 must be entry 1249. The unit's own
    // entries run from 0 to 299 and cannot be mistaken for them.
    EXPECT_EQ(first[249], FirstOf(1249));
    EXPECT_EQ(first[250], FirstOf(0)) << "the second chunk comes from the unit's FIFO";
    EXPECT_EQ(second[299], SecondOf(49));
    EXPECT_EQ(ReadLengths(), (std::vector<uint32_t>{2, 1004, 204}));
}

// Tries every value the claim byte can have. The reply carries 20 entries while the arrays hold
// 10, so trusting either the claim or the data sent would write past the end.
TEST_F(Fifo, EntryCountClaimsOfEveryValueStayWithinTheArrays) {
    const int32_t unit = OpenUnit(0);
    // An int, because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int claimed = 0; claimed <= 255; ++claimed) {
        // Keeps the count query above the 10 entries asked for, so the bound under test is the
        // claim and not the FIFO's fill level.
        for (int i = 0; i < 20; ++i) {
            Sim_Fifo_Push(unit, 1, 1, 2);
        }
        Script(unit, 0x80, Chunk(static_cast<uint8_t>(claimed), 20, 0));
        std::vector<int32_t> first(10, Marker), second(10, Marker);
        int16_t count = 10;
        ASSERT_EQ(Nuvari_Fifo_Read(0, 1, &count, first.data(), second.data()), Ok) << claimed;
        // A claim of 3 gives 3 entries, and a claim of 200 gives 10.
        EXPECT_EQ(count, std::min(claimed, 10)) << claimed;
        // The scripted reply takes nothing out of the unit's FIFO, so without this the 20 entries
        // pushed in each round would pile up.
        Sim_Fifo_Clear(unit, 1);
    }
}

TEST_F(Fifo, CountQueryFailureLeavesCountAlone) {
    OpenUnit(0);
    Sim_Fault_Fail(SimCall_WinUsb_ReadPipe, 1, ERROR_GEN_FAILURE);
    // A value that neither an empty FIFO nor a cleared output would give, so any write to count
    // shows.
    int16_t count = 1234;
    EXPECT_EQ(Nuvari_Fifo_Cnt(0, 0, &count), TransferFailed);
    EXPECT_EQ(count, 1234);
}

} // namespace
