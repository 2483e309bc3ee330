// A recording as it leaves the tool: one file (or the standard output)
// that says what it is before its entries, and how the run ended after them.
// CSV carries the metadata as `#` lines (pandas: comment='#'); JSON lines
// as a first object {"recording":...} and a last {"summary":...}; JSON as
// one document {"recording":..., "entries":[...], "summary":...}, each entry
// on a line of its own. Each batch goes out in one write, unbuffered, so a
// failed write tells which entries reached the output; several threads may
// write to one file.
#ifndef NUVARI_TOOLS_RECORDING_FILE_H
#define NUVARI_TOOLS_RECORDING_FILE_H

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nuvari.h"

enum class EntryFormat { Csv, JsonLines, Json };
enum class TimeFormat { Seconds, Iso };

// "csv", "jsonl" or "json"; false for anything else.
bool Entry_Format_Parse(const std::string &name, EntryFormat *format);
// The formats' names, in that order, for --format.
std::vector<std::string> Entry_Format_Names();
// By the path's extension (.csv, .jsonl, .json, in any case); CSV for "-"
// and a name without one. False for an extension that is none of these.
bool Entry_Format_For_Path(const std::string &path, EntryFormat *format);

// One channel of a recording: where it is and how it was started.
struct RecordedChannel {
    int16_t unit;
    uint8_t channel;
    uint8_t mode;
    int32_t cycle;    // as set; mode 0 sets none
    double startedAt; // seconds after the recording began, when its start returned
};

// What happened on one channel, for the summary.
struct ChannelTally {
    uint64_t entries = 0;
    uint32_t fullReads = 0; // reads that found the FIFO at the most a read delivers
    uint64_t missing = 0;   // mode 1: sample numbers that never arrived
    bool sampled = false;   // mode 1: a sample number seen, the last in lastSample
    uint16_t lastSample = 0;
    uint64_t unwritten = 0; // read from the unit, but lost: the output failed before them
    bool ranOut = false;    // the channel stopped by itself
    ResultCode failure = Ok;
    const char *failedCall = ""; // the call that failed: "FIFO read", "status read", "stop"
};

bool Tally_Lost_May(const ChannelTally &tally);

struct RecordingEnd {
    double seconds;      // from the beginning to the last read
    std::string reason;  // how the run ended, in words
};

struct EntryWriter {
    std::FILE *file = nullptr;
    std::string where; // the path, or "the standard output"
    EntryFormat format = EntryFormat::Csv;
    TimeFormat time = TimeFormat::Seconds;
    double beganUnix = 0; // host clock at the beginning of the recording
    std::vector<RecordedChannel> channels; // those written here
    std::mutex lock;
    bool entryWritten = false; // JSON: a comma before the next entry
    long long startedAt = -1;  // where the file was at the start; -1: not a file
    long long kept = 0;        // bytes written whole since then
    bool failed = false;
    int error = 0;           // errno of the write that failed
    bool pipeClosed = false; // the reader of the output went away
};

// The metadata, before any entry: the first use of the writer's file.
// False when the write failed.
bool Entry_Writer_Start(EntryWriter &writer, const std::string &tool);
// A batch of one channel's entries, delivered by the read at `readAt`
// seconds after the beginning, numbered from `firstNumber`: how many of them
// reached the output whole. Fewer than `count` when the write failed (then
// every later one fails too); a file is cut back to its last whole entry.
int Entry_Writer_Put(EntryWriter &writer, const RecordedChannel &channel, double readAt,
                     uint64_t firstNumber, const int32_t *first, const int32_t *second,
                     int count);
// The summary of the channels written here; `tallies` parallels `channels`.
bool Entry_Writer_End(EntryWriter &writer, const RecordingEnd &end,
                      const std::vector<ChannelTally> &tallies);

#endif
