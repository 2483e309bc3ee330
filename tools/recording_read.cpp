#include "recording_read.h"

#include <algorithm>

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
    reader->By_Channel(); // the plot needs no order across channels
    const RecordingMeta &meta = reader->meta;
    if (recording->began.empty()) {
        recording->began = Utc_Iso(meta.beganUtcNs);
        recording->tool = "nuvari " + meta.toolVersion;
        recording->note = meta.note;
    }
    const size_t first = recording->series.size();
    // Each (unit, channel)'s series, found without a search for each entry.
    constexpr size_t Channels = NUVARI_CHANNEL_MAX + 1;
    std::vector<long> byChannel;
    size_t count = 0;
    std::vector<int64_t> lastIndex;
    // A series for each channel the metadata names: all at the start, and
    // in a gathered text recording each as the file first describes it.
    auto series_add = [&] {
        for (; count < meta.channels.size(); ++count) {
            const ChannelMeta &c = meta.channels[count];
            ChannelSeries s;
            s.channel = {c.unit, c.channel, c.mode, c.cycle, c.started < 0 ? 0 : c.started,
                         "", -1};
            if (c.unit >= 0 && static_cast<size_t>(c.unit) < meta.sources.size()) {
                s.channel.publisher = meta.sources[static_cast<size_t>(c.unit)].publisher;
                s.channel.publisherUnit = meta.sources[static_cast<size_t>(c.unit)].unit;
            }
            s.period = Channel_Period(meta, c);
            s.intervalMs = c.mode == 0 ? meta.pollMs : 0;
            s.time.reserve(c.tally.entries); // known at the start by some formats
            s.value.reserve(c.tally.entries);
            recording->series.push_back(s);
            const size_t at = static_cast<size_t>(c.unit) * Channels + c.channel;
            byChannel.resize(std::max(byChannel.size(), at + 1), -1);
            byChannel[at] = static_cast<long>(count);
            lastIndex.push_back(0);
        }
    };
    series_add();
    auto seconds = [&meta](int64_t ns) { return static_cast<double>(ns - meta.beganMonoNs) / 1e9; };
    auto entry = [&](ChannelSeries &s, size_t k, const NuvariRecord &r) {
        const double now = seconds(r.monoNs);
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
        s.value.push_back(s.channel.mode == 0 ? r.first + 65536.0 * r.second : r.first);
    };
    auto event = [&](ChannelSeries &s, const NuvariRecord &r) {
        const double now = seconds(r.monoNs);
        switch (r.kind) {
        case NuvariRecord_SamplesMissing: Gap_Open(s, now).missing += r.count; break;
        case NuvariRecord_UnitFailed: ++Gap_Open(s, now).failures; break;
        case NuvariRecord_UnitUnplugged: ++Gap_Open(s, now).unplugs; break;
        default: break;
        }
    };
    NuvariRecord records[512];
    while (const size_t n = reader->Next(records, 512)) {
        series_add();
        for (size_t i = 0; i < n; ++i) {
            const NuvariRecord &r = records[i];
            if (r.unit < 0) {
                continue;
            }
            if (r.channel != 255) {
                const size_t at = static_cast<size_t>(r.unit) * Channels + r.channel;
                const long k = r.channel < Channels && at < byChannel.size() ? byChannel[at] : -1;
                if (k < 0) {
                    continue;
                }
                ChannelSeries &s = recording->series[first + static_cast<size_t>(k)];
                if (r.kind == NuvariRecord_Entry) {
                    entry(s, static_cast<size_t>(k), r);
                } else {
                    event(s, r);
                }
                continue;
            }
            for (size_t k = 0; k < count; ++k) { // a unit's event: each of its channels
                if (recording->series[first + k].channel.unit == r.unit) {
                    event(recording->series[first + k], r);
                }
            }
        }
    }
    return reader->error.empty() ? "" : path + ": " + reader->error;
}
