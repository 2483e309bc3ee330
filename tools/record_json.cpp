// JSON lines and JSON. JSON lines: a first object {"recording":{...}}, one
// object a record, a last {"summary":{...}}. JSON: one document
// {"recording":{...}, "records":[...], "summary":{...}} that json.load
// reads, one record a line, each line whole when flushed (the comma between
// records opens the next line), so a file cut by a kill is repaired by
// reading its whole lines (nuvari convert).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>

#include "json_value.h"
#include "record_text.h"

namespace {

// Nine significant digits without trailing zeros, so 0.0025 stays 0.0025 and 0.0000025 becomes
// 2.5e-06, which JSON also takes as a number. Both callers test for a value above zero first and
// write null otherwise.
std::string Number_Text(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// The unit's id doubles as its index into m.sources. An id that is negative or past the end has no
// source, and the two publisher members are then left out rather than written as null.
std::string Unit_Json(const RecordingMeta &m, const UnitMeta &u) {
    const UnitSource *source = u.id >= 0 && static_cast<size_t>(u.id) < m.sources.size()
                                   ? &m.sources[static_cast<size_t>(u.id)]
                                   : nullptr;
    // An empty path and a negative bus or address stand for unknown and become null. Numbers and
    // null go in bare, only text is quoted.
    return "{\"id\":" + std::to_string(u.id) + ",\"kind\":\"" + Unit_Kind_Name(u, source) +
           "\",\"path\":" + (u.path.empty() ? "null" : Json_Quote(u.path)) + ",\"bus\":" +
           (u.bus < 0 ? "null" : std::to_string(u.bus)) + ",\"address\":" +
           (u.address < 0 ? "null" : std::to_string(u.address)) +
           (source != nullptr ? ",\"publisher\":" + Json_Quote(source->publisher) +
                                    ",\"publisher_unit\":" + std::to_string(source->unit)
                              : std::string()) +
           "}";
}

std::string Units_Json(const RecordingMeta &m) {
    std::string j = "[";
    for (size_t i = 0; i < m.units.size(); ++i) {
        j += std::string(i ? "," : "") + Unit_Json(m, m.units[i]);
    }
    return j + "]";
}

// Builds the object that Meta_From_Json reads back. The member names are the contract between the
// two, so renaming one here means changing it there as well. The period, the mode name and the
// columns are not read back; they serve whoever opens the file with other tools.
std::string Meta_Json(const RecordingMeta &m) {
    std::string j = "{\"tool\":" + Json_Quote("nuvari " + m.toolVersion) +
                    ",\"tool_version\":" + Json_Quote(m.toolVersion) +
                    ",\"library_version\":" + Json_Quote(m.libraryVersion) +
                    ",\"host\":" + Json_Quote(m.host) + ",\"command\":" + Json_Quote(m.command) +
                    ",\"note\":" + Json_Quote(m.note) + ",\"began\":" +
                    Json_Quote(Utc_Iso(m.beganUtcNs)) + ",\"time\":\"" +
                    (m.time == TimeFormat::Iso ? "iso" : "seconds") + "\",\"time_base\":" +
                    (m.timeBase > 0 ? Number_Text(m.timeBase) : "null") +
                    ",\"time_base_from\":" +
                    Json_Quote(m.timeBase <= 0 && m.gathered ? GatheredTimeBase : m.timeBaseFrom) +
                    ",\"poll_interval_ms\":" + std::to_string(m.pollMs) +
                    (m.gathered ? ",\"gathered\":true" : "") + ",\"units\":" + Units_Json(m);
    // Without a comma before index 0 and with one before each later entry, the list stays valid
    // JSON for no channels, one or many.
    j += ",\"channels\":[";
    for (size_t i = 0; i < m.channels.size(); ++i) {
        const ChannelMeta &c = m.channels[i];
        const double period = Channel_Period(m, c);
        // A negative start time is written as 0.000000, so a channel that has none cannot be told
        // in the file from one that started at zero.
        char started[40];
        std::snprintf(started, sizeof started, "%.6f", c.started < 0 ? 0.0 : c.started);
        // The poll interval is given for mode 0 alone; the other modes get null here, whatever the
        // recording's own interval is.
        j += std::string(i ? "," : "") + "{\"unit\":" + std::to_string(c.unit) +
             ",\"channel\":" + std::to_string(c.channel) + ",\"mode\":" + std::to_string(c.mode) +
             ",\"mode_name\":" + Json_Quote(Mode_Name(c.mode)) + ",\"cycle\":" +
             std::to_string(c.cycle) + ",\"period\":" +
             (period > 0 ? Number_Text(period) : "null") + ",\"poll_interval_ms\":" +
             (c.mode == 0 ? std::to_string(m.pollMs) : "null") + ",\"started\":" + started +
             ",\"first\":" + Json_Quote(Mode_First_Meaning(c.mode)) +
             ",\"second\":" + Json_Quote(Mode_Second_Meaning(c.mode)) + "}";
    }
    // Lists the columns with their meanings as one object, leaving out sample_time when this
    // recording keeps no sample times, so that the list agrees with the records JsonWriter puts
    // out.
    j += "],\"columns\":{";
    for (size_t i = 0; i < RecordColumnCount; ++i) {
        if (!Sample_Times_Kept(m) && std::string(RecordColumns[i].name) == "sample_time") {
            continue;
        }
        // The publisher goes in just ahead of unit. Its text starts with a comma, which holds only
        // as long as some column stands before unit in RecordColumns.
        if (m.gathered && std::string(RecordColumns[i].name) == "unit") {
            j += ",\"publisher\":\"the publisher's name (record --from)\"";
        }
        // The comma depends on the text so far and not on i, because a skipped first column would
        // otherwise leave a comma right after the opening brace.
        j += std::string(j.back() == '{' ? "" : ",") + Json_Quote(RecordColumns[i].name) + ":" +
             Json_Quote(RecordColumns[i].meaning);
    }
    return j + "}}";
}

std::string Summary_Json(const RecordingMeta &m) {
    char seconds[40];
    std::snprintf(seconds, sizeof seconds, "%.6f", m.seconds);
    std::string j = "{\"ended\":" + Json_Quote(Utc_Iso(m.endedUtcNs)) + ",\"seconds\":" + seconds +
                    ",\"reason\":" + Json_Quote(m.reason) +
                    ",\"dropped\":" + std::to_string(m.dropped) + ",\"channels\":[";
    for (size_t i = 0; i < m.channels.size(); ++i) {
        const ChannelMeta &c = m.channels[i];
        const ChannelTally &t = c.tally;
        // Mode and cycle are repeated here for a gathered recording because Gathered_From_Summary
        // takes them from this list to complete the channels it knows.
        j += std::string(i ? "," : "") + "{\"unit\":" + std::to_string(c.unit) +
             ",\"channel\":" + std::to_string(c.channel) +
             (m.gathered ? ",\"mode\":" + std::to_string(c.mode) + ",\"cycle\":" +
                               std::to_string(c.cycle)
                         : std::string()) +
             ",\"entries\":" +
             std::to_string(t.entries) + ",\"full_reads\":" + std::to_string(t.fullReads) +
             ",\"missing_samples\":" + std::to_string(t.missing) + ",\"unplugged\":" +
             std::to_string(t.unplugged) + ",\"back\":" + std::to_string(t.back) +
             ",\"stopped_by_itself\":" + (t.ranOut ? "true" : "false") +
             ",\"unit_lost\":" + (t.lost ? "true" : "false") +
             ",\"left_running\":" + (t.leftRunning ? "true" : "false") + ",\"failure\":";
        // A channel without a failure gets null. Otherwise failure is an object naming the call
        // and the status, with passed as the opposite of failing: true means the failure was noted
        // but no longer holds.
        if (t.failure == Ok) {
            j += "null}";
        } else {
            // The two closing braces end the failure object and then the channel's own; the null
            // branch above needs only the second.
            j += std::string("{\"call\":") + Json_Quote(Nuvari_Call_Name(t.failedCall)) +
                 ",\"status\":" + Json_Quote(Nuvari_Status_Name(t.failure)) +
                 ",\"code\":" + std::to_string(t.failure) +
                 ",\"passed\":" + (t.failing ? "false" : "true") + "}}";
        }
    }
    // A gathered recording learned its units and channels as they came: all
    // of them here, as the beginning could not say.
    return j + "]" + (m.gathered ? ",\"units\":" + Units_Json(m) : std::string()) + "}";
}

// Turns records into lines for the TextWriter base. The calls go Begin, then Put as often as
// needed, then End. Begin must come first because it sets sampleTime_, which decides whether the
// records carry a sample_time. The two layouts differ only in the text between the parts and in
// the comma ahead of a record.
class JsonWriter : public TextWriter {
public:
    explicit JsonWriter(bool document) : document_(document) {}

    bool Begin(const RecordingMeta &m) override {
        meta_ = m;
        sampleTime_ = Sample_Times_Kept(m);
        // The line breaks matter to the reader: Header_Read wants the first line to end in a comma
        // for a document or in a brace for JSON lines, and the second line of a document to be
        // exactly the opening of the records array.
        return Write("{\"recording\":" + Meta_Json(m) +
                     (document_ ? ",\n\"records\":[\n" : "}\n"));
    }

    // Builds the whole batch in block_ and notes in ends_ the offset just after each record's
    // newline, then hands both to Write together. Two records of 90 and 100 bytes give the ends 90
    // and 190. Both buffers are members cleared on entry, so their memory can be reused from batch
    // to batch.
    size_t Put(const NuvariRecord *records, size_t count) override {
        block_.clear();
        ends_.clear();
        // Enough for the longest entry: 56 fixed characters, four 32-bit numbers of up to 11
        // characters and one 64-bit number of up to 20 make 120.
        char text[160];
        for (size_t i = 0; i < count; ++i) {
            const NuvariRecord &r = records[i];
            // written_ outlives the call, so the first record of a second batch gets its comma
            // too. Testing i instead would lose the comma between batches and break the document.
            block_ += document_ && written_ ? ",{\"host_time\":" : "{\"host_time\":";
            written_ = true;
            Times_Put(r, true, block_);
            if (sampleTime_) {
                block_ += ",\"sample_time\":";
                // Sample_Time_Put may append nothing for a record. Comparing the size before and
                // after shows that, and null then fills the place, since a key without a value
                // would spoil the line.
                const size_t before = block_.size();
                Sample_Time_Put(r, true, block_);
                if (block_.size() == before) {
                    block_ += "null";
                }
            }
            if (const UnitSource *u = Source_Of(r.unit)) {
                block_ += ",\"publisher\":" + Json_Quote(u->publisher);
            }
            // Entries take a short path with one snprintf and no event member. They finish their
            // own line and its end offset here, then skip the event code below.
            if (r.kind == NuvariRecord_Entry) {
                // A negative index means that the sample has no known place, written as null and
                // not as a number.
                if (r.index >= 0) {
                    std::snprintf(text, sizeof text, ",\"unit\":%d,\"channel\":%d,"
                                                     "\"sample_index\":%lld,\"first\":%d,"
                                                     "\"second\":%d}\n",
                                  Unit_Shown(r.unit), r.channel, static_cast<long long>(r.index), r.first,
                                  r.second);
                } else {
                    std::snprintf(text, sizeof text, ",\"unit\":%d,\"channel\":%d,"
                                                     "\"sample_index\":null,\"first\":%d,"
                                                     "\"second\":%d}\n",
                                  Unit_Shown(r.unit), r.channel, r.first, r.second);
                }
                block_ += text;
                ends_.push_back(block_.size());
                continue;
            }
            // Events may concern no single unit or channel: a negative unit and the channel number
            // 255 both become null. Unlike entries, they name their kind under event and carry a
            // count.
            block_ += std::string(",\"unit\":") + (r.unit >= 0 ? std::to_string(Unit_Shown(r.unit)) : "null") +
                      ",\"channel\":" + (r.channel != 255 ? std::to_string(r.channel) : "null") +
                      ",\"event\":\"" + Nuvari_Record_Kind_Name(r.kind) +
                      "\",\"count\":" + std::to_string(r.count);
            if (r.index >= 0) {
                block_ += ",\"sample_index\":" + std::to_string(r.index);
            }
            if (r.kind == NuvariRecord_UnitFailed) {
                block_ += std::string(",\"call\":\"") + Nuvari_Call_Name(r.call) + "\"";
            }
            // The status number is read by kind: an End record uses the names of ends, a failed
            // unit or a channel left running uses the names of call statuses. Other kinds get no
            // status member, so a new kind that carries one must be added here.
            if (r.kind == NuvariRecord_End) {
                block_ += std::string(",\"status\":\"") + Nuvari_End_Name(r.status) + "\"";
            } else if (r.kind == NuvariRecord_UnitFailed ||
                       r.kind == NuvariRecord_ChannelLeftRunning) {
                block_ += std::string(",\"status\":\"") + Nuvari_Status_Name(r.status) + "\"";
            }
            block_ += "}\n";
            ends_.push_back(block_.size());
        }
        return Write(block_, ends_);
    }

    // For a document this first closes the records array on a line of its own and then puts the
    // summary on the next, where Next looks for it at the start of a line. The last brace closes
    // the outer object in both layouts.
    bool End(const RecordingMeta &m) override {
        Write(document_ ? "],\n\"summary\":" + Summary_Json(m) + "}\n"
                        : "{\"summary\":" + Summary_Json(m) + "}\n");
        return Close();
    }

private:
    bool document_;
    bool sampleTime_ = false;
    bool written_ = false;
};

// A member as the text a CSV field would hold; "" for null or missing.
std::string Field_Text(const JsonValue &object, const char *key) {
    // Goes through text so that JSON records and CSV rows can share Record_From_Fields. A missing
    // member and an explicit null both give empty text, so the sample_index null that Put writes
    // reads as no index.
    const JsonValue *v = object.Get(key);
    if (v == nullptr || v->kind == JsonValue::Null) {
        return "";
    }
    if (v->kind == JsonValue::String) {
        return v->text;
    }
    // Whole numbers are printed without decimals, so 12 gives 12 while 1.5 gives 1.500000000. The
    // bound of 9e15 lies just under 2^53, up to which a double holds each integer exactly.
    const bool whole = std::fabs(v->number) < 9e15 && v->number == std::floor(v->number);
    char text[48];
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.9f", v->number);
    return text;
}

// Fills m from the recording object and returns false when the start time does not parse, the
// channels are missing, or a unit or channel is out of range. On false m may be partly filled, so
// the caller must drop it.
bool Meta_From_Json(const JsonValue &j, RecordingMeta *m) {
    if (j.kind != JsonValue::Object || !Utc_Iso_Parse(j.Text_Or("began", ""), &m->beganUtcNs)) {
        return false;
    }
    // Falls back on the tool member, which holds the version with the program's name in front.
    m->toolVersion = j.Text_Or("tool_version", j.Text_Or("tool", ""));
    m->libraryVersion = j.Text_Or("library_version", "");
    m->host = j.Text_Or("host", "");
    m->command = j.Text_Or("command", "");
    m->note = j.Text_Or("note", "");
    m->time = j.Text_Or("time", "seconds") == "iso" ? TimeFormat::Iso : TimeFormat::Seconds;
    m->timeBase = j.Number_Or("time_base", 0);
    m->timeBaseFrom = j.Text_Or("time_base_from", "");
    m->pollMs = static_cast<uint32_t>(j.Number_Or("poll_interval_ms", m->pollMs));
    // Must be settled before the units are read, as publishers are taken up only for a gathered
    // recording.
    const JsonValue *gathered = j.Get("gathered");
    m->gathered = gathered != nullptr && gathered->kind == JsonValue::Bool && gathered->boolean;
    if (const JsonValue *units = j.Get("units")) {
        for (const JsonValue &u : units->items) {
            UnitMeta unit;
            const double id = u.Number_Or("id", 0);
            // Checked while still a double, because converting a value that int16_t cannot hold is
            // undefined.
            if (id < 0 || id > INT16_MAX) {
                return false;
            }
            unit.id = static_cast<int16_t>(id);
            unit.simulated = u.Text_Or("kind", "") == "simulated";
            unit.path = u.Text_Or("path", "");
            unit.bus = static_cast<int>(u.Number_Or("bus", -1));
            unit.address = static_cast<int>(u.Number_Or("address", -1));
            const std::string publisher = u.Text_Or("publisher", "");
            const double publisherUnit = u.Number_Or("publisher_unit", -1);
            if (m->gathered && !publisher.empty() && publisherUnit >= 0 &&
                publisherUnit <= NUVARI_DEVICE_ID_MAX) {
                // Sources are indexed by unit id, so id 5 needs six entries; ids passed over keep
                // a default one. Taking the larger size keeps a later, smaller id from cutting the
                // list short.
                m->sources.resize(std::max<size_t>(m->sources.size(), unit.id + 1u));
                m->sources[static_cast<size_t>(unit.id)] =
                    UnitSource{publisher, static_cast<int16_t>(publisherUnit)};
            }
            m->units.push_back(unit);
        }
    }
    const JsonValue *channels = j.Get("channels");
    if (channels == nullptr) {
        return false;
    }
    for (const JsonValue &c : channels->items) {
        ChannelMeta channel;
        const double unit = c.Number_Or("unit", -1), number = c.Number_Or("channel", -1),
                     mode = c.Number_Or("mode", -1);
        // A unit above the device limit is accepted only if it indexes a known source, since a
        // gathered recording numbers its units itself. The units must therefore be read before the
        // channels.
        if (unit < 0 ||
            (unit > NUVARI_DEVICE_ID_MAX && unit >= static_cast<double>(m->sources.size())) ||
            number < 0 || number > NUVARI_CHANNEL_MAX ||
            mode < 0 || mode > NUVARI_MODE_MAX) {
            return false;
        }
        channel.unit = static_cast<int16_t>(unit);
        channel.channel = static_cast<uint8_t>(number);
        channel.mode = static_cast<uint8_t>(mode);
        channel.cycle = static_cast<int32_t>(c.Number_Or("cycle", 0));
        channel.started = c.Number_Or("started", -1);
        m->channels.push_back(channel);
    }
    return true;
}

// A gathered recording's units and channels, as its summary lists them.
void Gathered_From_Summary(const JsonValue &j, RecordingMeta *m) {
    // Can run twice for one file, from Header_Read and again when Next reaches the summary.
    // Channels already known are updated in place, so the second run does not add them again.
    const JsonValue *units = j.Get("units");
    const JsonValue *channels = j.Get("channels");
    if (!m->gathered || units == nullptr || channels == nullptr) {
        return;
    }
    // The units and channels the gatherer learned, each found by its
    // publisher among those the records made (the reader's own unit ids).
    std::vector<int> keys; // the file's unit id -> the reader's
    for (const JsonValue &u : units->items) {
        const double id = u.Number_Or("id", -1), unit = u.Number_Or("publisher_unit", -1);
        const std::string publisher = u.Text_Or("publisher", "");
        if (id < 0 || id > INT16_MAX || unit < 0 || unit > NUVARI_DEVICE_ID_MAX ||
            publisher.empty()) {
            continue;
        }
        // New places are filled with -1, meaning no unit. With the ids 0 and 2 in the file,
        // keys[1] stays -1 and channels that claim unit 1 are skipped below.
        keys.resize(std::max<size_t>(keys.size(), static_cast<size_t>(id) + 1), -1);
        keys[static_cast<size_t>(id)] = Source_Unit_Key(*m, publisher, static_cast<int>(unit));
    }
    for (const JsonValue &c : channels->items) {
        const double unit = c.Number_Or("unit", -1), number = c.Number_Or("channel", -1),
                     mode = c.Number_Or("mode", -1);
        // Entries that do not fit are passed over rather than failing the file: the records can
        // still be read without them.
        if (unit < 0 || unit >= static_cast<double>(keys.size()) ||
            keys[static_cast<size_t>(unit)] < 0 ||
            number < 0 || number > NUVARI_CHANNEL_MAX || mode < 0 || mode > NUVARI_MODE_MAX) {
            continue;
        }
        const int key = keys[static_cast<size_t>(unit)];
        ChannelMeta *known = Channel_Find(*m, key, static_cast<int>(number));
        // The pointer is taken after push_back, which may move the whole vector. Only mode and
        // cycle are set afterwards, so a tally already counted for a known channel stays.
        if (known == nullptr) {
            ChannelMeta added;
            added.unit = static_cast<int16_t>(key);
            added.channel = static_cast<uint8_t>(number);
            m->channels.push_back(added);
            known = &m->channels.back();
        }
        known->mode = static_cast<uint8_t>(mode);
        known->cycle = static_cast<int32_t>(c.Number_Or("cycle", 0));
    }
}

void Summary_From_Json(const JsonValue &j, RecordingMeta *m) {
    // The ended flag is set only when the end time parses. Next relies on it to tell a finished
    // recording from a cut one.
    if (Utc_Iso_Parse(j.Text_Or("ended", ""), &m->endedUtcNs)) {
        m->ended = true;
        m->seconds = j.Number_Or("seconds", 0);
        m->reason = j.Text_Or("reason", "");
    }
    Gathered_From_Summary(j, m);
}

// The summary line's object, "" when LINE is none.
std::string Summary_Text(const std::string &line, bool document) {
    // Removes the key in front and the one closing brace of the outer object behind it:
    // {"summary":{"a":1}} gives {"a":1}. The size test keeps the length from wrapping below zero
    // when nothing follows the key.
    const std::string summary = document ? "\"summary\":" : "{\"summary\":";
    return line.rfind(summary, 0) == 0 && line.size() > summary.size()
               ? line.substr(summary.size(), line.size() - summary.size() - 1)
               : "";
}

// The last line of a file (without its newline), read from its end.
std::string Last_Line(std::ifstream &in) {
    // Steps back in blocks of 64 KiB until a newline turns up before the last line, so a long
    // recording is not read through just for its summary.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    std::string tail;
    for (std::streamoff back = 0; back < size;) {
        const std::streamoff step = std::min<std::streamoff>(65536, size - back);
        back += step;
        std::string block(static_cast<size_t>(step), '\0');
        in.seekg(size - back);
        in.read(&block[0], step);
        // Earlier bytes go in front, since the last line may be longer than one block.
        tail = block + tail;
        // A newline that closes the file is not the one searched for. With "a\nbc\n" end is 4, the
        // search from 3 finds the newline at 1, and "bc" is returned.
        const size_t end = tail.size() > 0 && tail.back() == '\n' ? tail.size() - 1 : tail.size();
        const size_t from = tail.rfind('\n', end == 0 ? 0 : end - 1);
        if (from != std::string::npos) {
            return tail.substr(from + 1, end - from - 1);
        }
    }
    return tail;
}

// Reads a file line by line, each line parsed by itself, so memory use does not grow with the
// number of records. The opener opens the stream and calls Header_Read once before any Next; the
// metadata it fills is then extended by Next as records and the summary arrive.
class JsonReader : public RecordReader {
public:
    explicit JsonReader(bool document) : document_(document) {}
    std::ifstream in;

    bool Header_Read() {
        std::string line;
        bool cutLine = false;
        const std::string head = "{\"recording\":";
        const std::string tail = document_ ? "," : "}";
        // The length test makes sure that head and tail do not overlap, so the substr below cannot
        // get a wrapped length.
        if (!Line_Whole_Get(in, &line, &cutLine) || line.rfind(head, 0) != 0 ||
            line.size() < head.size() + tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
            error = "its first line is not {\"recording\":{...}" + tail +
                    " as nuvari record writes it";
            return false;
        }
        JsonValue j;
        const std::string wrong =
            Json_Parse(line.substr(head.size(), line.size() - head.size() - tail.size()), &j);
        if (!wrong.empty() || !Meta_From_Json(j, &meta)) {
            error = "its recording metadata cannot be read" + (wrong.empty() ? "" : ": " + wrong);
            return false;
        }
        if (document_ && (!Line_Whole_Get(in, &line, &cutLine) || line != "\"records\":[")) {
            error = "its second line is not \"records\":[";
            return false;
        }
        if (meta.gathered) {
            // Its units and channels are in the summary at the end: read
            // first, so that every channel is known with its mode from the
            // start, as in a recording that knew them at its beginning.
            const std::streampos at = in.tellg();
            JsonValue j;
            // A cut file ends in some other line and yields no summary. That is no error here:
            // reading goes on with what the header gave.
            if (Json_Parse(Summary_Text(Last_Line(in), document_), &j).empty()) {
                Gathered_From_Summary(j, &meta);
            }
            // Last_Line has moved the stream to the end of the file. The state is cleared first
            // because seekg does nothing on a failed stream; without the way back no record would
            // be read.
            in.clear();
            in.seekg(at);
        }
        return true;
    }

    // Returns how many records it filled in. Zero means either the end or a failure, told apart by
    // error. Capacity must be above zero, as an empty result before the summary is taken for a cut
    // file.
    size_t Next(NuvariRecord *records, size_t capacity) override {
        size_t n = 0;
        std::string line;
        while (n < capacity && !done_ && Line_Whole_Get(in, &line, &cut)) {
            if (document_ && (line == "]," || line == "]")) {
                continue; // the summary follows
            }
            const std::string summary = document_ ? "\"summary\":" : "{\"summary\":";
            // Reading stops for good at the summary, even if its text does not parse; in that case
            // meta.ended stays false and the recording counts as cut.
            if (line.rfind(summary, 0) == 0) {
                JsonValue j;
                if (Json_Parse(Summary_Text(line, document_), &j).empty()) {
                    Summary_From_Json(j, &meta);
                }
                done_ = true;
                break;
            }
            // Drops the comma that joins a document's record to the one before, leaving an object
            // that parses alone.
            const size_t from = document_ && !line.empty() && line[0] == ',' ? 1 : 0;
            JsonValue j;
            const std::string wrong = Json_Parse(line.substr(from), &j);
            if (!wrong.empty() || j.kind != JsonValue::Object) {
                error = "a record that is not a JSON object (" + wrong + "): " + line;
                return 0;
            }
            // The values are matched by position, so their order has to follow the members of
            // RecordFields.
            RecordFields f{Field_Text(j, "host_time"),    Field_Text(j, "sample_time"),
                           Field_Text(j, "unit"),         Field_Text(j, "channel"),
                           Field_Text(j, "sample_index"), Field_Text(j, "first"),
                           Field_Text(j, "second"),       Field_Text(j, "event"),
                           Field_Text(j, "count"),        Field_Text(j, "call"),
                           Field_Text(j, "status"),       Field_Text(j, "publisher")};
            const std::string bad = Record_From_Fields(meta, f, &records[n]);
            if (!bad.empty()) {
                error = bad + " in the record: " + line;
                return 0;
            }
            // Done before the tally, so that the count is made after the record's publisher has
            // been dealt with.
            if (meta.gathered) {
                Gathered_Record_Place(meta, f.publisher, records[n]);
            }
            Tally_Count(meta, records[n]);
            ++n;
        }
        // Reached with nothing left to give. If the last records came in this call, n is above
        // zero and the mark is left to the next one, so callers must go on until they get zero to
        // learn that the file was cut.
        if (n == 0 && !meta.ended) {
            cut = true;
            meta.reason = "cut: the file ends before its summary (the recording was killed)";
        }
        return n;
    }

private:
    bool document_;
    bool done_ = false;
};

// The layout is a template argument, not a parameter, so each instance has the plain signature
// that the format tables below can hold.
template <bool Document>
std::unique_ptr<RecordWriter> Json_Writer_Open(const std::string &path, std::string *error) {
    auto w = std::make_unique<JsonWriter>(Document);
    return w->Open(path, error) ? std::move(w) : nullptr;
}

template <bool Document>
std::unique_ptr<RecordReader> Json_Reader_Open(const std::string &path, std::string *error) {
    auto r = std::make_unique<JsonReader>(Document);
    // Binary mode keeps line ends untranslated, so the offsets used to read the last line and to
    // return to the records count real bytes.
    r->in.open(path, std::ios::binary);
    if (!r->in) {
        *error = "cannot read " + path;
        return nullptr;
    }
    if (!r->Header_Read()) {
        *error = path + ": " + r->error;
        return nullptr;
    }
    return r;
}

} // namespace

// A const object at namespace scope is private to its source file by default; extern makes these
// two tables visible to the rest of the program.
extern const RecordFormat JsonLinesFormat = {
    "jsonl", ".jsonl", "JSON lines: one object a line, the metadata first, the summary last",
    Json_Writer_Open<false>, Json_Reader_Open<false>};
extern const RecordFormat JsonFormat = {
    "json", ".json", "JSON: one document for json.load, one record a line",
    Json_Writer_Open<true>, Json_Reader_Open<true>};
