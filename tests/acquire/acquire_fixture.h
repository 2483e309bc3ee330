// An acquisition on private simulated units: a fresh bus and acquisition
// per test, one consumer that collects every record, and helpers to read
// the stream. The teardown destroys the acquisition first, so that the
// ledger check of SimTest sees what it left behind.
#ifndef NUVARI_TESTS_ACQUIRE_FIXTURE_H
#define NUVARI_TESTS_ACQUIRE_FIXTURE_H

#include "acquire_records.h"
#include "support/simulated_fixture.h"

class AcquisitionTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(Nuvari_Acquisition_Create(&acq), Ok);
        ASSERT_EQ(Nuvari_Consumer_Create(acq, 1u << 20, &consumer), Ok);
    }

    void TearDown() override {
        Nuvari_Acquisition_Destroy(acq);
        acq = nullptr;
        SimTest::TearDown();
    }

    // Whatever the consumer holds now, added to `seen`.
    void Collect(uint32_t waitMs = 0) {
        NuvariRecord block[512];
        uint32_t n = 0;
        while (Nuvari_Consumer_Pull(consumer, block, 512, &n, waitMs) == Ok && n > 0) {
            seen.insert(seen.end(), block, block + n);
            waitMs = 0;
        }
    }

    // Collects until `done` holds on what was seen (or 10 s pass).
    bool CollectUntil(const std::function<bool(const Records &)> &done) {
        return Records_Collect_Until(consumer, seen, done);
    }

    // Collects until a record of `kind` has been seen (or 10 s pass).
    bool CollectUntilKind(NuvariRecordKind kind, size_t count = 1) {
        return CollectUntil([&](const Records &r) { return Of_Kind(r, kind).size() >= count; });
    }

    // Stops the acquisition and collects everything up to its End record.
    int32_t StopAndCollect() {
        int32_t left = -1;
        EXPECT_EQ(Nuvari_Acquisition_Stop(acq, &left), Ok);
        NuvariRecord block[512];
        uint32_t n = 0;
        ResultCode r;
        while ((r = Nuvari_Consumer_Pull(consumer, block, 512, &n, 0)) == Ok) {
            seen.insert(seen.end(), block, block + n);
        }
        EXPECT_EQ(r, AcquireEnded);
        EXPECT_FALSE(seen.empty());
        if (!seen.empty()) {
            EXPECT_EQ(seen.back().kind, NuvariRecord_End) << "the End record comes last";
        }
        return left;
    }

    static bool Running(int32_t unit, uint8_t channel) {
        SimChannelState state{};
        EXPECT_TRUE(Sim_Channel_Get(unit, channel, &state));
        return state.running != 0;
    }

    NuvariAcquisition *acq = nullptr;
    NuvariConsumer *consumer = nullptr;
    Records seen;
};

#endif
