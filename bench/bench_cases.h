// What is measured: for each exported function (the FIFO read at several
// sizes, the open with one to four units) the library's call and the bare
// platform calls that it makes, side by side.
#ifndef NUVARI_BENCH_BENCH_CASES_H
#define NUVARI_BENCH_BENCH_CASES_H

#include <cstdint>
#include <string>
#include <vector>

#include "bench_bus.h"

struct BenchSide {
    void (*prepare)(BenchBus &); // before every call, outside the measurement; may be null
    bool (*call)(BenchBus &);    // the measured call; false when it did not succeed
};

enum class CaseKind { Command, OpenClose, Latency };

struct BenchCase {
    std::string name;       // e.g. "Fifo_Read 512"
    std::string key;        // benchmark name stem, e.g. "Fifo_Read/512"
    CaseKind kind;
    uint32_t units;         // units present
    uint32_t entries;       // FIFO entries read, 0 for none
    uint32_t delayUs;       // every transfer's delay; 0: units answer at once
    uint32_t designedCalls; // platform calls the design makes for one call
    uint32_t policyCalls;   // and the pipe time-out policy calls we add to them
    BenchSide library;
    BenchSide bare;
    bool shared = false; // on the shared units of a state file, not private ones
};

// Who holds the target while a side of the case runs: the library's slot,
// our own pair for the bare exchanges, nobody for the bare open and close.
BenchHolder Bench_Holder_Get(const BenchCase &benchCase, bool library);

// Every case, in the order of the report. The latency case reads 512
// entries at LatencyDelayUs per transfer.
constexpr uint32_t LatencyDelayUs = 125;
const std::vector<BenchCase> &Bench_Cases();

#endif
