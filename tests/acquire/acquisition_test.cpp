// The acquisition on private simulated units: what it refuses, what it opens
// and leaves behind, how it numbers and times what the units send, and how
// it meets failing, unplugged and slow units.
#include <algorithm>
#include <cmath>
#include <string>

#include "acquire_fixture.h"

namespace {

// Drives the acquisition through its public calls against simulated units and judges it by result
// codes, by the records collected into `seen` and by the state of the simulated channels. A
// typical case plugs units, adds channels, starts, collects until the awaited records are there,
// then stops and checks the stream. Entries are pushed after the start, because the start empties
// the FIFO. Where units must sample on their own, the case sets the simulated clock to real time
// or gives transfers a delay that moves the manual clock. The two constants name the commands
// whose replies a case scripts.
constexpr uint8_t OpFifoCount = 0x60;
constexpr uint8_t OpFifoRead = 0x80;

// Entries first..last of mode 1 pushed into a FIFO: first value 3 x the sample number.
// At one instant: a read in the middle would split what a case means to be
// one FIFO's worth.
void Samples_Push(int32_t unit, uint8_t channel, const std::vector<uint16_t> &samples) {
    std::vector<uint16_t> first;
    for (uint16_t s : samples) {
        // The product is an int and is cut to the 16 bits an entry has: sample 65535 gives 196605,
        // stored as 65533. The checks on `first` cut in the same way.
        first.push_back(static_cast<uint16_t>(3 * s));
    }
    // The FIFO must take every sample, or the waits that follow would look for entries that were
    // never there. A failure here leaves only this helper; the calling test goes on.
    ASSERT_EQ(Sim_Fifo_Push_Many(unit, channel, first.data(), samples.data(),
                                 static_cast<uint32_t>(samples.size())),
              samples.size());
}

// Both ends are included. The counter is wider than the values, so a `last` of 65535 still ends
// the loop; a 16-bit counter would wrap to 0 and never pass it.
std::vector<uint16_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint16_t> out;
    for (uint32_t s = first; s <= last; ++s) {
        out.push_back(static_cast<uint16_t>(s));
    }
    return out;
}

TEST_F(AcquisitionTest, BadArgumentsAreRefusedAndChangeNothing) {
    struct Case {
        const char *what;
        // Held as a callable so that the calls run one after another in the loop below, after the
        // first channel was added, and not while the table is built.
        std::function<ResultCode()> call;
        ResultCode expected;
    };
    // Gives "the same channel" something to collide with. That refused call carries mode 2 and
    // cycle 9, so the run at the end can tell whether it overwrote mode 1 and cycle 5.
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 5), Ok);
    // A row breaks one rule and keeps its other arguments valid, so the code it expects can have
    // one cause only. Several values sit just past a limit: device ID 4, channel 3, cycle 65537, a
    // consumer of 15 where 16 is accepted in the next test. Removing device ID 9 expects
    // IdOutOfRange and not AcquireChannelUnknown: the range counts before the lookup.
    const std::vector<Case> cases = {
        {"device ID 4", [&] { return Nuvari_Acquisition_Channel_Add(acq, 4, 0, 1, 1); }, IdOutOfRange},
        {"device ID -1", [&] { return Nuvari_Acquisition_Channel_Add(acq, -1, 0, 1, 1); }, IdOutOfRange},
        {"channel 3", [&] { return Nuvari_Acquisition_Channel_Add(acq, 0, 3, 1, 1); }, ParamOutOfRange},
        {"mode 3", [&] { return Nuvari_Acquisition_Channel_Add(acq, 0, 1, 3, 1); }, ParamOutOfRange},
        {"cycle 0", [&] { return Nuvari_Acquisition_Channel_Add(acq, 0, 1, 1, 0); }, ParamOutOfRange},
        {"cycle 65537", [&] { return Nuvari_Acquisition_Channel_Add(acq, 0, 1, 2, 65537); }, ParamOutOfRange},
        {"the same channel", [&] { return Nuvari_Acquisition_Channel_Add(acq, 0, 0, 2, 9); }, AcquireChannelTaken},
        {"remove one not added", [&] { return Nuvari_Acquisition_Channel_Remove(acq, 0, 2); }, AcquireChannelUnknown},
        {"remove device ID 9", [&] { return Nuvari_Acquisition_Channel_Remove(acq, 9, 0); }, IdOutOfRange},
        {"time base -1", [&] { return Nuvari_Acquisition_TimeBase_Set(acq, -1); }, ParamOutOfRange},
        {"time base NaN", [&] { return Nuvari_Acquisition_TimeBase_Set(acq, std::nan("")); }, ParamOutOfRange},
        {"time base 2 s", [&] { return Nuvari_Acquisition_TimeBase_Set(acq, 2); }, ParamOutOfRange},
        {"poll 0 ms", [&] { return Nuvari_Acquisition_Poll_Set(acq, 0); }, ParamOutOfRange},
        {"poll beyond the most", [&] { return Nuvari_Acquisition_Poll_Set(acq, NUVARI_ACQUIRE_MS_MAX + 1); }, ParamOutOfRange},
        {"retry 0 ms", [&] { return Nuvari_Acquisition_Retry_Set(acq, 0, 0); }, ParamOutOfRange},
        {"no acquisition", [&] { return Nuvari_Acquisition_Start(nullptr); }, ParamOutOfRange},
        {"nowhere to create", [&] { return Nuvari_Acquisition_Create(nullptr); }, ParamOutOfRange},
        {"consumer of 15", [&] { NuvariConsumer *c; return Nuvari_Consumer_Create(acq, 15, &c); }, ParamOutOfRange},
        {"pull into nothing", [&] { uint32_t n; return Nuvari_Consumer_Pull(consumer, nullptr, 4, &n, 0); }, ParamOutOfRange},
        {"pull of 0", [&] { NuvariRecord r; uint32_t n; return Nuvari_Consumer_Pull(consumer, &r, 0, &n, 0); }, ParamOutOfRange},
    };
    for (const Case &c : cases) {
        // EXPECT and not ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(c.call(), c.expected) << c.what;
    }
    // Only the one channel added runs, as it was added.
    const int32_t unit = AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_ChannelStarted));
    StopAndCollect();
    const Records started = Of_Kind(seen, NuvariRecord_ChannelStarted);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].channel, 0);
    EXPECT_EQ(started[0].mode, 1);
    EXPECT_EQ(started[0].count, 5) << "its cycle";
    SimChannelState state{};
    ASSERT_TRUE(Sim_Channel_Get(unit, 0, &state));
    // The record above tells what the acquisition was asked for, the model what reached the unit.
    // A cycle of 5 travels as 4, since the request carries cycle - 1, and must show as 5 again
    // here.
    EXPECT_EQ(state.cycle, 5u);
}

