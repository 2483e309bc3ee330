// A recording read back from a file of any format of the tool, for the
// plot: its metadata, each channel's entries on one time line, and where
// each channel has a gap (samples missing, its unit away or failing).
#ifndef NUVARI_TOOLS_RECORDING_READ_H
#define NUVARI_TOOLS_RECORDING_READ_H

#include <cstdint>
#include <string>
#include <vector>

// One channel of a recording: where it is and how it was started.
struct RecordedChannel {
    int16_t unit;
    uint8_t channel;
    uint8_t mode;
    int32_t cycle;    // as set; mode 0 sets none
    double startedAt; // seconds after the recording began, when its start returned
    // Gathered: the unit's publisher and its number there ("" and -1 for none).
    std::string publisher;
    int16_t publisherUnit = -1;
};

// Where a channel has no entries it should have: between two entries (or
// after the last one), with how many samples went missing and how many
// failures and unplugs its unit had there.
struct SeriesGap {
    double from, to;     // seconds after the beginning
    size_t before;       // the index into the series' entries that follows it
    int64_t missing = 0; // samples that never arrived
    int64_t failures = 0;
    int64_t unplugs = 0;
};

struct ChannelSeries {
    RecordedChannel channel{};
    double period = 0;      // seconds a sample; 0: not known (or mode 0)
    uint32_t intervalMs = 0; // mode 0: how often it was read
    std::vector<double> time;  // the sample time where known, else the host time
    std::vector<double> value; // the first value; in mode 0 the whole count
    std::vector<SeriesGap> gaps;
};

struct RecordingRead {
    std::string tool;
    std::string began; // ISO 8601 UTC
    std::string note;
    std::vector<ChannelSeries> series;
};

// Adds the file's channels and entries; "" or what is wrong with it.
std::string Recording_File_Read(const std::string &path, RecordingRead *recording);

#endif
