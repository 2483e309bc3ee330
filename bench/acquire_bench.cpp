// The acquisition library's cost: twelve channels of four simulated units
// at cycle 1 (12,000 entries/s) recorded through the C API, beside a bare
// loop of Nuvari_Fifo_Read draining the same channels at the same pace, in
// the same run. Each side reports its entries, its losses (sample numbers
// missing, reads finding a FIFO full, entries dropped: all must be 0) and
// the process CPU time per entry; the engine's own cost is the difference.
//
//     nuvari_acquire_bench [--seconds=S] [benchmark options]   (S: 60 by default)
//     nuvari_acquire_bench callgrind engine|bare S             (one side, for bench/callgrind.sh)
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <nuvari_simulated/simulated_bus.h>

#include "nuvari.h"
#include "nuvari_acquire.h"

namespace {

constexpr int Units = 4;
constexpr int Channels = 3;
// At cycle 1 the 12,000 entries/s split over twelve channels come to 1,000 a second each, so a
// read every 50 ms finds about 50 entries. A different pace here would make the bare loop do more
// or fewer reads than the engine, and the two costs would no longer compare.
constexpr int64_t ReadEveryMs = 50; // the engine's pace for FIFO channels, kept by the bare loop

struct Figures {
    uint64_t entries = 0;
    uint64_t missing = 0; // sample numbers that never arrived
    uint64_t fullReads = 0;
    uint64_t dropped = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    // Set by a failed call on either side, and on the engine's side also by a UnitFailed or
    // ChannelLeftRunning record. Once set it stays set for the run.
    bool failed = false;
};

// CPU time of the whole process, so work done on threads the engine starts is counted too, while
// time spent asleep is not. Only the difference between two calls means anything: 2 s and
// 500,000,000 ns read as 2.5.
double Cpu_Seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Four private units answering 0 to 3, on real time, the call log off.
void Units_Make() {
    // Both sides run in one process and add the same four paths, so each begins from a reset
    // simulator.
    Sim_Reset();
    for (int id = 0; id < Units; ++id) {
        const std::string path = "\\\\?\\usb#bench#unit" + std::to_string(id);
        Sim_Unit_Add(path.c_str(), static_cast<uint8_t>(id));
    }
    Sim_Log_Enable(0);
    Sim_Clock_RealTime_Set(1);
}

// Runs the acquisition on the library's own threads while this thread pulls records and tallies
// them by kind. The CPU figure therefore holds the draining, the queueing and this consumer
// together.
Figures Engine_Run(double seconds) {
    Figures f;
    Units_Make();
    NuvariAcquisition *acq = nullptr;
    NuvariConsumer *consumer = nullptr;
    if (Nuvari_Acquisition_Create(&acq) != Ok) {
        f.failed = true;
        return f;
    }
    Nuvari_Acquisition_TimeBase_Set(acq, 0.001);
    // Milliseconds, so 0.5 s becomes 500. Nothing below asks the acquisition to stop: this
    // duration is what bounds the run.
    Nuvari_Acquisition_Duration_Set(acq, static_cast<uint32_t>(seconds * 1000));
    for (int16_t id = 0; id < Units; ++id) {
        for (uint8_t ch = 0; ch < Channels; ++ch) {
            // The closing pair of ones matches the cycle and start arguments Bare_Run passes.
            // Change them on both sides or the comparison breaks.
            Nuvari_Acquisition_Channel_Add(acq, id, ch, 1, 1);
        }
    }
    Nuvari_Consumer_Create(acq, 1u << 16, &consumer);
    const auto began = std::chrono::steady_clock::now();
    const double cpu = Cpu_Seconds();
    f.failed = Nuvari_Acquisition_Start(acq) != Ok;
    static NuvariRecord block[512];
    uint32_t n = 0;
    // Any status but Ok ends the loop, so the loop needs no clock of its own. Each pull waits up
    // to 100 ms for at most 512 records.
    while (Nuvari_Consumer_Pull(consumer, block, 512, &n, 100) == Ok) {
        for (uint32_t i = 0; i < n; ++i) {
            const NuvariRecord &r = block[i];
            switch (r.kind) {
            case NuvariRecord_Entry: ++f.entries; break;
            // A single record can stand for several lost samples, so its count is added, whereas a
            // FifoFull record is one read and adds one.
            case NuvariRecord_SamplesMissing: f.missing += static_cast<uint64_t>(r.count); break;
            case NuvariRecord_FifoFull: ++f.fullReads; break;
            case NuvariRecord_Dropped: f.dropped += static_cast<uint64_t>(r.count); break;
            case NuvariRecord_UnitFailed:
            case NuvariRecord_ChannelLeftRunning: f.failed = true; break;
            default: break;
            }
        }
    }
    // Destroy stands first in the condition so that it runs even when the run has failed already.
    // It also comes before the CPU reading, which makes the teardown part of the engine's cost.
    f.failed = Nuvari_Acquisition_Destroy(acq) != 0 || f.failed;
    f.cpuSeconds = Cpu_Seconds() - cpu;
    f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return f;
}

// One FIFO read of a channel, its sample numbers followed.
void Bare_Take(int16_t id, uint8_t ch, uint16_t &last, Figures &f) {
    static thread_local int32_t first[NUVARI_FIFO_READ_MAX];
    static thread_local int32_t second[NUVARI_FIFO_READ_MAX];
    // Goes in as the room in the two arrays and comes back as the number of entries read. A count
    // still at the maximum is what is tallied as a full FIFO.
    int16_t count = NUVARI_FIFO_READ_MAX;
    if (Nuvari_Fifo_Read(id, ch, &count, first, second) != Ok) {
        f.failed = true;
        return;
    }
    f.fullReads += count == NUVARI_FIFO_READ_MAX;
    for (int i = 0; i < count; ++i) {
        const uint16_t sample = static_cast<uint16_t>(second[i]);
        // The gap is taken modulo 65,536, so the wrap costs nothing: after 65535 the next expected
        // number is 0, and a 0 gives 0 missing. After 10, a 13 gives 13 - 11 = 2 missing. A
        // repeated number would count as 65,535.
        f.missing += static_cast<uint16_t>(sample - static_cast<uint16_t>(last + 1));
        last = sample;
    }
    f.entries += static_cast<uint64_t>(count);
}

Figures Bare_Run(double seconds) {
    Figures f;
    Units_Make();
    // Zero means the first sample of each channel is expected to carry number 1.
    uint16_t last[Units][Channels] = {};
    const auto began = std::chrono::steady_clock::now();
    const double cpu = Cpu_Seconds();
    for (int16_t id = 0; id < Units; ++id) {
        // The call is written before f.failed so that short-circuiting never skips it. The opening
        // and starting fall inside the measured time, as the engine's Start does.
        f.failed = Nuvari_Device_Open(id) != Ok || f.failed;
        for (uint8_t ch = 0; ch < Channels; ++ch) {
            f.failed = Nuvari_Cycle_Set(id, ch, 1) != Ok || f.failed;
            f.failed = Nuvari_Counter_Start(id, ch, 1) != Ok || f.failed;
        }
    }
    const auto end = began + std::chrono::duration<double>(seconds);
    auto next = began;
    // Compares the scheduled time, not the present one, so the number of rounds is fixed: 60 s at
    // 50 ms gives 1,200 rounds, however late some of them run. A failed call ends the loop early.
    while (next < end && !f.failed) {
        for (int16_t id = 0; id < Units; ++id) {
            for (uint8_t ch = 0; ch < Channels; ++ch) {
                Bare_Take(id, ch, last[id][ch], f);
            }
        }
        // Advanced from the previous due time rather than from now, so delays do not add up. After
        // a late round sleep_until returns at once until the schedule is caught up.
        next += std::chrono::milliseconds(ReadEveryMs);
        std::this_thread::sleep_until(next);
    }
    for (int16_t id = 0; id < Units; ++id) {
        for (uint8_t ch = 0; ch < Channels; ++ch) {
            // Stopped first, then read once more, so that the entries gathered since the last
            // round are counted. This runs after a failure too, and every unit is closed.
            Nuvari_Counter_Stop(id, ch);
            Bare_Take(id, ch, last[id][ch], f);
        }
        Nuvari_Device_Close(id);
    }
    f.cpuSeconds = Cpu_Seconds() - cpu;
    f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return f;
}

// Shared by both benchmarks and the table heading. main sets it before any benchmark runs; the
// callgrind form takes its length from its own argument instead.
double seconds = 60;
Figures figures[2]; // engine, bare: the last run of each

void Side_Run(benchmark::State &state, bool engine) {
    for (auto _ : state) {
        const Figures f = engine ? Engine_Run(seconds) : Bare_Run(seconds);
        figures[engine ? 0 : 1] = f;
        // The benchmarks are registered with manual time, so the time reported is the wall time
        // measured inside the run, without the making of the units.
        state.SetIterationTime(f.wallSeconds);
        state.counters["entries"] = static_cast<double>(f.entries);
        state.counters["lost"] = static_cast<double>(f.missing + f.dropped);
        state.counters["full_reads"] = static_cast<double>(f.fullReads);
        state.counters["cpu_us_per_entry"] =
            f.entries > 0 ? 1e6 * f.cpuSeconds / static_cast<double>(f.entries) : 0;
        if (f.failed || f.missing > 0 || f.dropped > 0 || f.fullReads > 0 || f.entries == 0) {
            state.SkipWithError("entries were lost, a FIFO was found full, or a call failed");
        }
    }
}

void Table_Print() {
    const Figures &e = figures[0];
    const Figures &b = figures[1];
    // A side left out by a benchmark filter, or one that read nothing, has no cost per entry to
    // divide by, so no table is printed.
    if (e.entries == 0 || b.entries == 0) {
        return;
    }
    const double engineUs = 1e6 * e.cpuSeconds / static_cast<double>(e.entries);
    const double bareUs = 1e6 * b.cpuSeconds / static_cast<double>(b.entries);
    std::printf("\nAcquisition, 12 channels of 4 simulated units at cycle 1 for %.0f s "
                "(process CPU time per entry):\n\n",
                seconds);
    std::printf("| Side | Entries | Lost | FIFO found full | CPU time | Per entry |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    std::printf("| Engine, through the C API | %llu | %llu | %llu | %.3f s | %.3f us |\n",
                static_cast<unsigned long long>(e.entries),
                static_cast<unsigned long long>(e.missing + e.dropped),
                static_cast<unsigned long long>(e.fullReads), e.cpuSeconds, engineUs);
    std::printf("| Bare loop of Nuvari_Fifo_Read | %llu | %llu | %llu | %.3f s | %.3f us |\n",
                static_cast<unsigned long long>(b.entries),
                static_cast<unsigned long long>(b.missing + b.dropped),
                static_cast<unsigned long long>(b.fullReads), b.cpuSeconds, bareUs);
    // The factor is the extra cost over the bare loop, not the ratio of the two totals: 5 us
    // against 2 us prints 3 us and 1.50x.
    std::printf("\nThe engine's own cost: %.3f us per entry (%.2fx the bare loop's %.3f us).\n",
                engineUs - bareUs, (engineUs - bareUs) / bareUs, bareUs);
}

} // namespace