// Takes one acquisition through not started, running and ended. The arguments passed while it runs
// are in range, so AcquireRunning can come from the state alone. Adding a channel is not among
// those refusals: a running acquisition accepts one, an ended one does not.
TEST_F(AcquisitionTest, SettingsHoldOnlyBeforeStartAndAnEndedOneStaysEnded) {
    AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 1, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    EXPECT_EQ(Nuvari_Acquisition_Start(acq), AcquireRunning);
    EXPECT_EQ(Nuvari_Acquisition_TimeBase_Set(acq, 0.001), AcquireRunning);
    EXPECT_EQ(Nuvari_Acquisition_Poll_Set(acq, 5), AcquireRunning);
    EXPECT_EQ(Nuvari_Acquisition_Retry_Set(acq, 5, 0), AcquireRunning);
    EXPECT_EQ(Nuvari_Acquisition_Duration_Set(acq, 5), AcquireRunning);
    EXPECT_EQ(StopAndCollect(), 0);
    EXPECT_EQ(Nuvari_Acquisition_Start(acq), AcquireEnded);
    EXPECT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 2, 1, 1), AcquireEnded);
    EXPECT_EQ(Nuvari_Acquisition_Channel_Remove(acq, 0, 1), AcquireEnded);
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t left = -1;
    EXPECT_EQ(Nuvari_Acquisition_Stop(acq, &left), Ok) << "a second stop gives the figures again";
    EXPECT_EQ(left, 0);
    // A consumer made after the end gets the End record alone.
    NuvariConsumer *late = nullptr;
    ASSERT_EQ(Nuvari_Consumer_Create(acq, 16, &late), Ok);
    NuvariRecord r[4];
    uint32_t n = 0;
    // The End record itself arrives with Ok; AcquireEnded comes only from the pull after it.
    // StopAndCollect depends on this order, since it pulls until the result is no longer Ok and
    // then expects End as the last record.
    ASSERT_EQ(Nuvari_Consumer_Pull(late, r, 4, &n, 0), Ok);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(r[0].kind, NuvariRecord_End);
    EXPECT_EQ(r[0].status, NuvariEnd_Asked);
    EXPECT_EQ(Nuvari_Consumer_Pull(late, r, 4, &n, 0), AcquireEnded);
}

