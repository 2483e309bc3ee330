// The recording files in-process: each format written from records the
// test makes (entries of every mode, every kind of event) and read back by
// the format's own reader record for record, metadata included; a file cut
// mid-record gives back every whole record and says it was cut.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "record_format.h"
#include "tool_process.h"

namespace {

constexpr int64_t Began = 1800000000LL * 1000000000LL; // a UTC time, in ns
constexpr int64_t Mono = 5000000000LL;                // the same moment on the monotonic clock

RecordingMeta Meta_Make(double timeBase, TimeFormat time) {
    RecordingMeta m;
    m.toolVersion = m.libraryVersion = "9.8.7";
    m.host = "bench-3";
    m.command = "nuvari record 0:1:1:10 2:0:0 --note 'a, b'";
    m.note = "run 4, \"cold\"\nsecond line";
    m.beganUtcNs = Began;
    m.beganMonoNs = Mono;
    m.time = time;
    m.timeBase = timeBase;
    m.timeBaseFrom = timeBase > 0 ? "given by --tick" : "";
    m.pollMs = 25;
    m.units = {{0, true, "\\\\?\\usb#sim0", -1, -1}, {2, false, "/dev/bus/usb/001/004", 1, 4}};
    ChannelMeta a, b;
    a.unit = 0;
    a.channel = 1;
    a.mode = 1;
    a.cycle = 10;
    a.started = 0.0005;
    b.unit = 2;
    b.channel = 0;
    b.mode = 0;
    b.started = 0.0007;
    m.channels = {a, b};
    return m;
}

NuvariRecord Entry(int16_t unit, uint8_t channel, uint8_t mode, int64_t index, int64_t atNs,
                   int32_t first, int32_t second, bool sampled) {
    NuvariRecord r{};
    r.kind = NuvariRecord_Entry;
    r.unit = unit;
    r.channel = channel;
    r.mode = mode;
    r.index = index;
    r.monoNs = Mono + atNs;
    r.utcNs = Began + atNs;
    r.sampleNs = sampled && index >= 0 ? Mono + index * 10000000 : NUVARI_TIME_UNKNOWN;
    r.first = first;
    r.second = second;
    return r;
}

NuvariRecord Event(uint8_t kind, int16_t unit, uint8_t channel, int64_t atNs, int64_t count,
                   int16_t status = 0, uint8_t call = 0, int64_t index = -1) {
    NuvariRecord r{};
    r.kind = kind;
    r.unit = unit;
    r.channel = channel;
    r.index = index;
    r.monoNs = Mono + atNs;
    r.utcNs = Began + atNs;
    r.sampleNs = NUVARI_TIME_UNKNOWN;
    r.count = count;
    r.status = status;
    r.call = call;
    return r;
}

// Entries of both modes and every event a recording can hold, in order.
std::vector<NuvariRecord> Records_Make(bool sampled) {
    return {
        Event(NuvariRecord_ChannelStarted, 0, 1, 500000, 10),
        Event(NuvariRecord_ChannelStarted, 2, 0, 700000, 0),
        Entry(0, 1, 1, 1, 10400000, 7, 1, sampled),
        Entry(2, 0, 0, -1, 10500000, 65535, 3, sampled),
        Event(NuvariRecord_FifoFull, 0, 1, 11000000, 512),
        Event(NuvariRecord_SamplesMissing, 0, 1, 11000001, 3, 0, 0, 2),
        Entry(0, 1, 1, 70000, 12000000, 0, 70000 % 65536, sampled),
        Event(NuvariRecord_UnitFailed, 2, 255, 13000000, 0, TransferFailed, NuvariCall_CounterRead),
        Event(NuvariRecord_UnitUnplugged, 2, 255, 13500000, 0),
        Event(NuvariRecord_UnitBack, 2, 255, 900000000, 886500000),
        Event(NuvariRecord_ChannelStarted, 2, 0, 900000001, 0),
        Event(NuvariRecord_Dropped, -1, 255, 900000002, 17, 0, 0, 1),
        Event(NuvariRecord_ChannelEnded, 0, 1, 950000000, 0),
        Event(NuvariRecord_ChannelLeftRunning, 2, 0, 990000000, 0, DeviceNotFound),
        Event(NuvariRecord_End, -1, 255, 1000000000, 1, NuvariEnd_Asked),
    };
}

void Write(const RecordFormat &f, const std::string &path, RecordingMeta meta,
           const std::vector<NuvariRecord> &records) {
    std::string wrong;
    std::unique_ptr<RecordWriter> w = f.writerOpen(path, &wrong);
    ASSERT_NE(w, nullptr) << wrong;
    ASSERT_TRUE(w->Begin(meta));
    ASSERT_TRUE(w->Put(records.data(), 5));
    ASSERT_TRUE(w->Put(records.data() + 5, records.size() - 5));
    for (const NuvariRecord &r : records) {
        Tally_Count(meta, r);
    }
    meta.ended = true;
    meta.endedUtcNs = Began + 1000000000;
    meta.seconds = 1.0;
    meta.reason = "ended by Ctrl-C";
    ASSERT_TRUE(w->End(meta));
}

std::vector<NuvariRecord> Read_All(RecordReader &r) {
    std::vector<NuvariRecord> all;
    NuvariRecord block[4];
    while (const size_t n = r.Next(block, 4)) {
        all.insert(all.end(), block, block + n);
    }
    return all;
}

// Times are compared from each recording's beginning: a file keeps UTC and
// the time since the beginning, not the writer's monotonic clock.
// `resolution`: the ns a file's times are kept to (the text formats: the µs).
void Same_Records(const std::vector<NuvariRecord> &got, int64_t gotBegan,
                  const std::vector<NuvariRecord> &want, int64_t resolution = 1000) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i) + ": " + Nuvari_Record_Kind_Name(want[i].kind));
        const NuvariRecord &g = got[i], &w = want[i];
        EXPECT_EQ(g.kind, w.kind);
        EXPECT_EQ(g.unit, w.unit);
        EXPECT_EQ(g.channel, w.channel);
        EXPECT_EQ(g.index, w.index);
        // Written to the resolution: what is read back is the time the file holds.
        EXPECT_EQ(g.monoNs - gotBegan, (w.monoNs - Mono) / resolution * resolution);
        EXPECT_EQ(g.utcNs, (w.utcNs - Began) / resolution * resolution + Began);
        EXPECT_EQ(g.sampleNs == NUVARI_TIME_UNKNOWN, w.sampleNs == NUVARI_TIME_UNKNOWN);
        if (w.sampleNs != NUVARI_TIME_UNKNOWN) {
            EXPECT_EQ(g.sampleNs - gotBegan, (w.sampleNs - Mono) / resolution * resolution);
        }
        if (w.kind == NuvariRecord_Entry) {
            EXPECT_EQ(g.first, w.first);
            EXPECT_EQ(g.second, w.second);
        } else {
            EXPECT_EQ(g.count, w.count);
            EXPECT_EQ(g.status, w.status);
            EXPECT_EQ(g.call, w.kind == NuvariRecord_UnitFailed ? w.call : 0);
        }
    }
}

