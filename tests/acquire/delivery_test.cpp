// Consumers that fall behind, or whose thread dies mid-block: the units are
// not disturbed, what each consumer dropped is said where it was lost, and
// entries delivered plus entries dropped are exactly what the units made.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "acquire_fixture.h"

namespace {

class Delivery : public AcquisitionTest {
protected:
    // Unit 0 channel 0 sampling every cycle (1000 entries/s), on real time.
    void SetUp() override {
        AcquisitionTest::SetUp();
        Sim_Clock_RealTime_Set(1);
        unit = AddUnit(0);
        ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 1), Ok);
    }

    // Everything a consumer holds now (after the end: up to its End record).
    static Records Drain(NuvariConsumer *c) {
        Records out;
        NuvariRecord block[512];
        uint32_t n = 0;
        while (Nuvari_Consumer_Pull(c, block, 512, &n, 0) == Ok && n > 0) {
            out.insert(out.end(), block, block + n);
        }
        return out;
    }

    // What the unit made, as the unhurried consumer saw it: every sample
    // from 1 on, none missing, and the model agrees.
    uint64_t Made() {
        const Records all = Entries_Of(seen, 0, 0);
        EXPECT_TRUE(Of_Kind(seen, NuvariRecord_SamplesMissing).empty());
        EXPECT_TRUE(Of_Kind(seen, NuvariRecord_FifoFull).empty()) << "the unit was disturbed";
        EXPECT_TRUE(Of_Kind(seen, NuvariRecord_Dropped).empty());
        for (size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(all[i].index, static_cast<int64_t>(i + 1));
        }
        SimChannelState state{};
        EXPECT_TRUE(Sim_Channel_Get(unit, 0, &state));
        EXPECT_EQ(state.second, static_cast<uint16_t>(all.size())) << "the model's last sample";
        EXPECT_EQ(state.fifoCount, 0u) << "drained";
        EXPECT_FALSE(state.fifoOverflow);
        EXPECT_FALSE(state.running);
        return all.size();
    }

    // A consumer's stream against the whole: its entries are some of the
    // unit's, in order, and the dropped ones are said, exactly.
    static void ExpectExact(const Records &stream, NuvariConsumer *c, uint64_t made) {
        int64_t index = 0;
        uint64_t entries = 0;
        uint64_t said = 0;
        for (const NuvariRecord &r : stream) {
            if (r.kind == NuvariRecord_Entry) {
                EXPECT_GT(r.index, index) << "nothing twice, nothing out of order";
                EXPECT_LE(r.index, static_cast<int64_t>(made)) << "nothing the unit did not send";
                EXPECT_EQ(r.second, static_cast<uint16_t>(r.index));
                index = r.index;
                ++entries;
            } else if (r.kind == NuvariRecord_Dropped) {
                said += static_cast<uint64_t>(r.count);
            }
        }
        uint64_t delivered = 0;
        uint64_t dropped = 0;
        ASSERT_EQ(Nuvari_Consumer_Totals_Get(c, &delivered, &dropped), Ok);
        EXPECT_EQ(delivered + dropped, made);
        EXPECT_EQ(said, dropped) << "every drop said";
        EXPECT_GT(dropped, 0u) << "it did fall behind";
        ASSERT_FALSE(stream.empty());
        EXPECT_EQ(stream.back().kind, NuvariRecord_End);
    }

    int32_t unit = -1;
};

TEST_F(Delivery, AConsumerThatStopsForTwoSecondsDropsExactlyWhatDidNotFit) {
    NuvariConsumer *slow = nullptr;
    ASSERT_EQ(Nuvari_Consumer_Create(acq, 1000, &slow), Ok); // one second of entries
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    const auto pause = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < pause) {
        Collect(10);
    }
    Records stream = Drain(slow);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 2300; }));
    const Records more = Drain(slow);
    stream.insert(stream.end(), more.begin(), more.end());
    EXPECT_EQ(StopAndCollect(), 0);
    const Records rest = Drain(slow);
    stream.insert(stream.end(), rest.begin(), rest.end());
    const uint64_t made = Made();
    EXPECT_GE(made, 2300u);
    ExpectExact(stream, slow, made);
}

