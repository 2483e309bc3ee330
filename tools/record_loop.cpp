/*
 * Records one channel for a limited time: sets its cycle, starts it, moves entries from the FIFO
 * to the writer in batches, stops it, then empties the FIFO. Batch_Take does the moving both in
 * the timed loop and in the final drain, and the tally it fills feeds the progress line and the
 * closing summary. The first failing status becomes the return value, while a failed write shows
 * only in the tally.
 */
#include "record_loop.h"

#include <cstdio>

#include "fifo_take.h"
#include "terminal.h"

namespace {

constexpr uint32_t PollMs = 20; // wait between reads that found little
constexpr double ProgressEvery = 0.25;

// One read of up to 512 entries, written out at once.
ResultCode Batch_Take(const RecordPlan &plan, EntryWriter &writer, RecordTally *tally,
                      int *taken) {
    int32_t first[FifoReadMost];
    int32_t second[FifoReadMost];
    const ResultCode r = Fifo_Take(plan.id, plan.channel, FifoReadMost, first, second, taken);
    if (r == Ok && *taken > tally->fullestRead) {
        tally->fullestRead = static_cast<int16_t>(*taken);
    }
    // Entries that arrive along with a failing status are still written, since taken is tested
    // here and not r.
    if (*taken > 0 && !Entry_Writer_Put(writer, first, second, *taken)) {
        tally->writeFailed = true;
    }
    tally->entries += static_cast<uint64_t>(*taken);
    return r;
}

void Progress_Show(const RecordTally &t, double elapsed) {
    const double rate = elapsed > 0 ? static_cast<double>(t.entries) / elapsed : 0;
    // The carriage return goes back to the line's start and the escape clears to its end, so a
    // shorter line leaves no remains of a longer one.
    std::fprintf(stderr, "\r%llu entries  %.0f entries/s  %.1f s\x1b[K",
                 static_cast<unsigned long long>(t.entries), rate, elapsed);
    std::fflush(stderr);
}

} // namespace

ResultCode Record_Run(const RecordPlan &plan, EntryWriter &writer, RecordTally *tally) {
    *tally = RecordTally{};
    ResultCode r = Nuvari_Cycle_Set(plan.id, plan.channel, plan.cycle);
    if (r == Ok) {
        r = Nuvari_Counter_Start(plan.id, plan.channel, plan.mode);
    }
    if (r != Ok) {
        return r;
    }
    const double begin = Terminal_Seconds_Now();
    double shown = 0;
    for (;;) {
        const double elapsed = Terminal_Seconds_Now() - begin;
        tally->interrupted = Interrupt_Seen();
        // Tested ahead of the read, so a plan of 0 seconds goes straight to the stop and the final
        // drain.
        if (tally->interrupted || elapsed >= plan.seconds) {
            break;
        }
        if (plan.progress && elapsed - shown >= ProgressEvery) {
            Progress_Show(*tally, elapsed);
            shown = elapsed;
        }
        int taken = 0;
        r = Batch_Take(plan, writer, tally, &taken);
        if (r != Ok || tally->writeFailed) {
            break;
        }
        if (taken >= FifoReadMost / 2) {
            continue; // the FIFO is filling fast: read again at once
        }
        // The status is asked for only after an empty read, so waiting entries are taken first;
        // one sampled between the two calls is left to the drain after the stop.
        if (taken == 0) {
            uint8_t running = 1;
            r = Nuvari_Status_Read(plan.id, plan.channel, &running);
            tally->ranOut = r == Ok && running == 0;
            if (r != Ok || tally->ranOut) {
                break;
            }
        }
        const double leftMs = (plan.seconds - (Terminal_Seconds_Now() - begin)) * 1000;
        if (leftMs > 0) {
            // With 50 ms left this waits 20 ms, with 7.4 ms left 8 ms; the added 1 keeps a
            // remainder under 1 ms from becoming a wait of 0.
            Interrupt_Sleep_Ms(leftMs < PollMs ? static_cast<uint32_t>(leftMs) + 1 : PollMs);
        }
    }
    // Reached from every break above, failures included; r keeps an earlier failure ahead of one
    // from the stop.
    const ResultCode stopped = Nuvari_Counter_Stop(plan.id, plan.channel);
    if (r == Ok) {
        r = stopped;
    }
    // What the unit sampled before the stop is still in its FIFO.
    int taken = FifoReadMost;
    // Starting taken at the full size forces a first read, and a read short of it ends the drain:
    // 1100 waiting entries come as 512, 512 and 76.
    while (r == Ok && !tally->writeFailed && taken == FifoReadMost) {
        r = Batch_Take(plan, writer, tally, &taken);
    }
    tally->seconds = Terminal_Seconds_Now() - begin;
    if (plan.progress) {
        Progress_Show(*tally, tally->seconds);
        std::fputc('\n', stderr);
    }
    return r;
}

void Record_Summary_Print(std::FILE *out, const char *command, const RecordPlan &plan,
                          const RecordTally &t, const char *where) {
    const double rate = t.seconds > 0 ? static_cast<double>(t.entries) / t.seconds : 0;
    const char *ending = t.interrupted ? ", ended by Ctrl-C"
                         : t.ranOut    ? ", the channel stopped by itself"
                                       : "";
    std::fprintf(out, "nuvari %s: %llu %s from unit %d channel %d in %.2f s "
                         "(%.0f entries/s) into %s%s\n",
                 command, static_cast<unsigned long long>(t.entries),
                 t.entries == 1 ? "entry" : "entries", plan.id, plan.channel, t.seconds, rate,
                 where, ending);
    if (t.fullestRead == FifoReadMost) {
        std::fprintf(out, "nuvari %s: warning: a read found 512 entries or more waiting; "
                             "the unit may have dropped entries when its FIFO was full: try a "
                             "longer cycle\n",
                     command);
    }
}
