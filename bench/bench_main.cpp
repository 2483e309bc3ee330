// The benchmark program: every case's library side and bare side timed by
// Google Benchmark, then an untimed pass for heap blocks and platform calls.
// --table=FILE writes the Markdown tables there. Exits non-zero when a case
// fails or a heap block turns up where none may be.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "bench_figures.h"

namespace {

// The median of repeated runs where there are repetitions, else the one run.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                continue;
            }
            const std::string &name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                ns[name] = run.GetAdjustedRealTime();
                medians[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians[name]) {
                ns[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

private:
    std::map<std::string, bool> medians;
};

std::string Side_Name(const BenchCase &c, bool library) {
    return c.key + (library ? "/library" : "/bare");
}

void Case_Measure(benchmark::State &state, const BenchCase &c, bool library) {
    const BenchSide &side = library ? c.library : c.bare;
    BenchBus bus;
    if (!Bench_Bus_Start(bus, c.units, c.delayUs, c.entries, Bench_Holder_Get(c, library),
                         c.shared)) {
        Bench_Bus_Stop(bus);
        state.SkipWithError("the bus could not be set up");
        return;
    }
    bool ok = true;
    if (side.prepare == nullptr) {
        for (auto _ : state) {
            ok = side.call(bus) && ok;
        }
    } else {
        // What prepares a call stays outside the time.
        for (auto _ : state) {
            side.prepare(bus);
            const auto start = std::chrono::steady_clock::now();
            ok = side.call(bus) && ok;
            const auto end = std::chrono::steady_clock::now();
            state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        }
    }
    if (!Bench_Bus_Stop(bus) || !ok) {
        state.SkipWithError("a call failed or the simulated platform saw a violation");
    }
}

void Cases_Register(const std::vector<BenchCase> &cases) {
    for (const BenchCase &c : cases) {
        for (bool library : {true, false}) {
            benchmark::internal::Benchmark *b = benchmark::RegisterBenchmark(
                Side_Name(c, library).c_str(),
                [&c, library](benchmark::State &state) { Case_Measure(state, c, library); });
            b->Unit(benchmark::kNanosecond);
            if ((library ? c.library : c.bare).prepare != nullptr) {
                b->UseManualTime();
            } else {
                b->UseRealTime();
            }
        }
    }
}

// Takes our own flag out of argv before Google Benchmark sees the rest.
std::string Table_Path_Take(int *argc, char **argv) {
    std::string path;
    int kept = 0;
    for (int i = 0; i < *argc; ++i) {
        if (std::strncmp(argv[i], "--table=", 8) == 0) {
            path = argv[i] + 8;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return path;
}

} // namespace

int main(int argc, char **argv) {
    Alloc_Owners_Find();
    // The latency model sleeps per transfer; without this the kernel may add
    // its default 50 µs of slack to every one of those sleeps.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const std::string tablePath = Table_Path_Take(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    const std::vector<BenchCase> &cases = Bench_Cases();
    Cases_Register(cases);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    bool ok = true;
    std::vector<CaseFigures> figures(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        for (bool library : {true, false}) {
            SideFigures &side = library ? figures[i].library : figures[i].bare;
            const auto timed = reporter.ns.find(Side_Name(cases[i], library));
            side.timed = timed != reporter.ns.end();
            side.ns = side.timed ? timed->second : 0;
            // The delayed case only waits longer; its blocks and calls are those of the
            // same read at once.
            if (cases[i].kind != CaseKind::Latency &&
                !Side_Count(cases[i], library ? cases[i].library : cases[i].bare, &side)) {
                std::cerr << Side_Name(cases[i], library) << ": the untimed pass failed\n";
                ok = false;
            }
        }
    }
    std::string broken;
    if (!Heap_Rule_Check(cases, figures, &broken)) {
        std::cerr << broken;
        ok = false;
    }
    if (!tablePath.empty()) {
        std::ofstream table(tablePath);
        Report_Write(table, cases, figures);
        if (!table) {
            std::cerr << tablePath << ": could not be written\n";
            ok = false;
        }
    } else {
        std::cout << "\n";
        Report_Write(std::cout, cases, figures);
    }
    benchmark::Shutdown();
    return ok ? 0 : 1;
}