TEST_F(AcquisitionTest, UnitsItOpenedAreClosedAndOnesHeldAreLeftOpen) {
    const int32_t mine = AddUnit(0);
    const int32_t held = AddUnit(1);
    ASSERT_EQ(Nuvari_Device_Open(1), Ok); // the application's own
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 2), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 1, 2, 0, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    // No wait is needed: the channels already run when the start returns.
    EXPECT_TRUE(Running(mine, 0));
    EXPECT_TRUE(Running(held, 2));
    EXPECT_EQ(StopAndCollect(), 0);
    EXPECT_FALSE(Running(mine, 0));
    EXPECT_FALSE(Running(held, 2));
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_ChannelStopped).size(), 2u);
    // Opening a unit serves as the probe for who holds it: AlreadyOpen means that the handle
    // outlived the stop, Ok that none was left. The probe itself leaves unit 0 open, so it has to
    // come after the checks that depend on the unit's state.
    EXPECT_EQ(Nuvari_Device_Open(1), AlreadyOpen) << "the application's unit is left open";
    EXPECT_EQ(Nuvari_Device_Open(0), Ok) << "the unit it opened is closed again";
    const NuvariRecord end = seen.back();
    EXPECT_EQ(end.status, NuvariEnd_Asked);
    // In an End record `count` is the number of channels left running, the same figure that the
    // stop returns.
    EXPECT_EQ(end.count, 0);
}

TEST_F(AcquisitionTest, AFailedStartUndoesWhatItDid) {
    const int32_t unit = AddUnit(0); // no unit answers with ID 3
    // The channel that can start is added first, so that there is something to undo when ID 3 is
    // not found.
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 3, 1, 1, 1), Ok);
    EXPECT_EQ(Nuvari_Acquisition_Start(acq), DeviceNotFound);
    EXPECT_FALSE(Running(unit, 0)) << "the channel started first is stopped again";
    // No stop is called: the failed start has already ended the acquisition, so its whole stream
    // is waiting to be pulled.
    Collect();
    std::vector<int> kinds;
    for (const NuvariRecord &r : seen) {
        kinds.push_back(r.kind);
    }
    // The order matters as much as the kinds: the failure is reported before the undoing it
    // causes, and End closes the stream.
    EXPECT_EQ(kinds, (std::vector<int>{NuvariRecord_ChannelStarted, NuvariRecord_UnitFailed,
                                        NuvariRecord_ChannelStopped, NuvariRecord_End}));
    // Guards the indexing below; the EXPECT above reports a shorter stream but does not leave the
    // test.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].unit, 3);
    EXPECT_EQ(seen[1].call, NuvariCall_DeviceOpen);
    EXPECT_EQ(seen[1].status, DeviceNotFound);
    EXPECT_EQ(seen[3].status, NuvariEnd_StartFailed);
    EXPECT_EQ(Nuvari_Acquisition_Start(acq), AcquireEnded);
    EXPECT_EQ(Nuvari_Device_Open(0), Ok) << "the unit it opened is closed again";
}

// What the unit numbers its samples, and what the acquisition makes of it.
struct SamplesCase {
    const char *what;
    std::vector<uint16_t> pushed;
    // Left empty where listing the indices would add nothing; then only the number of entries is
    // compared.
    std::vector<int64_t> indices;                      // of the entries, in order
    std::vector<std::pair<int64_t, int64_t>> missing; // (first index, how many)
    // How many FifoFull records the case must produce.
    size_t fullReads;
    // googletest finds this overload and prints the case's name; without it a failure would show
    // the struct as raw bytes.
    friend void PrintTo(const SamplesCase &c, std::ostream *os) { *os << c.what; }
};

class SampleNumbers : public AcquisitionTest, public ::testing::WithParamInterface<SamplesCase> {};

// Pushes raw 16-bit sample numbers and checks what the stream makes of them: each entry's raw
// values, its unwrapped index, the SamplesMissing records and the FifoFull records. Start, push
// and wait must keep this order, as entries pushed before the start would be emptied out and the
// wait would run into its time limit.
TEST_P(SampleNumbers, AreUnwrappedAndTheirGapsSaid) {
    const SamplesCase &c = GetParam();
    const int32_t unit = AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 1, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok); // the start empties the FIFO: push after it
    Samples_Push(unit, 1, c.pushed);
    ASSERT_TRUE(CollectUntil([&](const Records &r) {
        return Entries_Of(r, 0, 1).size() >= c.pushed.size();
    }));
    StopAndCollect();
    const Records entries = Entries_Of(seen, 0, 1);
    std::vector<int64_t> indices;
    for (size_t i = 0; i < entries.size(); ++i) {
        indices.push_back(entries[i].index);
        // `second` stays the raw number even where the index has been unwrapped: a raw 0 after
        // 65535 is still 0 here, with index 65536.
        EXPECT_EQ(entries[i].second, c.pushed[i]) << "as the unit sent it";
        EXPECT_EQ(entries[i].first, static_cast<uint16_t>(3 * c.pushed[i]));
    }
    if (c.indices.empty()) {
        EXPECT_EQ(indices.size(), c.pushed.size());
    } else {
        EXPECT_EQ(indices, c.indices);
    }
    std::vector<std::pair<int64_t, int64_t>> missing;
    for (const NuvariRecord &m : Of_Kind(seen, NuvariRecord_SamplesMissing)) {
        missing.emplace_back(m.index, m.count);
    }
    // A pair is the first missing index and how many are missing, so this also fails when one gap
    // is split into two records or reported twice.
    EXPECT_EQ(missing, c.missing);
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_FifoFull).size(), c.fullReads);
    // Each loss is said just before the entry that shows it.
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        if (seen[i].kind == NuvariRecord_SamplesMissing) {
            EXPECT_EQ(seen[i + 1].kind, NuvariRecord_Entry);
            // The record's first missing index plus its count must land on the next entry. For 1,
            // 2, 5, 6 the record is (3, 2), and 3 + 2 = 5 is the index of the entry after it.
            EXPECT_EQ(seen[i + 1].index, seen[i].index + seen[i].count);
        }
    }
}

