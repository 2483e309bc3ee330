// A recording read back from the files record writes (CSV, JSON lines or
// JSON): its metadata and each channel's entries, for the plot.
#ifndef NUVARI_TOOLS_RECORDING_READ_H
#define NUVARI_TOOLS_RECORDING_READ_H

#include <string>
#include <vector>

#include "recording_file.h"

struct ChannelSeries {
    RecordedChannel channel;
    std::vector<double> time;   // seconds after the beginning, of the read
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

// Seconds since 1970 of an ISO 8601 UTC time as record writes it; false
// when it is not one.
bool Iso_Seconds_Parse(const std::string &text, double *seconds);

#endif
