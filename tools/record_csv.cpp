// CSV: the metadata as `#` lines (pandas: comment='#'), a header naming the
// columns, one row a record (an event has the `event` column filled and no
// values), and the end and each channel's tally as `#` lines after them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "record_text.h"

namespace {

// A `#` line must stay one line: what the user typed may hold newlines.
std::string One_Line(const std::string &text) {
    std::string line = text;
    for (char &c : line) {
        // The cast matters where char is signed: bytes of UTF-8 text would be negative, compare
        // below 0x20 and be turned into spaces. Tabs and other control characters are replaced
        // along with newlines, and the length stays the same.
        if (static_cast<unsigned char>(c) < 0x20) {
            c = ' ';
        }
    }
    return line;
}

// The reader's Unit_Read turns the dash back into -1.
std::string Number_Or_Dash(int value) { return value < 0 ? "-" : std::to_string(value); }

// Writes a recording in three steps: Begin puts the metadata and the header, Put adds a block of
// rows at each call, and End adds the closing lines and closes the file. The choice of columns is
// made in Begin and has to hold for all later rows. When live is set, units and channels may still
// appear during the run, and Put announces them ahead of the rows that follow.
class CsvWriter : public TextWriter {
public:
    bool Begin(const RecordingMeta &m) override {
        meta_ = m;
        // Decided once: the header below and each row in Put follow this flag, so they cannot
        // disagree about the column.
        sampleTime_ = Sample_Times_Kept(m);
        std::string t = "# nuvari recording\n";
        t += "# tool: nuvari " + m.toolVersion + "\n";
        t += "# library: nuvari " + m.libraryVersion + "\n";
        t += "# host: " + One_Line(m.host) + "\n";
        t += "# command: " + One_Line(m.command) + "\n";
        t += "# note: " + One_Line(m.note) + "\n";
        t += "# began: " + Utc_Iso(m.beganUtcNs) + "\n";
        t += m.time == TimeFormat::Iso ? "# time: ISO 8601 UTC\n"
                                       : "# time: seconds after began\n";
        char line[320];
        // CsvReader parses this wording back, so the two must change together. A step of 0.001 is
        // written as "0.001 s a cycle step (...)", with its origin between the parentheses.
        if (m.timeBase > 0) {
            std::snprintf(line, sizeof line, "# time base: %.9g s a cycle step (%s)\n", m.timeBase,
                          One_Line(m.timeBaseFrom).c_str());
            t += line;
        } else if (m.gathered) {
            t += std::string("# time base: ") + GatheredTimeBase + "\n";
        } else {
            t += "# time base: unknown (no sample times; give --tick SECONDS)\n";
        }
        t += "# poll interval: " + std::to_string(m.pollMs) + " ms (mode 0 is read this often)\n";
        Units_Describe(m, t);
        bool modes[NUVARI_MODE_MAX + 1] = {false, false, false};
        Channels_Describe(m, t);
        // Only the modes in use get a line on what their two values mean. A mode above the highest
        // known one is counted as mode 0, which keeps the index inside the array.
        for (const ChannelMeta &c : m.channels) {
            modes[c.mode <= NUVARI_MODE_MAX ? c.mode : 0] = true;
        }
        for (bool &mode : modes) { // a gathered one learns its channels' modes later
            mode = mode || m.gathered;
        }
        for (int mode = 0; mode <= NUVARI_MODE_MAX; ++mode) {
            if (modes[mode]) {
                t += "# values: mode " + std::to_string(mode) + " (" + Mode_Name(mode) +
                     "): first = " + Mode_First_Meaning(mode) + "; second = " +
                     Mode_Second_Meaning(mode) + "\n";
            }
        }
        std::string header;
        // The header and its "# column:" lines come from one table, so Put must write its fields
        // in the order of RecordColumns. sample_time is left out of both when it is not kept.
        for (size_t i = 0; i < RecordColumnCount; ++i) {
            if (!sampleTime_ && std::strcmp(RecordColumns[i].name, "sample_time") == 0) {
                continue;
            }
            // The publisher is not taken from the table but slipped in ahead of unit. Its leading
            // comma relies on an earlier column having started the header.
            if (live != nullptr && std::strcmp(RecordColumns[i].name, "unit") == 0) {
                t += "# column: publisher = the publisher's name (record --from)\n";
                header += ",publisher";
            }
            t += std::string("# column: ") + RecordColumns[i].name + " = " +
                 RecordColumns[i].meaning + "\n";
            header += (header.empty() ? "" : ",") + std::string(RecordColumns[i].name);
        }
        return Write(t + header + "\n");
    }

