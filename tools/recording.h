// A recording on the acquisition engine: the channels of the metadata
// started by one acquisition, its records pulled on this thread and handed
// to the writers (each a file, with the channels it is given), the tallies
// counted from what was written, and every channel stopped at the end
// (after the duration, on a signal, when the output goes away, when all
// have stopped by themselves). What the engine could not stop is counted
// and said.
#ifndef NUVARI_TOOLS_RECORDING_H
#define NUVARI_TOOLS_RECORDING_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "record_format.h"

struct RecordingOutput {
    std::unique_ptr<RecordWriter> writer;
    std::vector<size_t> channels; // indexes into the metadata's channels; empty: all
};

struct Recording {
    RecordingMeta meta;     // units and channels as asked; filled in as it runs
    std::vector<RecordingOutput> outputs;
    double seconds = 0;     // how long it runs; 0: until a signal
    bool progress = false;  // a progress line on stderr
    // Filled by the run:
    bool outputFailed = false;
    bool pipeClosed = false;
    int writeError = 0;          // errno of the first write that failed
    uint64_t unwritten = 0;      // entries delivered but lost: the output failed before them
    int32_t leftRunning = 0;
    NuvariRecord startFailure{}; // the UnitFailed of a start that failed
};

// Runs it to its end. Returns Ok, or the status of a start that failed
// (then nothing was written, and startFailure names the unit and channel).
ResultCode Recording_Run(Recording &recording);

// The exit code of a run that started: the output first, then channels
// left running, then a failure that had not passed, then losses.
int Recording_Exit(const Recording &recording);

// The summary on `out`: one line for the whole and one a channel, with a
// warning for each loss and each channel left running.
void Recording_Summary_Print(std::FILE *out, const char *command, const Recording &recording,
                             const std::string &where);

#endif
