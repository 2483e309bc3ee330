// The simulated unit as a counter: what each mode does as the manual clock
// moves, seen through the library as an application sees it.
#include <numeric>

#include "support/simulated_fixture.h"

namespace {

// The simulated clock counts microseconds, so both constants are in that unit.
constexpr uint64_t Ms = 1000;
constexpr uint64_t S = 1000 * Ms;

// What one look at a channel shows. In free counting the two values are the low and high 16 bits
// of one count; in the sampling modes they are the pulses of the latest period and its number.
// Status is 1 during a run and 0 once it has ended.
struct Seen {
    uint8_t status;
    int32_t first;
    int32_t second;
    int16_t fifo; // as delivered: at most 512
};

bool operator==(const Seen &a, const Seen &b) {
    return a.status == b.status && a.first == b.first && a.second == b.second && a.fifo == b.fifo;
}

// Lets a failed comparison print readable values. The status is converted to int because a uint8_t
// would be printed as a character.
std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << "{status " << int{s.status} << ", values " << s.first << " " << s.second
              << ", fifo " << s.fifo << "}";
}

// The advance is relative to the previous step, not to the start of the run.
struct Step {
    uint64_t advanceUs;
    Seen seen;
};

// A run on one channel. The cycle is a period in milliseconds for the sampling modes, the rate is
// in pulses per second.
struct ModelCase {
    const char *what;
    uint8_t mode;
    int32_t cycle;
    uint32_t rate;
    // Looks in time order. At 1234 pulses/s the periodic case stands at 35 ms after its last step:
    // the third period gives floor(37.02) - floor(24.68) = 37 - 24 = 13. In free counting, 70 s at
    // 1000/s make 70000 = 65536 + 4464, shown as 4464 and 1.
    std::vector<Step> steps;
};

// 1234 pulses/s and 10 ms periods: 12.34 pulses a period, so the periods
// count 12, 12, 13, ... and add up to floor(t * 1234 / 1 s).
const ModelCase Cases[] = {
    {"free counting", 0, 5, 1000,
     {{0, {1, 0, 0, 0}},
      {2500, {1, 2, 0, 0}},
      {70 * S - 2500, {1, 70000 - 65536, 1, 0}}}}, // one 32-bit count, low half first
    {"free counting ignores the cycle", 0, 65536, 1234, {{S, {1, 1234, 0, 0}}}},
    {"periodic sampling", 1, 10, 1234,
     {{0, {1, 0, 0, 0}},
      {10 * Ms - 1, {1, 0, 0, 0}},
      {1, {1, 12, 1, 1}},
      {25 * Ms, {1, 13, 3, 3}}}},
    {"periodic sampling, FIFO beyond what is delivered", 1, 1, 1000,
     {{600 * Ms, {1, 1, 600, 512}}}},
    {"one cycle and stop", 2, 20, 1500,
     {{0, {1, 0, 0, 0}},
      {10 * Ms, {1, 15, 0, 0}},
      {10 * Ms, {0, 30, 1, 1}},
      {S, {0, 30, 1, 1}}}},
    {"no input", 1, 2, 0, {{10 * Ms, {1, 0, 5, 5}}}},
};

class UnitModel : public SimTest {
protected:
    // Reads through the library without taking anything from the FIFO, so a test can look
    // repeatedly during one run.
    static Seen Look(uint8_t channel) {
        Seen s{};
        EXPECT_EQ(Nuvari_Status_Read(0, channel, &s.status), Ok);
        EXPECT_EQ(Nuvari_Counter_Read(0, channel, &s.first, &s.second), Ok);
        EXPECT_EQ(Nuvari_Fifo_Cnt(0, channel, &s.fifo), Ok);
        return s;
    }

    // The cycle is set before the start because a running channel keeps the one it started with. A
    // failed ASSERT here leaves this helper but not the calling test.
    static void Run(uint8_t channel, uint8_t mode, int32_t cycle) {
        ASSERT_EQ(Nuvari_Cycle_Set(0, channel, cycle), Ok);
        ASSERT_EQ(Nuvari_Counter_Start(0, channel, mode), Ok);
    }

    // Reads every entry the FIFO delivers, 512 at a time.
    static std::vector<std::pair<int32_t, int32_t>> Drain(uint8_t channel) {
        std::vector<std::pair<int32_t, int32_t>> entries;
        for (;;) {
            int32_t first[512], second[512];
            // Goes in as the number wanted and comes back as the number delivered, so it is set
            // anew on each pass. A short read ends the loop: 1023 entries arrive as 512 and then
            // 511.
            int16_t count = 512;
            EXPECT_EQ(Nuvari_Fifo_Read(0, channel, &count, first, second), Ok);
            for (int16_t i = 0; i < count; ++i) {
                entries.emplace_back(first[i], second[i]);
            }
            if (count < 512) {
                return entries;
            }
        }
    }
};

TEST_F(UnitModel, EachModeCountsAsTheClockMoves) {
    for (const ModelCase &c : Cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        const int32_t unit = OpenUnit(0);
        ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 1, c.rate));
        Run(1, c.mode, c.cycle);
        uint64_t at = 0;
        for (const Step &step : c.steps) {
            // Steps such as 10 ms - 1 us followed by 1 us place a look on either side of a
            // period's end.
            Sim_Clock_Advance(step.advanceUs);
            at += step.advanceUs;
            EXPECT_EQ(Look(1), step.seen) << "at " << at << " us";
        }
        Nuvari_Device_Close(0);
    }
}

