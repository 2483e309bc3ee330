// Every platform call the nine functions make fails in turn, once, while an
// acquisition runs (or as it starts, or as it stops): whatever the
// acquisition makes of it, nothing is reported that the units did not
// send, every loss is said, and no channel is left running unsaid.
#include <map>
#include <string>

#include "acquire_fixture.h"

namespace {

enum class Armed { AtStart, BeforeStop };

struct FaultCase {
    SimCall call;
    uint32_t nth;
    Armed armed;
    friend void PrintTo(const FaultCase &c, std::ostream *os) {
        *os << Sim_Call_Name(c.call) << " #" << c.nth
            << (c.armed == Armed::AtStart ? " from the start" : " before the stop");
    }
};

std::vector<FaultCase> Cases() {
    const std::vector<std::pair<SimCall, uint32_t>> startCalls = {
        {SimCall_WinUsb_WritePipe, 30}, {SimCall_WinUsb_ReadPipe, 30},
        {SimCall_SetupDiGetClassDevsW, 3}, {SimCall_SetupDiEnumDeviceInterfaces, 4},
        {SimCall_CreateFileW, 4},      {SimCall_WinUsb_Initialize, 3},
        {SimCall_WinUsb_SetPipePolicy, 3}, {SimCall_WinUsb_Free, 2},
        {SimCall_CloseHandle, 2}};
    const std::vector<std::pair<SimCall, uint32_t>> stopCalls = {
        {SimCall_WinUsb_WritePipe, 8}, {SimCall_WinUsb_ReadPipe, 8},
        {SimCall_WinUsb_Free, 2}, {SimCall_CloseHandle, 2}};
    std::vector<FaultCase> cases;
    for (const auto &[call, most] : startCalls) {
        for (uint32_t nth = 1; nth <= most; ++nth) {
            cases.push_back({call, nth, Armed::AtStart});
        }
    }
    for (const auto &[call, most] : stopCalls) {
        for (uint32_t nth = 1; nth <= most; ++nth) {
            cases.push_back({call, nth, Armed::BeforeStop});
        }
    }
    return cases;
}

constexpr uint16_t Pushed = 300;

class FaultSweep : public AcquisitionTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultSweep, NothingInventedAndNoChannelLeftRunningUnsaid) {
    const FaultCase &c = GetParam();
    if (!Observed(c.call)) {
        GTEST_SKIP() << "the system's own call here";
    }
    const int32_t units[2] = {AddUnit(0), AddUnit(1)};
    ASSERT_EQ(Nuvari_Acquisition_Retry_Set(acq, 2, 300), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Poll_Set(acq, 2), Ok);
    // (unit, channel, mode). The units make nothing of their own while the
    // test runs, even as the library's waits for late replies move the clock:
    // the longest cycle, and no pulses on the free-counting channel.
    const std::vector<std::tuple<int16_t, uint8_t, uint8_t>> channels = {
        {0, 0, 1}, {0, 1, 0}, {1, 2, 1}};
    for (const auto &[id, channel, mode] : channels) {
        ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, id, channel, mode, NUVARI_CYCLE_MAX), Ok);
    }
    ASSERT_TRUE(Sim_Channel_Rate_Set(units[0], 1, 0));
    if (c.armed == Armed::AtStart) {
        Sim_Fault_Fail(c.call, c.nth, ERROR_GEN_FAILURE);
    }
    const ResultCode started = Nuvari_Acquisition_Start(acq);
    int32_t left = 0;
    if (started == Ok) {
        // What the units send: samples 1..300 (first value 3 x the number)
        // on the FIFO channels, and values 1234 5678 on the free one.
        for (uint16_t s = 1; s <= Pushed; ++s) {
            Sim_Fifo_Push(units[0], 0, static_cast<uint16_t>(3 * s), s);
            Sim_Fifo_Push(units[1], 2, static_cast<uint16_t>(3 * s), s);
        }
        Sim_Channel_Values_Set(units[0], 1, 1234, 5678);
        // Until the fault is reached and all of it is in, or a while after
        // the fault when some of it will never come (a restart empties a FIFO).
        EXPECT_TRUE(Eventually([] { return Sim_Fault_Pending() == 0; }, 3))
            << "a case whose fault is never reached tests nothing";
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
        CollectUntil([&](const Records &r) {
            return std::chrono::steady_clock::now() > until ||
                   (Entries_Of(r, 0, 0).size() + Entries_Of(r, 1, 2).size() >= 2u * Pushed &&
                    Entries_Of(r, 0, 1).size() >= 5);
        });
        if (c.armed == Armed::BeforeStop) {
            Sim_Fault_Fail(c.call, c.nth, ERROR_GEN_FAILURE);
        }
        left = StopAndCollect();
    } else {
        Collect();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().kind, NuvariRecord_End);
        EXPECT_EQ(seen.back().status, NuvariEnd_StartFailed);
        left = static_cast<int32_t>(seen.back().count);
    }
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_End).size(), 1u);
    EXPECT_EQ(seen.back().count, left);
    EXPECT_EQ(static_cast<size_t>(left), Of_Kind(seen, NuvariRecord_ChannelLeftRunning).size());

    for (const auto &[id, channel, mode] : channels) {
        SCOPED_TRACE("unit " + std::to_string(id) + " channel " + std::to_string(channel));
        // Nothing the unit did not send, nothing twice, every gap said.
        int64_t index = 0;
        int32_t sample = 0;
        int64_t missing = 0;
        for (const NuvariRecord &r : seen) {
            if (r.unit != id || r.channel != channel) {
                continue;
            }
            if (r.kind == NuvariRecord_SamplesMissing) {
                EXPECT_EQ(r.index, index + 1);
                missing += r.count;
                index += r.count;
            }
            if (r.kind != NuvariRecord_Entry) {
                continue;
            }
            if (mode == 0) {
                EXPECT_TRUE((r.first == 0 && r.second == 0) || (r.first == 1234 && r.second == 5678))
                    << r.first << " " << r.second;
                continue;
            }
            EXPECT_GT(r.second, sample) << "a sample the unit sent once, in order";
            EXPECT_LE(r.second, Pushed);
            EXPECT_EQ(r.first, static_cast<uint16_t>(3 * r.second));
            EXPECT_EQ(r.index, index + 1) << "each gap said before the entry after it";
            index = r.index;
            sample = r.second;
        }
        // A channel it started is stopped on the unit, or said to be left running.
        const bool started = !Of_Kind(seen, NuvariRecord_ChannelStarted, id, channel).empty();
        const bool said = !Of_Kind(seen, NuvariRecord_ChannelLeftRunning, id, channel).empty();
        if (started && !said) {
            EXPECT_FALSE(Running(units[id], channel)) << "left running without a word";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, FaultSweep, ::testing::ValuesIn(Cases()));

} // namespace
