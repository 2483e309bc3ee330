// The figures gathered for each case: the timed run's median, and from an
// untimed pass the heap blocks and platform calls of one call.
#ifndef NUVARI_BENCH_BENCH_FIGURES_H
#define NUVARI_BENCH_BENCH_FIGURES_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "bench_cases.h"

struct SideFigures {
    bool timed;                        // the timed run produced a figure
    double ns;                         // per call
    bool counted;                      // the untimed pass ran
    double blocks[AllocOwner_Count];   // heap blocks per call, by owner
    uint32_t platformCalls;            // simulated platform calls one call made
    uint32_t localAllocs;              // of which LocalAlloc
};

struct CaseFigures {
    SideFigures library;
    SideFigures bare;
};

// Runs one side of a case untimed: heap blocks per call over a number of
// calls, then the platform calls of one call with the log on. False when a
// call failed or the simulated platform saw a violation.
bool Side_Count(const BenchCase &benchCase, const BenchSide &side, SideFigures *figures);

// Heap blocks: none at all in a command on either side, and none from the
// library's own code anywhere. False, with the reasons, when broken.
bool Heap_Rule_Check(const std::vector<BenchCase> &cases, const std::vector<CaseFigures> &figures,
                     std::string *broken);

// The Markdown tables of everything but the instruction counts.
void Report_Write(std::ostream &out, const std::vector<BenchCase> &cases,
                  const std::vector<CaseFigures> &figures);

#endif