// Numbering starts at 1, so a first sample of 5 means that 1 to 4 are missing: (1, 4). Likewise
// 65534 as the first leaves (1, 65533) missing, and the raw 0 that follows 65535 becomes 65536, a
// step forward and not a gap. Of 600 waiting entries one read takes at most 512, which makes the
// one FifoFull record; the remaining 88 do not fill the next read.
INSTANTIATE_TEST_SUITE_P(
    Cases, SampleNumbers,
    ::testing::Values(
        SamplesCase{"whole", {1, 2, 3}, {1, 2, 3}, {}, 0},
        SamplesCase{"first is 5: 4 lost before it", {5, 6, 7}, {5, 6, 7}, {{1, 4}}, 0},
        SamplesCase{"a gap in the middle", {1, 2, 5, 6}, {1, 2, 5, 6}, {{3, 2}}, 0},
        SamplesCase{"past 65535", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537},
                    {{1, 65533}}, 0},
        SamplesCase{"600 waiting: a read finds the FIFO full", Range(1, 600), {}, {}, 1}));

TEST_F(AcquisitionTest, AFailedCountQueryDeliversNoEntryAndSaysSo) {
    const int32_t unit = AddUnit(0);
    // The longest cycle: the unit samples nothing of its own while the test
    // runs, even as the library's wait for a late reply moves the clock.
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, NUVARI_CYCLE_MAX), Ok);
    // The first FIFO read's count query gets a reply too short to be one.
    Script(unit, OpFifoCount, {OpFifoCount});
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    // The count query fails before any entry is asked for, so these ten stay in the unit's FIFO
    // and a later read has to deliver them all.
    Samples_Push(unit, 0, Range(1, 10));
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 10; }));
    StopAndCollect();
    const Records failed = Of_Kind(seen, NuvariRecord_UnitFailed);
    // Exactly one failure: a single short reply was scripted. One byte is below the count
    // exchange's replyMinimum, so the exchange fails instead of decoding a count from a byte that
    // never arrived.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].call, NuvariCall_FifoRead);
    EXPECT_EQ(failed[0].status, TransferFailed);
    EXPECT_EQ(failed[0].channel, 0);
    const Records entries = Entries_Of(seen, 0, 0);
    ASSERT_EQ(entries.size(), 10u) << "the failed read wrote out nothing";
    for (size_t i = 0; i < entries.size(); ++i) {
        // Samples 1 to 10 in order, so the retry neither skipped nor repeated one.
        EXPECT_EQ(entries[i].second, static_cast<int32_t>(i + 1));
    }
    EXPECT_TRUE(Of_Kind(seen, NuvariRecord_UnitUnplugged).empty()) << "the unit still answers";
}