int main(int argc, char **argv) {
    // Simulated units only, whatever the platform could also offer.
    setenv("NUVARI_UNITS", "sim", 1);
    // Skips the benchmark library altogether, so a profile holds one side only. Any word other
    // than "engine" runs the bare loop.
    if (argc == 4 && std::strcmp(argv[1], "callgrind") == 0) {
        const bool engine = std::strcmp(argv[2], "engine") == 0;
        const Figures f = engine ? Engine_Run(std::atof(argv[3])) : Bare_Run(std::atof(argv[3]));
        std::printf("entries %llu\n", static_cast<unsigned long long>(f.entries));
        return f.failed || f.entries == 0 ? 1 : 0;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
            seconds = std::atof(argv[i] + 10);
            // Closes the gap so the benchmark library gets only its own options. Stepping i back
            // then examines the argument that moved into this place.
            for (int j = i; j + 1 < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            --i;
        }
    }
    benchmark::RegisterBenchmark("Acquire_12_channels/engine",
                                 [](benchmark::State &s) { Side_Run(s, true); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("Acquire_12_channels/bare",
                                 [](benchmark::State &s) { Side_Run(s, false); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Table_Print();
    // Bare_Run has no queue and never sets dropped, so only the engine's is added. A side that did
    // not run keeps its zeros and does not fail the program.
    const bool lost = figures[0].missing + figures[0].dropped + figures[0].fullReads +
                          figures[1].missing + figures[1].fullReads >
                      0;
    return lost || figures[0].failed || figures[1].failed ? 1 : 0;
}