    // Formats the whole batch into block_ and hands it over in a single Write, whose result it
    // returns. ends_ gets the offset in block_ at which each record's row finishes, one for each
    // record, so the row boundaries are known to Write. Both buffers are cleared first, as they
    // keep the previous batch.
    size_t Put(const NuvariRecord *records, size_t count) override {
        block_.clear();
        ends_.clear();
        if (live != nullptr) { // units and channels new since: said before their records
            Units_Describe(*live, block_);
            Channels_Describe(*live, block_);
        }
        for (size_t i = 0; i < count; ++i) {
            const NuvariRecord &r = records[i];
            Times_Put(r, false, block_);
            if (sampleTime_) {
                block_ += ',';
                Sample_Time_Put(r, false, block_);
            }
            if (live != nullptr) {
                const UnitSource *u = Source_Of(r.unit);
                block_ += ',';
                block_ += u != nullptr ? u->publisher : std::string();
            }
            // An entry is finished here and skips the event columns. Unit 0, channel 1, index 7
            // with the values 100 and 200 ends its row as ",0,1,7,100,200,,,,".
            if (r.kind == NuvariRecord_Entry) {
                block_ += ',';
                Whole_Put(block_, Unit_Shown(r.unit));
                block_ += ',';
                Whole_Put(block_, r.channel);
                block_ += ',';
                // A negative index means there is none; the field stays empty but its comma is
                // still written, so the later columns do not shift.
                if (r.index >= 0) {
                    Whole_Put(block_, r.index);
                }
                block_ += ',';
                Whole_Put(block_, r.first);
                block_ += ',';
                Whole_Put(block_, r.second);
                // Four commas leave event, count, call and status empty.
                block_ += ",,,,\n";
                ends_.push_back(block_.size());
                continue;
            }
            block_ += ',';
            // An event may concern no single unit or channel: a unit below 0 and channel 255
            // become empty fields, not numbers that look real.
            block_ += r.unit >= 0 ? std::to_string(Unit_Shown(r.unit)) : "";
            block_ += ',';
            block_ += r.channel != 255 ? std::to_string(r.channel) : "";
            block_ += ',';
            block_ += r.index >= 0 ? std::to_string(r.index) : "";
            // The first comma ends sample_index and the other two leave first and second empty, so
            // the kind lands under event.
            block_ += ",,,";
            block_ += Nuvari_Record_Kind_Name(r.kind);
            block_ += ',' + std::to_string(r.count) + ',';
            if (r.kind == NuvariRecord_UnitFailed) {
                block_ += Nuvari_Call_Name(r.call);
            }
            block_ += ',';
            // The status number is read by kind: an End record has its own set of names, a failed
            // unit or a channel left running uses the status names, and other kinds leave the
            // field empty.
            if (r.kind == NuvariRecord_End) {
                block_ += Nuvari_End_Name(r.status);
            } else if (r.kind == NuvariRecord_UnitFailed ||
                       r.kind == NuvariRecord_ChannelLeftRunning) {
                block_ += Nuvari_Status_Name(r.status);
            }
            block_ += '\n';
            ends_.push_back(block_.size());
        }
        return Write(block_, ends_);
    }

