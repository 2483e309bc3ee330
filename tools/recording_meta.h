// What a recording is, in one structure every writer and reader shares: who
// made it, on which host, with which command, on which units (simulated or
// real, and where), each channel's mode, cycle and period, the time base,
// what the two values mean in each mode, and, once it has ended, when and
// why, with a tally a channel. The text writers put it in `#` lines (CSV)
// or a "recording" object (JSON); another writer puts the same fields where
// its format keeps them.
#ifndef NUVARI_TOOLS_RECORDING_META_H
#define NUVARI_TOOLS_RECORDING_META_H

#include <cstdint>
#include <string>
#include <vector>

#include "nuvari_acquire.h"

enum class TimeFormat { Seconds, Iso };

struct UnitMeta {
    int16_t id = 0;
    bool simulated = false;
    std::string path; // the interface path the unit was found by; "" when not known
    int bus = -1;     // USB bus and address of a real unit; -1 when not known
    int address = -1;
};

// A unit gathered from a publisher (record --from): the recording's unit id
// is its key for the pair of the publisher and the publisher's own number
// of the unit.
struct UnitSource {
    std::string publisher;
    int16_t unit = -1;
};

// What happened on one channel, counted from the records.
struct ChannelTally {
    uint64_t entries = 0;
    uint32_t fullReads = 0;    // reads that found the FIFO full
    uint64_t missing = 0;      // sample numbers that never arrived
    uint32_t unplugged = 0;    // times its unit was unplugged
    uint32_t back = 0;         // times its unit came back
    bool ranOut = false;       // stopped by itself
    bool lost = false;         // its unit was given up
    bool leftRunning = false;  // could not be stopped
    int16_t failure = Ok;      // the last failure of its unit, Ok when none
    uint8_t failedCall = 255;  // NuvariCall of that failure
    bool failing = false;      // that failure had not passed by the end
};

struct ChannelMeta {
    int16_t unit = 0;
    uint8_t channel = 0;
    uint8_t mode = 0;
    int32_t cycle = 0;      // as set; 0 in mode 0, which sets none
    double started = -1;    // seconds after began, when its first start returned
    ChannelTally tally;
};

struct RecordingMeta {
    std::string toolVersion;    // e.g. "1.4.0"
    std::string libraryVersion; // the library the tool was built with
    std::string host;
    std::string command;        // the user's command line
    std::string note;           // --note
    int64_t beganUtcNs = 0;     // when the acquisition started
    int64_t beganMonoNs = 0;    // the same moment on the acquisition's clock
    TimeFormat time = TimeFormat::Seconds;
    double timeBase = 0;        // seconds a cycle step; 0: not known
    std::string timeBaseFrom;   // where it came from ("--tick", "the simulated units")
    uint32_t pollMs = NUVARI_ACQUIRE_POLL_MS_DEFAULT; // mode 0 channels are read this often
    std::vector<UnitMeta> units;
    std::vector<ChannelMeta> channels;
    // Gathered (record --from): units and channels are learned as they first
    // deliver, a unit for each (publisher, unit) pair, its publisher in
    // `sources`; there is no one time base, so each record's sample time is
    // its publisher's, where that publisher knew one.
    bool gathered = false;
    std::vector<UnitSource> sources; // gathered: each unit id's publisher; else empty
    uint64_t dropped = 0;       // entries the tool's own buffer could not keep
    // Known once it has ended:
    bool ended = false;
    int64_t endedUtcNs = 0;
    double seconds = 0;         // from began to the end
    std::string reason;         // how it ended, in words
};

// A channel's sampling period in seconds (cycle times the time base); 0
// when it has none (mode 0) or the time base is not known.
double Channel_Period(const RecordingMeta &meta, const ChannelMeta &channel);
// What the first and second values hold in a mode, as the units define it.
const char *Mode_First_Meaning(int mode);
const char *Mode_Second_Meaning(int mode);
const char *Mode_Name(int mode);
// The meaning of each column the text formats write.
struct ColumnMeaning {
    const char *name;
    const char *meaning;
};
extern const ColumnMeaning RecordColumns[];
extern const size_t RecordColumnCount;

// The channel of (unit, channel); nullptr when the recording has none.
ChannelMeta *Channel_Find(RecordingMeta &meta, int unit, int channel);
const ChannelMeta *Channel_Find(const RecordingMeta &meta, int unit, int channel);
// A gathered recording's unit id of a publisher's unit, the unit (and its
// source) added when it is new.
int Source_Unit_Key(RecordingMeta &meta, const std::string &publisher, int unit);
// A unit's kind in the files: "simulated" or "real"; "unknown" for a
// publisher's, which says only its entries.
const char *Unit_Kind_Name(const UnitMeta &unit, const UnitSource *source);
// What a gathered recording says of its time base, in every format.
extern const char *const GatheredTimeBase;
// Whether a recording's files have the sample_time column: where its time
// base is known, and always when gathered (its publishers' may be).
bool Sample_Times_Kept(const RecordingMeta &meta);
// A copy with only the channels given (by index), and their units.
RecordingMeta Meta_Part(const RecordingMeta &meta, const std::vector<size_t> &channels);

// Counts one record into the channels' tallies (unit events count for
// every channel of their unit).
void Tally_Count(RecordingMeta &meta, const NuvariRecord &record);
// The channel may have lost entries: a full FIFO, samples missing, or a
// gap while its unit was away.
bool Tally_Lost_May(const ChannelTally &tally);

// ns since 1970 as ISO 8601 UTC to the µs ("2026-12-18T12:58:16.123456Z").
std::string Utc_Iso(int64_t utcNs);
// ISO 8601 UTC ("2026-12-18T12:58:16.123456Z") into ns since 1970; false
// when it is not one.
bool Utc_Iso_Parse(const std::string &text, int64_t *utcNs);

#endif