TEST_F(AcquisitionTest, AReadThatFailsPartWayKeepsWhatArrived) {
    const int32_t unit = AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 2, 1, NUVARI_CYCLE_MAX), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    // The unit's FIFO holds samples 251..550; a first chunk of samples 1..250
    // is handed over instead of the model's, then a reply too short to be a
    // chunk: that read fails with 250 entries stored.
    Bytes chunk = {OpFifoRead, 250, 0, 0};
    for (int s = 1; s <= 250; ++s) {
        // Laid out as the unit sends it: the 4 header bytes above with the entry count in byte 1,
        // then 4 bytes per entry, high byte first. Sample 250 has the first value 750, sent as 2,
        // 238, then 0, 250. The whole chunk is 4 + 4 * 250 = 1004 bytes.
        chunk.insert(chunk.end(), {static_cast<uint8_t>((3 * s) >> 8),
                                   static_cast<uint8_t>((3 * s) & 0xFF),
                                   static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s & 0xFF)});
    }
    // Both replies are queued before the push. An empty FIFO gives no reason to ask for a chunk,
    // so they wait for the first read that finds entries and are used up in this order.
    Script(unit, OpFifoRead, chunk);
    Script(unit, OpFifoRead, {OpFifoRead});
    Samples_Push(unit, 2, Range(251, 550));
    // 250 scripted entries and the 300 still in the model make 550. If the failed read threw away
    // what it had stored, only 300 would ever come and this wait would fail.
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 2).size() >= 550; }));
    StopAndCollect();
    const Records entries = Entries_Of(seen, 0, 2);
    ASSERT_EQ(entries.size(), 550u);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The kept entries and those of the next read must join without a gap or a repeat: entry
        // 250 comes from the scripted chunk, 251 from the model.
        EXPECT_EQ(entries[i].index, static_cast<int64_t>(i + 1));
    }
    EXPECT_TRUE(Of_Kind(seen, NuvariRecord_SamplesMissing).empty());
    ASSERT_EQ(Of_Kind(seen, NuvariRecord_UnitFailed).size(), 1u);
}

// Entries are timed one by one, and sample times follow from the time base.
class EntryTimes : public AcquisitionTest, public ::testing::WithParamInterface<double> {};

// The parameter is the time base in seconds. At 0 no sample time can be worked out and each entry
// must say so; otherwise the sample time is calculated from the index, while `monoNs` stays a
// separate time for each entry.
TEST_P(EntryTimes, AreTheirOwnAndSampleTimesFollowTheTimeBase) {
    const double timeBase = GetParam();
    const int32_t unit = AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_TimeBase_Set(acq, timeBase), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 3), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    Samples_Push(unit, 0, Range(1, 100));
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 100; }));
    // Deliberately not waited for: the count of 150 below holds only if the stop still delivers
    // what is in the unit's FIFO.
    Samples_Push(unit, 0, Range(101, 150));
    StopAndCollect();
    const NuvariRecord started = Of_Kind(seen, NuvariRecord_ChannelStarted).at(0);
    const Records entries = Entries_Of(seen, 0, 0);
    ASSERT_EQ(entries.size(), 150u);
    // Starting from the channel's start time makes the first entry prove itself later than the
    // start, too.
    int64_t previous = started.monoNs;
    for (const NuvariRecord &e : entries) {
        EXPECT_GT(e.monoNs, previous) << "entry " << e.index << " has a time of its own";
        previous = e.monoNs;
        EXPECT_EQ(e.utcNs - e.monoNs, started.utcNs - started.monoNs) << "UTC follows the clock";
        if (timeBase == 0) {
            EXPECT_EQ(e.sampleNs, NUVARI_TIME_UNKNOWN);
        } else {
            // Sample time is the start plus index x cycle x time base. With cycle 3 and 0.001 s,
            // entry 100 lies 300,000,000 ns after the start; with 0.000125 s it is 37,500,000 ns.
            // The 1 ns of tolerance is for rounding to whole nanoseconds.
            EXPECT_NEAR(static_cast<double>(e.sampleNs - started.monoNs),
                        static_cast<double>(e.index) * 3 * timeBase * 1e9, 1.0);
        }
    }
    EXPECT_LE(previous, seen.back().monoNs);
}

// 0 takes the unknown-time branch, the other two the calculated one.
INSTANTIATE_TEST_SUITE_P(TimeBases, EntryTimes, ::testing::Values(0.0, 0.001, 0.000125));

TEST_F(AcquisitionTest, ModeZeroIsPolledEachValueWithItsTime) {
    Sim_Clock_RealTime_Set(1);
    const int32_t unit = AddUnit(0);
    ASSERT_TRUE(Sim_Channel_Rate_Set(unit, 1, 200000));
    ASSERT_EQ(Nuvari_Acquisition_Poll_Set(acq, 2), Ok);
    ASSERT_EQ(Nuvari_Acquisition_TimeBase_Set(acq, 0.001), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 1, 0, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 1).size() >= 30; }));
    StopAndCollect();
    const Records entries = Entries_Of(seen, 0, 1);
    int64_t time = 0;
    uint32_t count = 0;
    for (const NuvariRecord &e : entries) {
        EXPECT_EQ(e.mode, 0);
        EXPECT_EQ(e.index, -1) << "mode 0 numbers nothing";
        // Holds although a time base is set: without a sample number there is nothing to multiply
        // it by.
        EXPECT_EQ(e.sampleNs, NUVARI_TIME_UNKNOWN);
        EXPECT_GT(e.monoNs, time);
        time = e.monoNs;
        // In mode 0 an entry's two values are the halves of one 32-bit count, low half first: 3392
        // and 3 make 3 x 65536 + 3392 = 200000. Comparing the low half alone would fail each time
        // it wraps.
        const uint32_t now = static_cast<uint32_t>(e.first) | static_cast<uint32_t>(e.second) << 16;
        // Equal is allowed, since two polls may see the same count; the check after the loop makes
        // sure that it moved at all.
        EXPECT_GE(now, count) << "the free count only grows";
        count = now;
    }
    EXPECT_GT(count, 0u);
}