    bool End(const RecordingMeta &m) override {
        char line[160];
        std::snprintf(line, sizeof line, " after %.6f s, ", m.seconds);
        std::string t;
        // Units and channels not said yet must come before the "ended" line, because CsvReader
        // stops at that line and would not see them after it.
        Units_Describe(m, t);
        Channels_Describe(m, t);
        t += "# ended: " + Utc_Iso(m.endedUtcNs) + line + One_Line(m.reason) + "\n";
        // The tallies are for people: CsvReader does not read these lines back but counts the
        // records again as it goes.
        for (const ChannelMeta &c : m.channels) {
            t += "# summary: " + Tally_Text(c, Source_Of(c.unit)) + "\n";
        }
        if (m.dropped > 0) {
            t += "# dropped: " + std::to_string(m.dropped) + " entries\n";
        }
        Write(t);
        return Close();
    }

private:
    // The `# unit:` and `# channel:` lines of those not said yet: all at the
    // start, and in a gathered recording each as it first delivers.
    void Units_Describe(const RecordingMeta &m, std::string &t) {
        // The loop goes on from where the last call stopped, so repeated calls from Begin, Put and
        // End write each unit once. This holds as long as new units are added at the end of the
        // list.
        for (; unitsSaid_ < m.units.size(); ++unitsSaid_) {
            const UnitMeta &u = m.units[unitsSaid_];
            const UnitSource *source = Source_Of(u.id);
            // The path comes after the fixed fields because it may contain spaces; a dash marks an
            // empty one. In a gathered recording the publisher and its own unit number follow it,
            // and Unit_Read looks for them from the end.
            t += "# unit: " + std::to_string(u.id) + " " + Unit_Kind_Name(u, source) +
                 " bus " + Number_Or_Dash(u.bus) + " address " + Number_Or_Dash(u.address) +
                 " path " + (u.path.empty() ? "-" : One_Line(u.path)) +
                 (source == nullptr ? std::string()
                                    : " publisher " + source->publisher + " unit " +
                                          std::to_string(source->unit)) +
                 "\n";
        }
    }

    void Channels_Describe(const RecordingMeta &m, std::string &t) {
        char line[320];
        for (; channelsSaid_ < m.channels.size(); ++channelsSaid_) {
            const ChannelMeta &c = m.channels[channelsSaid_];
            const double period = Channel_Period(m, c);
            // A channel not started yet has a negative start, written as 0. The period is derived
            // by Channel_Period and is a dash when unknown; the reader takes the fields up to
            // "started" and ignores the rest.
            std::snprintf(line, sizeof line, "# channel: unit %d channel %d mode %d cycle %ld "
                                             "started %.6f period ",
                          c.unit, c.channel, c.mode, static_cast<long>(c.cycle),
                          c.started < 0 ? 0.0 : c.started);
            t += line;
            if (period > 0) {
                std::snprintf(line, sizeof line, "%.9g", period);
                t += line;
            } else {
                t += "-";
            }
            t += c.mode == 0 ? " interval " + std::to_string(m.pollMs) + " ms\n" : "\n";
        }
    }

    bool sampleTime_ = false;
    // How many units and channels, counted from the front of their lists, already have their line.
    size_t unitsSaid_ = 0, channelsSaid_ = 0;
};

// Reads such a file back in one pass. Header_Read must come first: it fills meta and works out
// which column holds which field. Next is then called repeatedly and splits rows by that plan,
// while meta still grows with late units, channels and tallies. Next returns 0 at the end as well
// as on a bad line, and sets error for the bad line.
class CsvReader : public RecordReader {
public:
    std::ifstream in;

    // The metadata up to the header; false with `error`.
    bool Header_Read() {
        std::string line;
        bool cutLine = false;
        // The exact first line is what tells a recording from some other CSV file. cutLine is
        // local, so the reader's own cut is not touched while the metadata is read.
        if (!Line_Whole_Get(in, &line, &cutLine) || line != "# nuvari recording") {
            error = "its first line is not \"# nuvari recording\"";
            return false;
        }
        while (Line_Whole_Get(in, &line, &cutLine)) {
            // The first line without "# " in front is taken as the header, and everything after it
            // is left to Next.
            if (line.rfind("# ", 0) != 0) {
                return Columns_Read(line);
            }
            if (!Meta_Line_Read(line.substr(2))) {
                error = "a metadata line that is not whole: " + line;
                return false;
            }
        }
        error = "it ends before its header line";
        return false;
    }

