// The untimed pass: what one call asks of the heap and of the platform.
#include <nuvari_simulated/simulated_bus.h>

#include "bench_figures.h"

namespace {

// These calls run before the counters are read, so one-off allocations of the first calls stay out
// of the averages.
constexpr int WarmUpCalls = 2;
constexpr int CountedCalls = 16;

uint32_t Log_Calls_Of(SimCall call) {
    uint32_t n = 0;
    SimCallRecord record;
    for (uint32_t i = 0; Sim_Log_Get(i, &record) != 0; ++i) {
        n += record.call == call;
    }
    return n;
}

// Runs before every call, outside the counted span, so its own allocations are not charged to the
// call.
void Prepare(const BenchSide &side, BenchBus &bus) {
    if (side.prepare != nullptr) {
        side.prepare(bus);
    }
}

} // namespace

// The side is recognised by its address, so `side` must refer to the member of `benchCase` itself;
// a copy would be taken for the bare side.
bool Side_Count(const BenchCase &benchCase, const BenchSide &side, SideFigures *figures) {
    BenchBus bus;
    if (!Bench_Bus_Start(bus, benchCase.units, benchCase.delayUs, benchCase.entries,
                         Bench_Holder_Get(benchCase, &side == &benchCase.library),
                         benchCase.shared)) {
        Bench_Bus_Stop(bus);
        return false;
    }
    bool ok = true;
    for (int i = 0; i < WarmUpCalls; ++i) {
        Prepare(side, bus);
        // The call stands left of && so that it still runs after an earlier failure.
        ok = side.call(bus) && ok;
    }
    AllocCounts total{};
    for (int i = 0; i < CountedCalls; ++i) {
        Prepare(side, bus);
        const AllocCounts before = Alloc_Counts_Get();
        ok = side.call(bus) && ok;
        const AllocCounts taken = Alloc_Counts_Between(before, Alloc_Counts_Get());
        for (int owner = 0; owner < AllocOwner_Count; ++owner) {
            total.blocks[owner] += taken.blocks[owner];
        }
    }
    for (int owner = 0; owner < AllocOwner_Count; ++owner) {
        // Divides as doubles to keep fractions: 8 blocks over 16 calls give 0.5.
        figures->blocks[owner] = static_cast<double>(total.blocks[owner]) / CountedCalls;
    }

    Sim_Log_Enable(1);
    Prepare(side, bus);
    // Clearing after Prepare leaves only the measured call's records in the log.
    Sim_Log_Clear();
    ok = side.call(bus) && ok;
    figures->platformCalls = Sim_Log_Count();
    figures->localAllocs = Log_Calls_Of(SimCall_LocalAlloc);
    Sim_Log_Enable(0);

    figures->counted = true;
    return Bench_Bus_Stop(bus) && ok;
}