struct FileCase {
    const char *format;
    double timeBase;
    TimeFormat time;
};

class RecordFiles : public testing::TestWithParam<FileCase> {};

TEST_P(RecordFiles, ReadBackHoldTheSameRecordsAndMetadata) {
    const FileCase &c = GetParam();
    const RecordFormat *f = Record_Format_Named(c.format);
    if (f == nullptr && std::string(c.format) == "hdf5") {
        GTEST_SKIP() << "built without HDF5";
    }
    ASSERT_NE(f, nullptr);
    const std::string dir = Scratch_Dir(std::string("files-") + c.format);
    const std::string path = dir + "/r" + f->extension;
    const RecordingMeta meta = Meta_Make(c.timeBase, c.time);
    const std::vector<NuvariRecord> records = Records_Make(c.timeBase > 0);
    Write(*f, path, meta, records);

    std::string wrong;
    std::unique_ptr<RecordReader> r = Record_Reader_Open(path, &wrong);
    ASSERT_NE(r, nullptr) << wrong;
    const RecordingMeta &m = r->meta;
    EXPECT_EQ(m.toolVersion, "9.8.7");
    EXPECT_EQ(m.host, "bench-3");
    EXPECT_EQ(m.command, meta.command);
    EXPECT_EQ(m.beganUtcNs, Began);
    EXPECT_EQ(m.timeBase, c.timeBase);
    EXPECT_EQ(m.pollMs, 25u);
    ASSERT_EQ(m.units.size(), 2u);
    EXPECT_TRUE(m.units[0].simulated);
    EXPECT_EQ(m.units[0].path, "\\\\?\\usb#sim0");
    EXPECT_FALSE(m.units[1].simulated);
    EXPECT_EQ(m.units[1].bus, 1);
    EXPECT_EQ(m.units[1].address, 4);
    ASSERT_EQ(m.channels.size(), 2u);
    EXPECT_EQ(m.channels[0].cycle, 10);
    EXPECT_EQ(m.channels[1].mode, 0);
    EXPECT_NEAR(m.channels[1].started, 0.0007, 1e-9);
    // HDF5 keeps seconds as doubles: to the ns over these times.
    Same_Records(Read_All(*r), r->meta.beganMonoNs, records,
                 std::string(c.format) == "hdf5" ? 1 : 1000);
    EXPECT_EQ(r->error, "");
    EXPECT_FALSE(r->cut);
    EXPECT_TRUE(r->meta.ended);
    EXPECT_EQ(r->meta.reason, "ended by Ctrl-C");
    // The tallies are the records' own, counted again.
    EXPECT_EQ(r->meta.channels[0].tally.entries, 2u);
    EXPECT_EQ(r->meta.channels[0].tally.missing, 3u);
    EXPECT_EQ(r->meta.channels[0].tally.fullReads, 1u);
    EXPECT_TRUE(r->meta.channels[0].tally.ranOut);
    EXPECT_EQ(r->meta.channels[1].tally.unplugged, 1u);
    EXPECT_TRUE(r->meta.channels[1].tally.leftRunning);
    EXPECT_EQ(r->meta.dropped, 17u);
    const std::string text = File_Read(path);
    if (std::string(c.format) == "hdf5") { // not text: its columns are read back above
        std::filesystem::remove_all(dir);
        return;
    }
    EXPECT_EQ(text.find("sample_time") != std::string::npos, c.timeBase > 0)
        << "the sample-time column only where the time base is known";
    EXPECT_NE(text.find("the unit's sample number, 1, 2, 3"), std::string::npos)
        << "the meaning of the values in mode 1";
    EXPECT_NE(text.find("pulses counted since the start, low 16 bits"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The text formats cut mid-line (a killed HDF5 recording is recording_check.py's).
class TextFiles : public RecordFiles {};

TEST_P(TextFiles, ACutFileGivesBackEveryWholeRecordAndSaysSo) {
    const FileCase &c = GetParam();
    const RecordFormat *f = Record_Format_Named(c.format);
    const std::string dir = Scratch_Dir(std::string("cut-") + c.format);
    const std::string path = dir + "/r" + f->extension;
    const std::vector<NuvariRecord> records = Records_Make(c.timeBase > 0);
    Write(*f, path, Meta_Make(c.timeBase, c.time), records);
    // Cut in the middle of the line of the eighth record, as a kill would.
    const std::string text = File_Read(path);
    const size_t at = text.rfind("unit failed"); // the record, after the metadata naming it
    ASSERT_NE(at, std::string::npos);
    {
        std::ofstream cut(path, std::ios::binary | std::ios::trunc);
        cut << text.substr(0, at);
    }
    std::string wrong;
    std::unique_ptr<RecordReader> r = Record_Reader_Open(path, &wrong);
    ASSERT_NE(r, nullptr) << wrong;
    const std::vector<NuvariRecord> whole(records.begin(), records.begin() + 7);
    Same_Records(Read_All(*r), r->meta.beganMonoNs, whole);
    EXPECT_EQ(r->error, "");
    EXPECT_TRUE(r->cut);
    EXPECT_FALSE(r->meta.ended);
    std::filesystem::remove_all(dir);
}

std::string File_Case_Name(const testing::TestParamInfo<FileCase> &i) {
    return std::string(i.param.format) + (i.param.timeBase > 0 ? "_sampled" : "_untimed") +
           (i.param.time == TimeFormat::Iso ? "_iso" : "_seconds");
}

const FileCase TextCases[] = {
    {"csv", 0.001, TimeFormat::Seconds},  {"csv", 0, TimeFormat::Iso},
    {"jsonl", 0.001, TimeFormat::Iso},    {"jsonl", 0, TimeFormat::Seconds},
    {"json", 0.001, TimeFormat::Seconds}, {"json", 0, TimeFormat::Iso}};

INSTANTIATE_TEST_SUITE_P(EveryFormat, RecordFiles,
                         testing::Values(TextCases[0], TextCases[1], TextCases[2], TextCases[3],
                                         TextCases[4], TextCases[5],
                                         FileCase{"hdf5", 0.001, TimeFormat::Seconds},
                                         FileCase{"hdf5", 0, TimeFormat::Seconds}),
                         File_Case_Name);
INSTANTIATE_TEST_SUITE_P(EveryFormat, TextFiles, testing::ValuesIn(TextCases), File_Case_Name);

// A gathered recording (record --from): nothing is known at the start; each
// (publisher, unit) becomes a unit of the recording and each channel is
// added as its first records arrive, as the gatherer does it.
struct Delivery {
    const char *publisher;
    int16_t unit; // the publisher's number of it
    uint8_t channel;
    uint8_t mode;
    int32_t cycle;
    bool sampled; // the publisher knew its time base
};

const Delivery Deliveries[] = {
    {"rig-a", 0, 1, 1, 10, true},
    {"rig-b", 0, 1, 0, 0, false}, // the same unit and channel number as rig-a's
    {"rig-b", 3, 2, 1, 5, false}, // periodic, but its publisher knew no time base
    {"rig-c", 1, 0, 2, 100, true},
    {"rig-d", 2, 2, 1, 1, true},  // the fifth unit of the recording
    {"rig-a", 0, 1, 1, 10, true}, // rig-a again, after the others
};

struct Gathered {
    RecordingMeta meta;
    std::vector<NuvariRecord> records;
    std::vector<std::string> publishers; // each record's, "" for none
};

// Writes it as the gatherer does, the metadata growing under the writer.
Gathered Gathered_Write(const RecordFormat &f, const std::string &path) {
    Gathered g;
    g.meta = Meta_Make(0, TimeFormat::Seconds);
    g.meta.gathered = true;
    g.meta.units.clear();
    g.meta.channels.clear();
    std::string wrong;
    std::unique_ptr<RecordWriter> w = f.writerOpen(path, &wrong);
    EXPECT_NE(w, nullptr) << wrong;
    if (w == nullptr) {
        return g;
    }
    w->live = &g.meta;
    EXPECT_TRUE(w->Begin(g.meta));
    int64_t at = 1000000; // each record later than the one before, to the µs
    auto put = [&](std::vector<NuvariRecord> block, const std::string &publisher) {
        EXPECT_EQ(w->Put(block.data(), block.size()), block.size());
        for (const NuvariRecord &r : block) {
            Tally_Count(g.meta, r);
            g.records.push_back(r);
            g.publishers.push_back(r.unit >= 0 ? publisher : "");
        }
    };
    int64_t index = 1;
    for (const Delivery &d : Deliveries) {
        const int16_t unit =
            static_cast<int16_t>(Source_Unit_Key(g.meta, d.publisher, d.unit));
        if (Channel_Find(g.meta, unit, d.channel) == nullptr) {
            ChannelMeta c;
            c.unit = unit;
            c.channel = d.channel;
            c.mode = d.mode;
            c.cycle = d.cycle;
            g.meta.channels.push_back(c);
        }
        std::vector<NuvariRecord> block;
        for (int k = 0; k < 2; ++k, ++index, at += 1000) {
            block.push_back(Entry(unit, d.channel, d.mode, d.mode == 0 ? -1 : index, at,
                                  static_cast<int32_t>(index * 7), static_cast<int32_t>(index),
                                  d.sampled));
        }
        put(block, d.publisher);
        if (std::string(d.publisher) == "rig-b" && d.unit == 3) {
            put({Event(NuvariRecord_UnitUnplugged, unit, 255, at, 0)}, d.publisher);
            at += 1000;
        }
    }
    put({Event(NuvariRecord_End, -1, 255, at, 1, NuvariEnd_Asked)}, "");
    g.meta.ended = true;
    g.meta.endedUtcNs = Began + at + 1000;
    g.meta.seconds = static_cast<double>(at + 1000) / 1e9;
    g.meta.reason = "ended when 4 publishers had gone offline";
    EXPECT_TRUE(w->End(g.meta));
    return g;
}

// What a reader gives back is the gathered recording: each record with its
// publisher and the publisher's unit, its sample time where the publisher
// had one, and each channel with its mode, cycle and tally.
void Gathered_Check(const std::string &path, const Gathered &g) {
    SCOPED_TRACE(path);
    std::string wrong;
    std::unique_ptr<RecordReader> r = Record_Reader_Open(path, &wrong);
    ASSERT_NE(r, nullptr) << wrong;
    // Every channel with its mode before the first record (what the plot
    // draws a channel by), but in CSV: it says each just before its rows.
    if (path.compare(path.size() - 4, 4, ".csv") != 0) {
        EXPECT_EQ(r->meta.channels.size(), g.meta.channels.size());
        for (size_t k = 0; k < r->meta.channels.size() && k < g.meta.channels.size(); ++k) {
            EXPECT_EQ(r->meta.channels[k].mode, g.meta.channels[k].mode);
        }
    }
    const std::vector<NuvariRecord> got = Read_All(*r);
    EXPECT_EQ(r->error, "");
    const RecordingMeta &m = r->meta;
    EXPECT_TRUE(m.gathered);
    EXPECT_TRUE(m.ended);
    auto source = [&m](int unit) {
        return unit >= 0 && static_cast<size_t>(unit) < m.sources.size() ? m.sources[unit]
                                                                          : UnitSource{};
    };
    ASSERT_EQ(got.size(), g.records.size());
    // The unit ids are the reader's own: the records are compared by publisher.
    std::vector<NuvariRecord> want = g.records;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(source(got[i].unit).publisher, g.publishers[i]);
        if (want[i].unit >= 0) {
            EXPECT_EQ(source(got[i].unit).unit,
                      g.meta.sources[static_cast<size_t>(want[i].unit)].unit);
            want[i].unit = got[i].unit;
        }
    }
    Same_Records(got, m.beganMonoNs, want);
    ASSERT_EQ(m.channels.size(), g.meta.channels.size());
    for (const ChannelMeta &c : g.meta.channels) {
        const UnitSource &s = g.meta.sources[static_cast<size_t>(c.unit)];
        SCOPED_TRACE(s.publisher + " unit " + std::to_string(s.unit) + " channel " +
                     std::to_string(c.channel));
        const ChannelMeta *read = nullptr;
        for (const ChannelMeta &k : m.channels) {
            const UnitSource of = source(k.unit);
            read = of.publisher == s.publisher && of.unit == s.unit && k.channel == c.channel
                       ? &k
                       : read;
        }
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->mode, c.mode);
        EXPECT_EQ(read->cycle, c.cycle);
        EXPECT_EQ(read->tally.entries, c.tally.entries);
        EXPECT_EQ(read->tally.unplugged, c.tally.unplugged);
    }
}

class GatheredFiles : public testing::TestWithParam<const char *> {};

TEST_P(GatheredFiles, KeepEveryPublishersUnitsChannelsAndSampleTimesThroughConvert) {
    const RecordFormat *f = Record_Format_Named(GetParam());
    if (f == nullptr) {
        GTEST_SKIP() << "built without " << GetParam();
    }
    const std::string dir = Scratch_Dir(std::string("gathered-") + GetParam());
    const std::string path = dir + "/g" + f->extension;
    const Gathered g = Gathered_Write(*f, path);
    Gathered_Check(path, g);
    if (std::string(f->name) != "hdf5") {
        const std::string text = File_Read(path);
        EXPECT_NE(text.find("sample_time"), std::string::npos)
            << "a gathered recording has the column whatever its publishers knew";
        EXPECT_NE(text.find("rig-d"), std::string::npos);
    }
    // Into every other format by the tool, and read back the same.
    for (size_t k = 0; k < RecordFormatCount; ++k) {
        const RecordFormat &to = *RecordFormats[k];
        if (&to == f) {
            continue;
        }
        const std::string out = dir + "/converted" + to.extension;
        const ToolRun run = Tool_Run({"convert", path, out});
        ASSERT_EQ(run.exit, 0) << run.err;
        Gathered_Check(out, g);
    }
    // The plot draws every channel's entries, whichever unit id it got.
    const ToolRun plot = Tool_Run({"plot", path, "-o", dir + "/g.svg"});
    ASSERT_EQ(plot.exit, 0) << plot.err;
    const std::string svg = File_Read(dir + "/g.svg");
    EXPECT_NE(svg.find("publisher rig-d unit 2 channel 2: mode 1"), std::string::npos);
    EXPECT_NE(svg.find("publisher rig-b unit 0 channel 1: mode 0"), std::string::npos);
    EXPECT_EQ(svg.find("\">\n</g>"), std::string::npos) << "a channel drawn without its entries";
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, GatheredFiles,
                         testing::Values("csv", "jsonl", "json", "hdf5"));

TEST(RecordFiles, WhatIsNoRecordingIsRefusedWithItsReason) {
    const std::string dir = Scratch_Dir("not-recordings");
    const struct {
        const char *name;
        const char *text;
        const char *says;
    } cases[] = {
        {"a.csv", "time,unit\n1,2\n", "its first line is not \"# nuvari recording\""},
        {"b.json", "[1,2]\n", "its first line is not {\"recording\":"},
        {"c.jsonl", "{\"recording\":{\"began\":\"yesterday\",\"channels\":[]}}\n",
         "metadata cannot be read"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        std::ofstream(path) << c.text;
        std::string wrong;
        EXPECT_EQ(Record_Reader_Open(path, &wrong), nullptr);
        EXPECT_NE(wrong.find(c.says), std::string::npos) << wrong;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