TEST_F(AcquisitionTest, AOneCycleChannelEndsByItselfAndSoDoesTheRun) {
    Sim_Clock_RealTime_Set(1);
    const int32_t unit = AddUnit(2);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 2, 0, 2, 30), Ok);
    // No stop is called anywhere in this test: the End record has to come from the run noticing
    // that its only channel has finished.
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_End));
    const Records entries = Entries_Of(seen, 2, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].index, 1);
    EXPECT_EQ(entries[0].second, 1);
    ASSERT_EQ(Of_Kind(seen, NuvariRecord_ChannelEnded).size(), 1u);
    // A channel that finishes by itself is reported as ended, not as stopped; a stream with both
    // would report its finish twice.
    EXPECT_TRUE(Of_Kind(seen, NuvariRecord_ChannelStopped).empty());
    EXPECT_EQ(seen.back().kind, NuvariRecord_End);
    EXPECT_EQ(seen.back().status, NuvariEnd_ChannelsEnded);
    EXPECT_FALSE(Running(unit, 0));
}

// The unit makes a one-cycle channel's entry and stops the channel at one
// instant, which can fall between the library's FIFO read (still empty) and
// its status read (stopped). On the manual clock every transfer here takes a
// third of the cycle, so it falls there every time: the FIFO read reaches the
// unit 2/3 of a cycle after the start, the status read 4/3.
TEST_F(AcquisitionTest, TheEntryMadeAsAChannelEndsIsDeliveredBeforeItsEnd) {
    constexpr int32_t cycle = 3;
    const int32_t unit = AddUnit(2);
    // For cycle 3 this comes to exactly SIM_CYCLE_US per transfer. A cycle divisible by 3 keeps
    // the division exact, and with it the 2/3 and 4/3 described above.
    Sim_Unit_Delay_Set(unit, cycle * SIM_CYCLE_US / 3);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 2, 0, 2, cycle), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_End));
    const Records entries = Entries_Of(seen, 2, 0);
    ASSERT_EQ(entries.size(), 1u) << "the entry the unit made as it stopped";
    EXPECT_EQ(entries[0].index, 1);
    EXPECT_EQ(entries[0].second, 1);
    const auto at = [&](NuvariRecordKind kind) {
        return std::find_if(seen.begin(), seen.end(),
                            [kind](const NuvariRecord &r) { return r.kind == kind; });
    };
    // Both iterators point into `seen`, so comparing them compares places in the stream.
    EXPECT_LT(at(NuvariRecord_Entry), at(NuvariRecord_ChannelEnded));
    EXPECT_EQ(seen.back().status, NuvariEnd_ChannelsEnded);
}

TEST_F(AcquisitionTest, ChannelsComeAndGoWhileItRuns) {
    Sim_Clock_RealTime_Set(1);
    const int32_t first = AddUnit(0);
    const int32_t second = AddUnit(1);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 5), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    // A unit new to the run, and another channel of a unit it runs.
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 1, 2, 1, 5), Ok);
    // Checked at once: adding to a running acquisition returns with the channel already started.
    EXPECT_TRUE(Running(second, 2));
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 1, 0, 0), Ok);
    EXPECT_TRUE(Running(first, 1));
    EXPECT_EQ(Nuvari_Acquisition_Channel_Add(acq, 1, 2, 1, 5), AcquireChannelTaken);
    // This refusal and the one before it must leave the run as it was; the waits below need both
    // units to keep delivering.
    EXPECT_EQ(Nuvari_Acquisition_Channel_Add(acq, 3, 0, 1, 5), DeviceNotFound)
        << "no unit answers with ID 3";
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 1, 2).size() >= 10; }));
    ASSERT_EQ(Nuvari_Acquisition_Channel_Remove(acq, 1, 2), Ok);
    EXPECT_FALSE(Running(second, 2)) << "stopped before the removal returned";
    EXPECT_TRUE(Running(first, 0));
    // Reading on after the removal gives a late record of the removed channel the chance to show
    // up in the check below.
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 40; }));
    StopAndCollect();
    // Nothing of the removed channel follows its stop.
    bool stopped = false;
    for (const NuvariRecord &r : seen) {
        if (r.unit == 1 && r.channel == 2) {
            // Tested before the flag is updated, so the stop record itself passes and only what
            // follows it fails.
            EXPECT_FALSE(stopped) << "record kind " << int(r.kind) << " after the stop";
            stopped = stopped || r.kind == NuvariRecord_ChannelStopped;
        }
    }
    EXPECT_TRUE(stopped);
    // Three channels really started: 0/0, 1/2 and 0/1. The two refused adds leave no record. One
    // stop comes from the removal, the other two from the end of the run.
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_ChannelStarted).size(), 3u);
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_ChannelStopped).size(), 3u);
    EXPECT_FALSE(Entries_Of(seen, 0, 1).empty());
    EXPECT_EQ(Nuvari_Device_Open(1), Ok) << "the unit it opened while running is closed again";
}

