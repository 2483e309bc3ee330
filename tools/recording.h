// Recording channels of up to four units at once: every channel started,
// each unit's FIFOs drained on a thread of the unit's own (so a slow or
// failing unit never stalls the others) into the writers as they fill,
// every channel stopped at the end (after the duration, on a signal, when
// the output goes away, or when all have stopped by themselves) and what
// they still hold drained. Each batch the library delivers is written
// before the next read, so nothing it delivered is lost or written twice.
#ifndef NUVARI_TOOLS_RECORDING_H
#define NUVARI_TOOLS_RECORDING_H

#include <vector>

#include "recording_file.h"

struct Recording {
    std::vector<RecordedChannel> channels;
    std::vector<EntryWriter *> writers; // the writer of each channel
    std::vector<ChannelTally> tallies;  // filled by the run, one a channel
    double seconds = 0;                 // how long the channels run; 0: until a signal
    bool progress = false;              // a progress line on stderr
    double began = 0;                   // steady clock at the beginning
};

// Sets each channel's cycle (not in mode 0) and starts it, in order, on
// open units; notes when each start returned. On a failure the channels
// already started are stopped again, *failed names the channel at fault,
// and its status is returned.
ResultCode Recording_Channels_Start(Recording &recording, size_t *failed);

// Drains until the end, stops every channel and drains again; each unit's
// failures stay in its channels' tallies. Returns how the run ended.
RecordingEnd Recording_Run(Recording &recording);

// The summary on `out`: one line for the whole and one a channel, and a
// warning for each channel that may have lost entries.
void Recording_Summary_Print(std::FILE *out, const char *command, const Recording &recording,
                             const RecordingEnd &end, const std::string &where);

#endif
