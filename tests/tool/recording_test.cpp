// The recording engine on a private bus, where the test decides what each
// FIFO holds and how a unit fails: losses are counted and named, and a
// failing unit keeps what it delivered while the others go on.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>

#include "recording.h"
#include "simulated_fixture.h"
#include "terminal.h"
#include "tool_process.h"

namespace {

constexpr uint8_t OpFifoRead = 0x80;

class RecordingTest : public SimTest {
protected:
    // Records `channels` (already open) into one CSV file for `seconds`.
    std::string Run(Recording &rec, double seconds) {
        const std::string path = Scratch_Dir("engine") + "/r.csv";
        EntryWriter writer;
        writer.file = std::fopen(path.c_str(), "wb");
        writer.where = path;
        for (size_t i = 0; i < rec.channels.size(); ++i) {
            rec.writers.push_back(&writer);
        }
        rec.seconds = seconds;
        rec.began = 0;
        size_t failed = 0;
        EXPECT_EQ(Recording_Channels_Start(rec, &failed), Ok);
        writer.channels = rec.channels;
        EXPECT_TRUE(Entry_Writer_Start(writer, "nuvari test"));
        Fill();
        rec.began = Terminal_Seconds_Now();
        const RecordingEnd end = Recording_Run(rec);
        EXPECT_TRUE(Entry_Writer_End(writer, end, rec.tallies));
        std::fclose(writer.file);
        return File_Read(path);
    }

    // What the FIFOs hold once the channels have started (a start empties them).
    std::function<void()> Fill = [] {};
};

// Samples first..last of mode 1 (pulses 7 each) pushed into a FIFO.
void Samples_Push(int32_t unit, uint8_t channel, uint16_t first, uint16_t last) {
    for (uint32_t s = first; s <= last; ++s) {
        ASSERT_TRUE(Sim_Fifo_Push(unit, channel, 7, static_cast<uint16_t>(s)));
    }
}

TEST_F(RecordingTest, AFullFifoAndMissingSamplesAreCountedAndSaid) {
    const int32_t unit = OpenUnit(0);
    Recording rec;
    rec.channels = {{0, 0, 1, 1, 0}, {0, 2, 1, 1, 0}};
    Fill = [unit] {
        Samples_Push(unit, 0, 1, 300);   // then 99 samples lost,
        Samples_Push(unit, 0, 400, 699); // 600 in all: a read finds the FIFO at 512
        Samples_Push(unit, 2, 1, 40);    // whole
    };
    const std::string file = Run(rec, 0.2);
    EXPECT_EQ(rec.tallies[0].entries, 600u);
    EXPECT_EQ(rec.tallies[0].fullReads, 1u);
    EXPECT_EQ(rec.tallies[0].missing, 99u);
    EXPECT_TRUE(Tally_Lost_May(rec.tallies[0]));
    EXPECT_EQ(rec.tallies[1].entries, 40u);
    EXPECT_FALSE(Tally_Lost_May(rec.tallies[1]));
    EXPECT_NE(file.find("# summary: unit 0 channel 0: 600 entries, 1 full reads, 99 samples "
                        "missing\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("# summary: unit 0 channel 2: 40 entries, 0 full reads, 0 samples "
                        "missing\n"),
              std::string::npos);
}

TEST_F(RecordingTest, AFailedReadKeepsWhatArrivedAndTheOtherUnitGoesOn) {
    const int32_t failing = OpenUnit(0);
    const int32_t healthy = OpenUnit(1);
    Recording rec;
    rec.channels = {{0, 1, 1, 1, 0}, {1, 1, 1, 1, 0}};
    Fill = [&] {
        Samples_Push(failing, 1, 1, 300);
        Samples_Push(healthy, 1, 1, 300);
        // Unit 0 hands over a first chunk of 250 and then a reply too short
        // to be a chunk: the read fails with 250 entries stored.
        Bytes chunk = {OpFifoRead, 250, 0, 0};
        for (int s = 1; s <= 250; ++s) {
            chunk.insert(chunk.end(), {0, 7, static_cast<uint8_t>(s >> 8),
                                       static_cast<uint8_t>(s & 0xFF)});
        }
        Script(failing, OpFifoRead, chunk);
        Script(failing, OpFifoRead, {OpFifoRead});
    };
    const std::string file = Run(rec, 0.3);
    EXPECT_EQ(rec.tallies[0].failure, TransferFailed);
    EXPECT_STREQ(rec.tallies[0].failedCall, "FIFO read");
    EXPECT_EQ(rec.tallies[0].entries, 250u) << "the entries that arrived are kept";
    EXPECT_EQ(rec.tallies[0].missing, 0u);
    EXPECT_EQ(rec.tallies[1].failure, Ok);
    // Stopping the failed unit first waits for a late reply on the bus clock,
    // so the healthy channel's model may have added samples of its own.
    EXPECT_GE(rec.tallies[1].entries, 300u);
    EXPECT_NE(file.find("unit 0 channel 1: 250 entries, 0 full reads, 0 samples missing, FIFO "
                        "read failed (status 9)"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find(",0,1,249,7,250\n"), std::string::npos) << "the last entry of unit 0";
    SimChannelState state{};
    ASSERT_TRUE(Sim_Channel_Get(failing, 1, &state));
    EXPECT_FALSE(state.running) << "stopped after its failure";
    ASSERT_TRUE(Sim_Channel_Get(healthy, 1, &state));
    EXPECT_FALSE(state.running);
}

TEST_F(RecordingTest, ASlowUnitDoesNotHoldUpTheOthers) {
    const int32_t slow = OpenUnit(0);
    const int32_t quick = OpenUnit(1);
    Recording rec;
    // Mode 0 leaves the FIFOs to the test: no sample of the model joins
    // what is pushed.
    rec.channels = {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}};
    Fill = [&] {
        Samples_Push(slow, 0, 1, 5);
        Samples_Push(quick, 0, 1, 5);
        Sim_Clock_RealTime_Set(1);
        Sim_Unit_Delay_Set(slow, 100000); // a read of unit 0 takes 0.4 s
    };
    const std::string file = Run(rec, 0.3);
    EXPECT_EQ(rec.tallies[0].entries, 5u);
    EXPECT_EQ(rec.tallies[1].entries, 5u);
    double quickRead = -1;
    double slowRead = -1;
    std::istringstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        double time = 0;
        int unit = 0;
        if (line[0] != '#' && std::sscanf(line.c_str(), "%lf,%d,", &time, &unit) == 2) {
            (unit == 0 ? slowRead : quickRead) = time;
        }
    }
    // Unit 0 comes first in the plan: read in turn, unit 1 would wait for it.
    EXPECT_GE(quickRead, 0.0);
    EXPECT_LT(quickRead, slowRead) << "unit 1 was read while unit 0's first read went on";
}

} // namespace