TEST_F(AcquisitionTest, RemovingEveryChannelDoesNotEndIt) {
    AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 5), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Remove(acq, 0, 0), Ok);
    // The same channel can be added again, so the removal has freed its place. Unlike a run whose
    // channels all finish by themselves, one whose channels were all removed stays alive until it
    // is stopped.
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 7), Ok) << "it waits for channels";
    StopAndCollect();
    EXPECT_EQ(seen.back().status, NuvariEnd_Asked);
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_ChannelStarted).size(), 2u);
}

TEST_F(AcquisitionTest, AnUnpluggedUnitIsLookedForAndPickedUpAgain) {
    Sim_Clock_RealTime_Set(1);
    const int32_t unit = AddUnit(0);
    ASSERT_EQ(Nuvari_Acquisition_TimeBase_Set(acq, 0.001), Ok);
    // Looks for the unit every 10 ms. The second argument is 0 here, where the unit must be waited
    // for; the next test passes 60 and expects the unit to be given up.
    ASSERT_EQ(Nuvari_Acquisition_Retry_Set(acq, 10, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 2), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 20; }));
    Sim_Unit_Unplug(unit);
    // Plugging the unit in again before this record is seen could let the outage pass without
    // being noticed.
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_UnitUnplugged));
    Sim_Unit_Plug(unit, 0);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_UnitBack));
    // Taken once the unit is back, so that the next wait asks for 20 entries more than had arrived
    // by then.
    const size_t before = Entries_Of(seen, 0, 0).size();
    ASSERT_TRUE(CollectUntil([&](const Records &r) {
        return Entries_Of(r, 0, 0).size() >= before + 20;
    }));
    EXPECT_EQ(StopAndCollect(), 0);
    // In order: the failure, the unplug, the return, the channel's restart.
    std::vector<int> events;
    for (const NuvariRecord &r : seen) {
        if (r.kind == NuvariRecord_UnitFailed || r.kind == NuvariRecord_UnitUnplugged ||
            r.kind == NuvariRecord_UnitBack || r.kind == NuvariRecord_ChannelStarted) {
            events.push_back(r.kind);
        }
    }
    EXPECT_EQ(events, (std::vector<int>{NuvariRecord_ChannelStarted, NuvariRecord_UnitFailed,
                                         NuvariRecord_UnitUnplugged, NuvariRecord_UnitBack,
                                         NuvariRecord_ChannelStarted}));
    EXPECT_GT(Of_Kind(seen, NuvariRecord_UnitBack).at(0).count, 0) << "the gap";
    // The index goes on across the restart, and sample times count from it.
    const NuvariRecord restart = Of_Kind(seen, NuvariRecord_ChannelStarted).at(1);
    int64_t index = 0;
    int64_t base = -1;
    for (const NuvariRecord &e : Entries_Of(seen, 0, 0)) {
        EXPECT_GT(e.index, index);
        // The first entry later than the restart marks the new run, and `base` keeps the last
        // index of the old one. If that was 24, the next must be 25, although the unit itself
        // counts from 1 again.
        if (e.monoNs > restart.monoNs && base < 0) {
            base = index;
            EXPECT_EQ(e.index, base + 1) << "the first sample of the new run";
        }
        if (base >= 0) {
            // Cycle 2 at 0.001 s is 2e6 ns per sample, counted from the restart: with a base of
            // 24, entry 25 lies 2,000,000 ns after it.
            EXPECT_NEAR(static_cast<double>(e.sampleNs - restart.monoNs),
                        static_cast<double>(e.index - base) * 2e6, 1.0);
        }
        index = e.index;
    }
    // Still -1 if no entry followed the restart, in which case the checks inside the loop never
    // ran.
    EXPECT_GE(base, 0);
    EXPECT_FALSE(Running(unit, 0));
}

