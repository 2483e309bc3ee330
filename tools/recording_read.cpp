#include "recording_read.h"

#include "record_format.h"

namespace {

// A gap of the series that is still open (the entry after it has not come),
// or a new one from its last entry (its start, before the first).
SeriesGap &Gap_Open(ChannelSeries &s, double now) {
    if (s.gaps.empty() || s.gaps.back().before < s.time.size()) {
        const double from = s.time.empty() ? s.channel.startedAt : s.time.back();
        s.gaps.push_back(SeriesGap{from, now, s.time.size()});
    }
    return s.gaps.back();
}

} // namespace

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
        recording->note = meta.note;
    }
    const size_t first = recording->series.size();
    for (const ChannelMeta &c : meta.channels) {
        ChannelSeries s;
        s.channel = {c.unit, c.channel, c.mode, c.cycle, c.started < 0 ? 0 : c.started};
        s.period = Channel_Period(meta, c);
        s.intervalMs = c.mode == 0 ? meta.pollMs : 0;
        recording->series.push_back(s);
    }
    const size_t count = recording->series.size() - first;
    std::vector<int64_t> lastIndex(count, 0);
    auto seconds = [&meta](int64_t ns) { return static_cast<double>(ns - meta.beganMonoNs) / 1e9; };
    NuvariRecord records[512];
    while (const size_t n = reader->Next(records, 512)) {
        for (size_t i = 0; i < n; ++i) {
            const NuvariRecord &r = records[i];
            for (size_t k = 0; k < count; ++k) {
                ChannelSeries &s = recording->series[first + k];
                const RecordedChannel &c = s.channel;
                if (c.unit != r.unit || (r.channel != 255 && r.channel != c.channel)) {
                    continue;
                }
                const double now = seconds(r.monoNs);
                switch (r.kind) {
                case NuvariRecord_Entry: {
                    if (r.channel != c.channel) {
                        break;
                    }
                    // A jump in the sample numbers is a gap even where no event said so.
                    if (r.index > 0 && lastIndex[k] > 0 && r.index > lastIndex[k] + 1 &&
                        (s.gaps.empty() || s.gaps.back().before < s.time.size())) {
                        Gap_Open(s, now).missing = r.index - lastIndex[k] - 1;
                    }
                    lastIndex[k] = r.index > 0 ? r.index : lastIndex[k];
                    const double t = r.sampleNs != NUVARI_TIME_UNKNOWN ? seconds(r.sampleNs) : now;
                    if (!s.gaps.empty() && s.gaps.back().before == s.time.size()) {
                        s.gaps.back().to = t;
                    }
                    s.time.push_back(t);
                    s.value.push_back(c.mode == 0 ? r.first + 65536.0 * r.second : r.first);
                    break;
                }
                case NuvariRecord_SamplesMissing: Gap_Open(s, now).missing += r.count; break;
                case NuvariRecord_UnitFailed: ++Gap_Open(s, now).failures; break;
                case NuvariRecord_UnitUnplugged: ++Gap_Open(s, now).unplugs; break;
                default: break;
                }
            }
        }
    }
    return reader->error.empty() ? "" : path + ": " + reader->error;
}
