// Recording a channel: start it, drain its FIFO into a writer as it fills,
// stop it at the end (or on Ctrl-C) and drain what is left. Each batch the
// library delivers is written before the next read, so nothing it
// delivered is lost or written twice.
#ifndef NUVARI_TOOLS_RECORD_LOOP_H
#define NUVARI_TOOLS_RECORD_LOOP_H

#include <cstdint>
#include <cstdio>

#include "entry_writer.h"
#include "nuvari.h"

struct RecordPlan {
    int16_t id;      // an open unit
    uint8_t channel;
    uint8_t mode;
    int32_t cycle;
    double seconds;  // how long the channel runs, at most
    bool progress;   // a progress line on stderr
};

struct RecordTally {
    uint64_t entries;
    double seconds;       // from start to the last read
    int16_t fullestRead;  // the highest FIFO count one read found (512: maybe more)
    bool interrupted;     // Ctrl-C ended the run
    bool ranOut;          // the channel stopped by itself
    bool writeFailed;     // the writer failed: the run was stopped there
};

// Ok, or the first status that went wrong (the channel is still stopped
// when that is possible).
ResultCode Record_Run(const RecordPlan &plan, EntryWriter &writer, RecordTally *tally);

// "N entries from unit I channel C in S s (R entries/s) into WHERE", how the
// run ended, and a warning when a read found the FIFO at 512 or more.
void Record_Summary_Print(std::FILE *out, const char *command, const RecordPlan &plan,
                          const RecordTally &tally, const char *where);

#endif
