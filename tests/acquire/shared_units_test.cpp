// The acquisition on the shared simulated units, with another program (the
// nuvari tool) pulling a unit out and putting it back: the recording says
// so, picks the unit up again and goes on. Each test has a runtime folder
// of its own, so it never touches the user's units.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nuvari_simulated/simulated_bus.h>

#include "acquire_records.h"
#include "tool_process.h"

namespace {

class SharedAcquisition : public ::testing::Test {
protected:
    void SetUp() override {
        Sim_Reset();
        units = Scratch_Dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        setenv("XDG_RUNTIME_DIR", units.c_str(), 1);
        ASSERT_EQ(Sim_Shared_Use(), 1);
        ASSERT_EQ(Nuvari_Acquisition_Create(&acq), Ok);
        ASSERT_EQ(Nuvari_Consumer_Create(acq, 1u << 20, &consumer), Ok);
    }

    void TearDown() override {
        Nuvari_Acquisition_Destroy(acq);
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        Sim_Reset();
        std::filesystem::remove_all(units);
    }

    // nuvari on the same units, as another program.
    ToolRun Nuvari(const std::vector<std::string> &args) {
        const std::string dir = Scratch_Dir("run" + std::to_string(runs++));
        const ToolRun run = Tool_Wait(Tool_Spawn(args, std::nullopt, dir, units), dir);
        std::filesystem::remove_all(dir);
        return run;
    }

    bool CollectUntil(const std::function<bool(const Records &)> &done) {
        return Records_Collect_Until(consumer, seen, done);
    }

    bool Seen(NuvariRecordKind kind) {
        return CollectUntil([kind](const Records &r) { return !Of_Kind(r, kind).empty(); });
    }

    std::string units;
    int runs = 0;
    NuvariAcquisition *acq = nullptr;
    NuvariConsumer *consumer = nullptr;
    Records seen;
};

TEST_F(SharedAcquisition, AUnitAnotherProgramUnplugsAndPlugsIsPickedUpAgain) {
    ASSERT_EQ(Nuvari_Acquisition_TimeBase_Set(acq, 0.001), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Retry_Set(acq, 20, 0), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 0, 1, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Channel_Add(acq, 2, 0, 1, 1), Ok);
    ASSERT_EQ(Nuvari_Acquisition_Start(acq), Ok);
    ASSERT_TRUE(CollectUntil([](const Records &r) { return Entries_Of(r, 0, 1).size() >= 100; }));
    const ToolRun unplug = Nuvari({"sim", "unplug", "0"});
    ASSERT_EQ(unplug.exit, 0) << unplug.err;
    ASSERT_TRUE(Seen(NuvariRecord_UnitUnplugged));
    const size_t other = Entries_Of(seen, 2, 0).size();
    const ToolRun plug = Nuvari({"sim", "plug", "0"});
    ASSERT_EQ(plug.exit, 0) << plug.err;
    ASSERT_TRUE(Seen(NuvariRecord_UnitBack));
    const size_t before = Entries_Of(seen, 0, 1).size();
    ASSERT_TRUE(CollectUntil([&](const Records &r) {
        return Entries_Of(r, 0, 1).size() >= before + 100;
    }));
    int32_t left = -1;
    ASSERT_EQ(Nuvari_Acquisition_Stop(acq, &left), Ok);
    EXPECT_EQ(left, 0);
    CollectUntil([](const Records &r) { return !r.empty() && r.back().kind == NuvariRecord_End; });
    EXPECT_GT(Entries_Of(seen, 2, 0).size(), other) << "the other unit went on meanwhile";
    for (const NuvariRecord &r : Of_Kind(seen, NuvariRecord_UnitUnplugged)) {
        EXPECT_EQ(r.unit, 0);
    }
    int64_t index = 0;
    for (const NuvariRecord &e : Entries_Of(seen, 0, 1)) {
        EXPECT_GT(e.index, index);
        index = e.index;
    }
    // Stopped and let go: another program finds the channel stopped.
    const ToolRun show = Nuvari({"show", "0"});
    EXPECT_EQ(show.exit, 0) << show.err;
    EXPECT_NE(show.out.find("\n      1  stopped"), std::string::npos) << show.out;
}

} // namespace
