// The acquisition over the USB platform, on a unit emulated in a umockdev
// testbed: the unit is pulled out in the middle of a FIFO read and put back
// at another address; the recording says so, picks it up again and goes on.
// Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nuvari_usb/usb_units.h>

#include "acquire_records.h"
#include "usb_emulator.h"

namespace {

// Real units: this program must not inherit a choice of simulated ones.
const int RealUnitsChosen = unsetenv("NUVARI_UNITS");

DeviceSpec Unit(uint8_t port, int id) {
    DeviceSpec spec;
    spec.port = port;
    spec.idReply = id;
    return spec;
}

class UsbAcquisition : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RealUnitsChosen, 0);
        setenv("NUVARI_USB_IDS", "1d50:60c5", 1);
        ASSERT_EQ(Nuvari_Acquisition_Create(&acq), Ok);
        ASSERT_EQ(Nuvari_Consumer_Create(acq, 1u << 20, &consumer), Ok);
    }

    // Nothing of libusb or of the platform is left behind.
    void TearDown() override {
        Nuvari_Acquisition_Destroy(acq);
        for (int kind = 0; kind < UsbResource_Count; ++kind) {
            EXPECT_EQ(Usb_Live_Get(static_cast<UsbResource>(kind)), 0u) << "kind " << kind;
        }
    }

    bool CollectUntil(const std::function<bool(const Records &)> &done) {
        return Records_Collect_Until(consumer, seen, done);
    }

    bool Seen(NuvariRecordKind kind) {
        return CollectUntil([kind](const Records &r) { return !Of_Kind(r, kind).empty(); });
    }

    UsbEmulator bus;
    NuvariAcquisition *acq = nullptr;
    NuvariConsumer *consumer = nullptr;
    Records seen;
};

TEST_F(UsbAcquisition, AUnitRemovedMidReadAndPutBackIsPickedUpAgain) {
    const int first = bus.Device_Add(Unit(1, 2));
    ASSERT_EQ(Nuvari_Acquisition_Retry_Set(acq, 20, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 2, 0, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 2, 0).size() >= 100; }));
    // The count reply of the next read arrives; its first chunk never does.
    bus.Unplug_After_Reads(first, 1);
    ASSERT_TRUE(Seen(NuvariRecord_UnitFailed));
    bus.Device_Remove(first);
    ASSERT_TRUE(Seen(NuvariRecord_UnitUnplugged));
    const int again = bus.Device_Add(Unit(2, 2));
    ASSERT_TRUE(Seen(NuvariRecord_UnitBack));
    const size_t before = Entries_Of(seen, 2, 0).size();
    ASSERT_TRUE(CollectUntil([&](const Records &r) {
        return Entries_Of(r, 2, 0).size() >= before + 100;
    }));
    int32_t left = -1;
    ASSERT_EQ(Nuvari_Acquisition_Stop(acq, &left), Ok);
    EXPECT_EQ(left, 0);
    CollectUntil([](const Records &r) { return !r.empty() && r.back().kind == NuvariRecord_End; });
    const Records failed = Of_Kind(seen, NuvariRecord_UnitFailed);
    EXPECT_EQ(failed.at(0).call, NuvariCall_FifoRead);
    EXPECT_EQ(failed.at(0).status, TransferFailed);
    // The index goes on across the restart; the new run numbers from 1.
    const NuvariRecord restart = Of_Kind(seen, NuvariRecord_ChannelStarted).at(1);
    int64_t index = 0;
    int64_t base = -1;
    for (const NuvariRecord &e : Entries_Of(seen, 2, 0)) {
        EXPECT_GT(e.index, index);
        if (e.monoNs > restart.monoNs && base < 0) {
            base = index;
        }
        if (base >= 0) {
            EXPECT_EQ(e.second, static_cast<uint16_t>(e.index - base)) << "as the unit numbered it";
        }
        index = e.index;
    }
    EXPECT_GE(base, 0);
    EXPECT_FALSE(bus.Model_Get(again).channels[0].state.running) << "stopped at the end";
}

} // namespace