// A consumer thread that handles its blocks slowly and is cancelled in the middle of one.
struct Reader {
    NuvariConsumer *consumer;
    std::atomic<uint64_t> handled{0};
    Records got;
};

// Not instrumented by AddressSanitizer: a cancelled thread unwinds without
// the epilogues that unpoison its frames, and the sanitizer would take the
// stale marks for an overflow when the thread's stack is released.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize_address))
#endif
void *Reader_Run(void *arg) {
    Reader &reader = *static_cast<Reader *>(arg);
    NuvariRecord block[64];
    for (;;) {
        uint32_t n = 0;
        // Only mid-block may it die: never inside the library.
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        Nuvari_Consumer_Pull(reader.consumer, block, 64, &n, 20);
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        for (uint32_t i = 0; i < n; ++i) {
            reader.got.push_back(block[i]);
            ++reader.handled;
            usleep(200); // a cancellation point, half-way through the block
        }
    }
    return nullptr;
}

TEST_F(Delivery, AConsumerWhoseThreadDiesMidBlockNeverHoldsUpTheUnits) {
#ifdef _WIN32
    GTEST_SKIP() << "MinGW's POSIX threads cannot cancel a thread that sleeps";
#endif
    Reader reader;
    ASSERT_EQ(Nuvari_Consumer_Create(acq, 500, &reader.consumer), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, Reader_Run, &reader), 0);
    ASSERT_TRUE(Eventually([&] {
        Collect(5);
        return reader.handled >= 100 && reader.handled % 64 != 0;
    }));
    pthread_cancel(thread);
    void *result = nullptr;
    pthread_join(thread, &result);
    ASSERT_EQ(result, PTHREAD_CANCELED);
    // The run goes on without it, and its buffer fills.
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 1500; }));
    EXPECT_EQ(StopAndCollect(), 0);
    Records stream = reader.got;
    const Records rest = Drain(reader.consumer);
    stream.insert(stream.end(), rest.begin(), rest.end());
    // What the dead thread had pulled but not handled is the one gap the
    // totals cannot see: it was delivered.
    uint64_t delivered = 0;
    ASSERT_EQ(Nuvari_Consumer_Totals_Get(reader.consumer, &delivered, nullptr), Ok);
    uint64_t handledEntries = 0;
    for (const NuvariRecord &r : stream) {
        handledEntries += r.kind == NuvariRecord_Entry;
    }
    EXPECT_GE(delivered, handledEntries);
    EXPECT_LT(delivered - handledEntries, 64u) << "at most the rest of one block";
    const uint64_t made = Made();
    uint64_t dropped = 0;
    ASSERT_EQ(Nuvari_Consumer_Totals_Get(reader.consumer, nullptr, &dropped), Ok);
    EXPECT_EQ(delivered + dropped, made);
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(stream.back().kind, NuvariRecord_End);
}

TEST_F(Delivery, AFullBufferStillTakesTheEventsAndTheEnd) {
    NuvariConsumer *small = nullptr;
    ASSERT_EQ(Nuvari_Consumer_Create(acq, NUVARI_ACQUIRE_CONSUMER_MIN, &small), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 0).size() >= 200; }));
    EXPECT_EQ(StopAndCollect(), 0);
    const Records stream = Drain(small);
    const uint64_t made = Made();
    ExpectExact(stream, small, made);
    std::vector<int> kinds;
    for (const NuvariRecord &r : stream) {
        if (r.kind != NuvariRecord_Entry) {
            kinds.push_back(r.kind);
        }
    }
    EXPECT_EQ(kinds, (std::vector<int>{NuvariRecord_ChannelStarted, NuvariRecord_Dropped,
                                        NuvariRecord_ChannelStopped, NuvariRecord_End}));
    EXPECT_EQ(Entries_Of(stream, 0, 0).size(), NUVARI_ACQUIRE_CONSUMER_MIN - 1u)
        << "the first record took one place";
}

} // namespace