    size_t Next(NuvariRecord *records, size_t capacity) override {
        size_t n = 0;
        std::string line;
        // Stops when the batch is full, after the "ended" line, or when no further line can be
        // had.
        while (n < capacity && !done_ && Line_Whole_Get(in, &line, &cut)) {
            if (line.rfind("# unit: ", 0) == 0 || line.rfind("# channel: ", 0) == 0) {
                if (!Meta_Line_Read(line.substr(2))) { // a gathered unit or channel, said late
                    error = "a metadata line that is not whole: " + line;
                    return 0;
                }
                continue;
            }
            // Any other "# " line matters only if it is the "ended" line; the rest are passed
            // over.
            if (line.rfind("# ", 0) == 0) {
                End_Line_Read(line.substr(2));
                continue;
            }
            if (line.empty()) {
                continue;
            }
            RecordFields f;
            size_t at = 0;
            // Splits the row along the header's columns. Fields beyond the last known column are
            // ignored, while a row that runs out early is an error. A column without a Field is
            // still stepped over, so its neighbours stay aligned.
            for (size_t column = 0; column < columns_.size(); ++column) {
                const size_t comma = line.find(',', at);
                const std::string field = line.substr(at, comma == std::string::npos ? comma
                                                                                 : comma - at);
                if (columns_[column] != nullptr) {
                    *columns_[column](f) = field;
                }
                if (comma == std::string::npos && column + 1 < columns_.size()) {
                    error = "a row with fewer columns than the header: " + line;
                    return 0;
                }
                // After the last field comma is npos and this wraps to 0, but the loop has no
                // column left that would use it.
                at = comma + 1;
            }
            // Only a good record advances n. A bad row makes the call return 0, even if earlier
            // rows of the same batch were read.
            const std::string wrong = Record_From_Fields(meta, f, &records[n]);
            if (!wrong.empty()) {
                error = wrong + " in the row: " + line;
                return 0;
            }
            if (meta.gathered) {
                Gathered_Record_Place(meta, f.publisher, records[n]);
            }
            Tally_Count(meta, records[n]);
            ++n;
        }
        // Judged only when a call yields no record, so the last rows of a file cut short are still
        // delivered first and the cut is told by the next call.
        if (n == 0 && !meta.ended) {
            cut = true;
            meta.reason = "cut: the file ends before its summary (the recording was killed)";
        }
        return n;
    }

private:
    using Field = std::string *(*)(RecordFields &);
    std::vector<Field> columns_; // the field of each column; nullptr: one this tool ignores
    bool done_ = false;

    bool Columns_Read(const std::string &header) {
        // Ties column names to the members of RecordFields, so the file's column order does not
        // matter and a new column needs an entry here. The lambdas capture nothing, which lets
        // them convert to plain function pointers.
        static const struct {
            const char *name;
            Field field;
        } known[] = {
            {"host_time", [](RecordFields &f) { return &f.hostTime; }},
            {"sample_time", [](RecordFields &f) { return &f.sampleTime; }},
            {"publisher", [](RecordFields &f) { return &f.publisher; }},
            {"unit", [](RecordFields &f) { return &f.unit; }},
            {"channel", [](RecordFields &f) { return &f.channel; }},
            {"sample_index", [](RecordFields &f) { return &f.sampleIndex; }},
            {"first", [](RecordFields &f) { return &f.first; }},
            {"second", [](RecordFields &f) { return &f.second; }},
            {"event", [](RecordFields &f) { return &f.event; }},
            {"count", [](RecordFields &f) { return &f.count; }},
            {"call", [](RecordFields &f) { return &f.call; }},
            {"status", [](RecordFields &f) { return &f.status; }},
        };
        size_t at = 0;
        bool hostTime = false;
        // Adds one entry to columns_ for each name, known or not: "host_time,unit,extra" gives the
        // host time, the unit and nullptr. The positions must match those of the fields in the
        // rows.
        for (;;) {
            const size_t comma = header.find(',', at);
            const std::string name =
                header.substr(at, comma == std::string::npos ? comma : comma - at);
            Field field = nullptr;
            for (const auto &k : known) {
                field = name == k.name ? k.field : field;
            }
            hostTime = hostTime || name == "host_time";
            // The publisher column is what marks a gathered recording on reading.
            meta.gathered = meta.gathered || name == "publisher";
            columns_.push_back(field);
            if (comma == std::string::npos) {
                break;
            }
            at = comma + 1;
        }
        if (!hostTime) {
            error = "its header has no host_time column: " + header;
            return false;
        }
        return true;
    }