TEST_F(UnitModel, SamplesCarryTheirPulsesAndConsecutiveNumbers) {
    const int32_t unit = OpenUnit(0);
    ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 2, 1234));
    Run(2, 1, 10);
    // Ten full periods and half of an eleventh, which must not show up as an entry.
    Sim_Clock_Advance(105 * Ms);
    const auto entries = Drain(2);
    ASSERT_EQ(entries.size(), 10u);
    int32_t pulses = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].second, static_cast<int32_t>(i + 1));
        pulses += entries[i].first;
    }
    // 1234/s over 100 ms is 123.4. Rounding each period down by itself would give 10 * 12 = 120,
    // so the fraction has to be carried from one period to the next.
    EXPECT_EQ(pulses, 123) << "the periods add up to floor(100 ms * 1234/s)";
}

TEST_F(UnitModel, AFullFifoLosesTheNewestSamplesAndMarksTheOverflow) {
    const int32_t unit = OpenUnit(0);
    Run(0, 1, 1);
    // 2000 periods of 1 ms, of which the FIFO keeps 1023 and loses the last 977.
    Sim_Clock_Advance(2 * S);
    SimChannelState state{};
    ASSERT_TRUE(Sim_Channel_Get(unit, 0, &state));
    EXPECT_EQ(state.fifoCount, 1023u);
    EXPECT_TRUE(state.fifoOverflow);
    auto entries = Drain(0);
    ASSERT_EQ(entries.size(), 1023u);
    EXPECT_EQ(entries.front().second, 1);
    EXPECT_EQ(entries.back().second, 1023) << "the oldest are kept";
    int32_t first = 0, second = 0;
    ASSERT_EQ(Nuvari_Counter_Read(0, 0, &first, &second), Ok);
    EXPECT_EQ(second, 2000) << "the values show the latest sample, lost or not";

    // The FIFO was emptied, so there is room again. Lost samples keep their numbers, and the next
    // three are 2001 to 2003.
    Sim_Clock_Advance(3 * Ms);
    entries = Drain(0);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries.front().second, 2001) << "sampling goes on in step with the clock";
}

TEST_F(UnitModel, StopFreezesTheRunAndStartBeginsAFreshOne) {
    const int32_t unit = OpenUnit(0);
    ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 0, 1000));
    Run(0, 1, 10);
    Sim_Clock_Advance(25 * Ms);
    ASSERT_EQ(Nuvari_Counter_Stop(0, 0), Ok);
    Sim_Clock_Advance(S);
    // Two full periods of 10 pulses lie in the 25 ms before the stop. The second that passes
    // afterwards adds nothing, and the stored entries stay readable.
    EXPECT_EQ(Look(0), (Seen{0, 10, 2, 2})) << "the unfinished period is dropped";

    // A mode or cycle set while running waits for the next start.
    Run(0, 1, 10);
    ASSERT_EQ(Nuvari_Cycle_Set(0, 0, 100), Ok);
    EXPECT_EQ(Look(0), (Seen{1, 0, 0, 0})) << "the start emptied the FIFO";
    Sim_Clock_Advance(50 * Ms);
    // Five samples in 50 ms show the 10 ms cycle still in force; with the newly set 100 ms there
    // would be none yet.
    EXPECT_EQ(Look(0), (Seen{1, 10, 5, 5}));
}

TEST_F(UnitModel, ARateChangeKeepsThePulsesAlreadyCounted) {
    const int32_t unit = OpenUnit(0);
    ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 0, 1000));
    Run(0, 0, 1);
    Sim_Clock_Advance(S);
    ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 0, 3000));
    Sim_Clock_Advance(S);
    // 1000 pulses from the first second and 3000 from the second. Applying the new rate to the
    // whole run would give 6000.
    EXPECT_EQ(Look(0), (Seen{1, 4000, 0, 0}));
}

TEST_F(UnitModel, RateSetRefusesWhatItCannotDo) {
    const int32_t unit = OpenUnit(0);
    ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 0, SIM_RATE_MAX));
    // One above the limit, then a channel beyond 0 to 2, then a unit that was not added: each must
    // be refused.
    EXPECT_FALSE(Sim_Channel_Rate_Set(unit, 0, SIM_RATE_MAX + 1));
    EXPECT_FALSE(Sim_Channel_Rate_Set(unit, 3, 10));
    EXPECT_FALSE(Sim_Channel_Rate_Set(unit + 1, 0, 10));
    Run(0, 0, 1);
    Sim_Clock_Advance(Ms);
    // 1000 pulses in 1 ms match the highest rate, accepted first; had the 10/s of a refused call
    // taken effect, the value would be 0.
    EXPECT_EQ(Look(0).first, 1000) << "the refused rate changed nothing";
}

TEST_F(UnitModel, EachChannelOfEachUnitHasItsOwnDefaultRate) {
    AddUnit(2);
    AddUnit(3);
    ASSERT_EQ(Nuvari_Device_Open(2), Ok);
    ASSERT_EQ(Nuvari_Device_Open(3), Ok);
    for (int16_t id : {2, 3}) {
        for (uint8_t channel = 0; channel < 3; ++channel) {
            ASSERT_EQ(Nuvari_Counter_Start(id, channel, 0), Ok);
        }
    }
    // All six channels start with no clock step between them, so after exactly one second each
    // count equals its rate. Comparing the low half alone is enough as long as the rate is below
    // 65536.
    Sim_Clock_Advance(S);
    for (int16_t id : {2, 3}) {
        for (uint8_t channel = 0; channel < 3; ++channel) {
            int32_t first = 0, second = 0;
            ASSERT_EQ(Nuvari_Counter_Read(id, channel, &first, &second), Ok);
            EXPECT_EQ(static_cast<uint32_t>(first), SIM_RATE_DEFAULT(id, channel))
                << "unit " << id << " channel " << int{channel};
        }
    }
}

} // namespace
