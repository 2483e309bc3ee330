#include "recording_read.h"

#include "record_format.h"

std::string Recording_File_Read(const std::string &path, RecordingRead *recording) {
    std::string wrong;
    std::unique_ptr<RecordReader> reader = Record_Reader_Open(path, &wrong);
    if (reader == nullptr) {
        return wrong;
    }
    const RecordingMeta &meta = reader->meta;
    if (recording->began.empty()) {
        recording->began = Utc_Iso(meta.beganUtcNs);
        recording->tool = "nuvari " + meta.toolVersion;
    }
    const size_t first = recording->series.size();
    for (const ChannelMeta &c : meta.channels) {
        recording->series.push_back(
            ChannelSeries{{c.unit, c.channel, c.mode, c.cycle, c.started < 0 ? 0 : c.started},
                          {}, {}, {}});
    }
    NuvariRecord records[512];
    while (const size_t n = reader->Next(records, 512)) {
        for (size_t i = 0; i < n; ++i) {
            const NuvariRecord &r = records[i];
            if (r.kind != NuvariRecord_Entry) {
                continue;
            }
            ChannelSeries *s = nullptr;
            for (size_t k = first; k < recording->series.size(); ++k) {
                const RecordedChannel &c = recording->series[k].channel;
                s = c.unit == r.unit && c.channel == r.channel ? &recording->series[k] : s;
            }
            if (s == nullptr) {
                return path + ": an entry of unit " + std::to_string(r.unit) + " channel " +
                       std::to_string(r.channel) + ", which the file does not name";
            }
            s->time.push_back(static_cast<double>(r.monoNs - meta.beganMonoNs) / 1e9);
            s->first.push_back(r.first);
            s->second.push_back(r.second);
        }
    }
    return reader->error.empty() ? "" : path + ": " + reader->error;
}