    // Takes one metadata line without its "# ". Keys it does not know, such as "values" or
    // "column", are accepted and ignored; false is kept for a began, poll interval, unit or
    // channel line that does not parse.
    bool Meta_Line_Read(const std::string &line) {
        // The first ": " splits the line, so a note or command may contain more of them.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            return true; // a comment of someone's own
        }
        const std::string key = line.substr(0, colon);
        const std::string value = line.substr(colon + 2);
        auto after = [&value](const char *prefix) {
            return value.rfind(prefix, 0) == 0 ? value.substr(std::strlen(prefix)) : value;
        };
        if (key == "tool") {
            meta.toolVersion = after("nuvari ");
        } else if (key == "library") {
            meta.libraryVersion = after("nuvari ");
        } else if (key == "host") {
            meta.host = value;
        } else if (key == "command") {
            meta.command = value;
        } else if (key == "note") {
            meta.note = value;
        } else if (key == "began") {
            return Utc_Iso_Parse(value, &meta.beganUtcNs);
        } else if (key == "time") {
            meta.time = value.rfind("ISO", 0) == 0 ? TimeFormat::Iso : TimeFormat::Seconds;
        } else if (key == "time base") {
            // Text such as "unknown" matches no number, so the base stays 0, meaning not known.
            // The origin is read up to the first closing parenthesis, at most 255 characters.
            meta.timeBase = 0;
            char from[256] = {0};
            if (std::sscanf(value.c_str(), "%lf s a cycle step (%255[^)])", &meta.timeBase,
                            from) >= 1) {
                meta.timeBaseFrom = from;
            }
        } else if (key == "poll interval") {
            unsigned ms = 0;
            if (std::sscanf(value.c_str(), "%u ms", &ms) != 1) {
                return false;
            }
            meta.pollMs = ms;
        } else if (key == "unit") {
            return Unit_Read(value);
        } else if (key == "channel") {
            return Channel_Read(value);
        }
        return true;
    }

    // Parses the text after "# unit: ". "0 simulated bus - address - path -" gives unit 0,
    // simulated, with bus and address -1 and an empty path.
    bool Unit_Read(const std::string &value) {
        UnitMeta u;
        int id = 0, used = 0;
        char kind[16] = {0}, bus[16] = {0}, address[16] = {0};
        // sscanf returns 4 even when the word "path" after the address is missing. Only used
        // staying 0 reveals that, as %n is then not reached.
        if (std::sscanf(value.c_str(), "%d %15s bus %15s address %15s path %n", &id, kind, bus,
                        address, &used) != 4 ||
            used == 0) {
            return false;
        }
        u.id = static_cast<int16_t>(id);
        u.simulated = std::strcmp(kind, "simulated") == 0;
        u.bus = bus[0] == '-' ? -1 : std::atoi(bus);
        u.address = address[0] == '-' ? -1 : std::atoi(address);
        u.path = value.substr(static_cast<size_t>(used));
        // A gathered unit: the publisher and its number there end the line.
        const size_t from = u.path.rfind(" publisher ");
        // Take "4 ... path - publisher lab unit 2": sources grows to 5 entries, entry 4 becomes
        // lab with unit 2, and the path is cut back to "-", which then becomes empty. The tail
        // must reach the very end of the line, or the line is refused.
        if (from != std::string::npos) {
            char publisher[80] = {0};
            int unit = -1, end = 0;
            if (std::sscanf(u.path.c_str() + from, " publisher %79s unit %d%n", publisher, &unit,
                            &end) != 2 ||
                from + static_cast<size_t>(end) != u.path.size() || unit < 0 ||
                unit > NUVARI_DEVICE_ID_MAX || id < 0 || id > INT16_MAX) {
                return false;
            }
            // The maximum keeps the list from shrinking when a lower number comes after a higher
            // one. The range check on id above has to come first, since id is the index here.
            meta.sources.resize(std::max<size_t>(meta.sources.size(), id + 1u));
            meta.sources[static_cast<size_t>(id)] =
                UnitSource{publisher, static_cast<int16_t>(unit)};
            u.path.resize(from);
        }
        u.path = u.path == "-" ? "" : u.path;
        meta.units.push_back(u);
        return true;
    }

