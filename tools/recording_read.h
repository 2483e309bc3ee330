// A recording read back from a file of any format of the tool: its
// metadata and each channel's entries, for the plot.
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
};

struct ChannelSeries {
    RecordedChannel channel;
    std::vector<double> time;   // host time, seconds after the beginning
    std::vector<double> first;  // the first values
    std::vector<double> second; // the second values
};

struct RecordingRead {
    std::string tool;
    std::string began; // ISO 8601 UTC
    std::vector<ChannelSeries> series;
};

// Adds the file's channels and entries; "" or what is wrong with it.
std::string Recording_File_Read(const std::string &path, RecordingRead *recording);

#endif