TEST_F(AcquisitionTest, AUnitGoneForGoodIsGivenUpAndItsChannelReported) {
    const int32_t unit = AddUnit(1);
    // Retries every 5 ms and gives up after the limit in the second argument, which is what lets
    // this run end without a stop.
    ASSERT_EQ(Nuvari_Acquisition_Retry_Set(acq, 5, 60), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 1, 1, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    Sim_Unit_Unplug(unit);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_End)) << "it ends by itself";
    EXPECT_EQ(Of_Kind(seen, NuvariRecord_UnitLost).size(), 1u);
    const Records left = Of_Kind(seen, NuvariRecord_ChannelLeftRunning);
    ASSERT_EQ(left.size(), 1u) << "a channel it could not stop is said";
    EXPECT_EQ(left[0].channel, 1);
    EXPECT_EQ(seen.back().status, NuvariEnd_UnitsLost);
    // The stop that follows must return the same 1 that End carries, even though the run ended
    // long before it was asked.
    EXPECT_EQ(seen.back().count, 1);
    int32_t leftRunning = -1;
    EXPECT_EQ(Nuvari_Acquisition_Stop(acq, &leftRunning), Ok);
    EXPECT_EQ(leftRunning, 1);
}

TEST_F(AcquisitionTest, AUnitTheApplicationHoldsIsNeverReopenedBehindItsBack) {
    const int32_t unit = AddUnit(0);
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Retry_Set(acq, 5, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    // Cleared after the open and the start, so that the counts below hold only what the
    // acquisition does once the unit has gone.
    Sim_Log_Clear();
    Sim_Unit_Unplug(unit);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_UnitFailed));
    Sim_Unit_Plug(unit, 0);
    // The unit is back, but the application's handle on it is dead: the
    // acquisition only asks, and opens nothing.
    ASSERT_TRUE(Eventually([] { return CallCount(SimCall_WinUsb_WritePipe) >= 5; }));
    // Checked after at least five writes, which show that it was trying all along; zero opens and
    // frees then mean restraint and not idleness.
    EXPECT_EQ(CallCount(SimCall_CreateFileW), 0u);
    EXPECT_EQ(CallCount(SimCall_WinUsb_Free), 0u);
    Collect();
    EXPECT_TRUE(Of_Kind(seen, NuvariRecord_UnitBack).empty());
    EXPECT_TRUE(Of_Kind(seen, NuvariRecord_UnitUnplugged).empty()) << "it cannot tell";
    // The application opens it again: then the acquisition picks it up.
    Nuvari_Device_Close(0);
    // The close above is needed first: the library still counts the unit as open, and opening it
    // again would only give AlreadyOpen.
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    ASSERT_TRUE(CollectUntilKind(NuvariRecord_UnitBack));
    EXPECT_TRUE(Running(unit, 0)) << "started again";
    EXPECT_EQ(StopAndCollect(), 0);
    EXPECT_FALSE(Running(unit, 0));
    EXPECT_EQ(Nuvari_Device_Open(0), AlreadyOpen) << "left open";
}

TEST_F(AcquisitionTest, ASlowUnitDoesNotHoldUpTheOthers) {
    Sim_Clock_RealTime_Set(1);
    const int32_t slow = AddUnit(0);
    AddUnit(1);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 10), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 1, 0, 1, 10), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    // One read is four transfers, the count request and its reply, then the chunk request and its
    // reply, at 250000 us each. Set after the start, so that the start is not slowed as well.
    Sim_Unit_Delay_Set(slow, 250000); // each read of unit 0 takes 1 s from now on
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 1, 0).size() >= 80; }));
    // Counted before the delay is lifted, since the stop then collects what unit 0 still holds and
    // would spoil the comparison.
    const size_t slowEntries = Entries_Of(seen, 0, 0).size();
    Sim_Unit_Delay_Set(slow, 0);
    StopAndCollect();
    // Read in turn with unit 0, unit 1 would have waited a second for each
    // read of 10 entries: 80 would take 8 s, and unit 0 would have kept up.
    EXPECT_LT(slowEntries, 20u);
}

TEST_F(AcquisitionTest, DestroyedWithoutStoppingItStopsWhatItStarted) {
    Sim_Clock_RealTime_Set(1);
    const int32_t unit = AddUnit(3);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 3, 0, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 3, 2, 0, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 3, 0).size() >= 10; }));
    // The 0 is the number of channels left running: both were stopped although no stop was called.
    EXPECT_EQ(Nuvari_Acquisition_Destroy(acq), 0);
    // TearDown destroys `acq` too, so it must not be left pointing at the acquisition destroyed
    // here.
    acq = nullptr;
    EXPECT_FALSE(Running(unit, 0));
    EXPECT_FALSE(Running(unit, 2));
    EXPECT_EQ(Nuvari_Device_Open(3), Ok) << "closed";
}

} // namespace