    bool Channel_Read(const std::string &value) {
        ChannelMeta c;
        int unit = 0, channel = 0, mode = 0;
        long cycle = 0;
        // Five matches are wanted, the last being the start time. A unit number above
        // NUVARI_DEVICE_ID_MAX is accepted only if sources already has an entry for it, so a
        // gathered unit's line must come before its channels' lines, as CsvWriter writes them.
        if (std::sscanf(value.c_str(), "unit %d channel %d mode %d cycle %ld started %lf", &unit,
                        &channel, &mode, &cycle, &c.started) != 5 ||
            unit < 0 ||
            (unit > NUVARI_DEVICE_ID_MAX && static_cast<size_t>(unit) >= meta.sources.size()) ||
            channel < 0 ||
            channel > NUVARI_CHANNEL_MAX || mode < 0 || mode > NUVARI_MODE_MAX) {
            return false;
        }
        c.unit = static_cast<int16_t>(unit);
        c.channel = static_cast<uint8_t>(channel);
        c.mode = static_cast<uint8_t>(mode);
        c.cycle = static_cast<int32_t>(cycle);
        // A channel already known is replaced, not added again, so each one appears once in meta.
        if (ChannelMeta *known = Channel_Find(meta, c.unit, c.channel)) {
            c.tally = known->tally; // met in its records first
            *known = c;
        } else {
            meta.channels.push_back(c);
        }
        return true;
    }

    void End_Line_Read(const std::string &line) {
        if (line.rfind("ended: ", 0) != 0) {
            return;
        }
        char iso[64] = {0};
        int used = 0;
        // The 7 is the length of "ended: ", and used counts from there, so both are added to find
        // the reason. For "ended: T after 2.5 s, done", with T a valid time, seconds becomes 2.5
        // and the reason "done". A line that does not parse leaves the recording as not ended, and
        // Next then reports it as cut.
        if (std::sscanf(line.c_str() + 7, "%63s after %lf s, %n", iso, &meta.seconds, &used) >= 2 &&
            Utc_Iso_Parse(iso, &meta.endedUtcNs)) {
            meta.ended = true;
            meta.reason = line.substr(7 + static_cast<size_t>(used));
            done_ = true;
        }
    }
};

std::unique_ptr<RecordWriter> Csv_Writer_Open(const std::string &path, std::string *error) {
    auto w = std::make_unique<CsvWriter>();
    return w->Open(path, error) ? std::move(w) : nullptr;
}

// The header is read while opening, so the caller gets a reader whose metadata is ready, and a
// file of another kind is refused before any record is asked for. Binary mode keeps the system
// from translating line ends.
std::unique_ptr<RecordReader> Csv_Reader_Open(const std::string &path, std::string *error) {
    auto r = std::make_unique<CsvReader>();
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

// A const at namespace scope is private to its source file by default; extern lets other files
// refer to this one.
extern const RecordFormat CsvFormat = {
    "csv", ".csv", "CSV: metadata in # lines, a header, one row a record",
    Csv_Writer_Open, Csv_Reader_Open};
