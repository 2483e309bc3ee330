/*
 * Turns recorded events into text and back. TextWriter puts finished blocks on a file or standard
 * output and, when a write falls short, cuts the file back to its last whole record; the Put
 * functions format numbers and times into strings. In the other direction Line_Whole_Get supplies
 * complete lines, and Record_From_Fields builds a record from fields already split out, using the
 * beginning held in RecordingMeta to recover both clocks. Gathered_Record_Place and Tally_Text
 * deal with units that belong to a named publisher.
 */
#include "record_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "terminal.h"

TextWriter::~TextWriter() { Close(); }

// Only a file opened here is owned; standard output, chosen by "-", is flushed by Close but left
// open. An existing file is emptied by the "wb" mode.
bool TextWriter::Open(const std::string &path, std::string *error) {
    if (path == "-") {
        file_ = stdout;
    } else {
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) {
            *error = "cannot create " + path + " (" + std::strerror(errno) +
                     "); check that its directory exists and is writable";
            return false;
        }
        own_ = true;
    }
    std::fflush(file_);
    std::setvbuf(file_, nullptr, _IONBF, 0); // each block is one write of its own
    startedAt_ = File_Position_Get(file_);
    return true;
}

// ends holds the offset just past each record in text, in rising order, and the result is how many
// records went out whole. With ends 10, 25, 40 and 30 bytes written, whole is 2 and kept is 25, so
// the file is cut 25 bytes past where this block began. After one failure, later calls write
// nothing.
size_t TextWriter::Write(const std::string &text, const std::vector<size_t> &ends) {
    if (failed) {
        return 0;
    }
    errno = 0;
    const size_t written = std::fwrite(text.data(), 1, text.size(), file_);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= written) {
        ++whole;
    }
    const long long kept = whole > 0 ? static_cast<long long>(ends[whole - 1]) : 0;
    if (written < text.size() || std::fflush(file_) != 0 || std::ferror(file_)) {
        error = errno;
        pipeClosed = pipeClosed || errno == EPIPE;
        failed = true;
        // A negative startedAt_ rules out cutting; kept_ adds up the whole records of earlier
        // blocks, which places this block within the file.
        if (startedAt_ >= 0 && written > static_cast<size_t>(kept)) {
            File_Cut(file_, startedAt_ + kept_ + kept);
        }
    }
    kept_ += kept;
    return whole;
}

bool TextWriter::Write(const std::string &text) { return Write(text, {text.size()}) == 1; }

bool TextWriter::Close() {
    if (file_ == nullptr) {
        return !failed;
    }
    const bool closed = own_ ? std::fclose(file_) == 0 : std::fflush(file_) == 0;
    file_ = nullptr;
    if (!closed && !failed) {
        error = errno;
        pipeClosed = pipeClosed || errno == EPIPE;
        failed = true;
    }
    return !failed;
}

void Whole_Put(std::string &out, long long value) {
    char digits[24];
    int n = 0;
    // Negating in unsigned arithmetic gives the right magnitude even for the lowest long long,
    // which has no positive counterpart. Digits come out last first, hence the reversed copy
    // below.
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (value < 0) {
        out += '-';
    }
    while (n > 0) {
        out += digits[--n];
    }
}

void Seconds_Put(std::string &out, int64_t ns) {
    const bool negative = ns < 0;
    // Rounds to the nearest microsecond by magnitude: -1500 ns becomes -0.000002, and -400 ns
    // becomes 0.000000 with no minus sign.
    const long long us = ((negative ? -ns : ns) + 500) / 1000;
    if (negative && us != 0) {
        out += '-';
    }
    Whole_Put(out, us / 1000000);
    out += '.';
    const long long fraction = us % 1000000;
    for (long long scale = 100000; scale > 0; scale /= 10) {
        out += static_cast<char>('0' + fraction / scale % 10);
    }
}

void TextWriter::Times_Put(const NuvariRecord &r, bool quote, std::string &out) const {
    if (meta_.time == TimeFormat::Seconds) {
        Seconds_Put(out, r.monoNs - meta_.beganMonoNs);
        return;
    }
    if (quote) {
        out += '"';
    }
    out += Utc_Iso(r.utcNs);
    if (quote) {
        out += '"';
    }
}

void TextWriter::Sample_Time_Put(const NuvariRecord &r, bool quote, std::string &out) const {
    // An unknown time leaves the field empty, which Record_From_Fields reads back as unknown.
    if (r.sampleNs == NUVARI_TIME_UNKNOWN) {
        return;
    }
    NuvariRecord at = r;
    at.monoNs = r.sampleNs;
    at.utcNs = r.sampleNs + (r.utcNs - r.monoNs); // UTC runs on the monotonic clock
    Times_Put(at, quote, out);
}

namespace {

bool Whole_Parse(const std::string &text, long long *value) {
    char *end = nullptr;
    // strtoll reports overflow through errno, so it is cleared first; the check of end refuses
    // trailing characters.
    errno = 0;
    *value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0;
}

// A time field: seconds after the beginning, or ISO 8601 UTC.
bool Time_Parse(const RecordingMeta &meta, const std::string &text, int64_t *monoNs,
                int64_t *utcNs) {
    int64_t utc = 0;
    // Either form yields both clocks from the pair of beginnings: with beganMonoNs 100 and
    // beganUtcNs 1000, a UTC of 1250 gives 350 on the monotonic clock.
    if (Utc_Iso_Parse(text, &utc)) {
        *utcNs = utc;
        *monoNs = meta.beganMonoNs + (utc - meta.beganUtcNs);
        return true;
    }
    char *end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan", which llround cannot turn into a time.
    if (text.empty() || *end != '\0' || !std::isfinite(seconds)) {
        return false;
    }
    const int64_t ns = static_cast<int64_t>(std::llround(seconds * 1e9));
    *monoNs = meta.beganMonoNs + ns;
    *utcNs = meta.beganUtcNs + ns;
    return true;
}

// Tries each value from least to most, both included, and returns the first whose name matches, or
// -1. A value added after the bound a caller passes stays unknown until that bound is raised.
template <typename Name>
int Value_Of(const std::string &text, Name name, int least, int most) {
    for (int v = least; v <= most; ++v) {
        if (text == name(v)) {
            return v;
        }
    }
    return -1;
}

} // namespace

int Record_Kind_Of(const std::string &name) {
    return Value_Of(name, [](int v) { return Nuvari_Record_Kind_Name(static_cast<uint8_t>(v)); },
                    0, NuvariRecord_End);
}
int Call_Of(const std::string &name) {
    return Value_Of(name, [](int v) { return Nuvari_Call_Name(static_cast<uint8_t>(v)); }, 0,
                    NuvariCall_FifoRead);
}
int End_Reason_Of(const std::string &name) {
    return Value_Of(name, [](int v) { return Nuvari_End_Name(static_cast<int16_t>(v)); }, 0,
                    NuvariEnd_Destroyed);
}
int Status_Of(const std::string &name) {
    return Value_Of(name, [](int v) { return Nuvari_Status_Name(static_cast<int16_t>(v)); }, 0,
                    AcquireNoMemory);
}

// Returns an empty string on success, otherwise the complaint; after a complaint r is filled only
// as far as the fields were read.
std::string Record_From_Fields(const RecordingMeta &meta, const RecordFields &f,
                               NuvariRecord *r) {
    *r = NuvariRecord{};
    // -1 and 255 mark a field as not given; the entry check below and Gathered_Record_Place test
    // for them.
    r->index = -1;
    r->sampleNs = NUVARI_TIME_UNKNOWN;
    r->unit = -1;
    r->channel = 255;
    if (!Time_Parse(meta, f.hostTime, &r->monoNs, &r->utcNs)) {
        return "a host time that is not one: \"" + f.hostTime + "\"";
    }
    if (!f.sampleTime.empty()) {
        int64_t utc = 0;
        if (!Time_Parse(meta, f.sampleTime, &r->sampleNs, &utc)) {
            return "a sample time that is not one: \"" + f.sampleTime + "\"";
        }
    }
    long long v = 0;
    const int kind = f.event.empty() ? NuvariRecord_Entry : Record_Kind_Of(f.event);
    if (kind < 0) {
        return "an event this tool does not know: \"" + f.event + "\"";
    }
    r->kind = static_cast<uint8_t>(kind);
    if (!f.unit.empty()) {
        if (!Whole_Parse(f.unit, &v) || v < 0 || v > NUVARI_DEVICE_ID_MAX) {
            return "a unit that is not one: \"" + f.unit + "\"";
        }
        r->unit = static_cast<int16_t>(v);
    }
    if (!f.channel.empty()) {
        if (!Whole_Parse(f.channel, &v) || v < 0 || v > NUVARI_CHANNEL_MAX) {
            return "a channel that is not one: \"" + f.channel + "\"";
        }
        r->channel = static_cast<uint8_t>(v);
    }
    if (!f.sampleIndex.empty()) {
        if (!Whole_Parse(f.sampleIndex, &v) || v < 0) {
            return "a sample index that is not one: \"" + f.sampleIndex + "\"";
        }
        r->index = v;
    }
    // An entry needs its unit, channel and both values, and returns from this block, so its count,
    // call and status fields are not looked at.
    if (kind == NuvariRecord_Entry) {
        if (r->unit < 0 || r->channel == 255) {
            return "an entry without its unit and channel";
        }
        for (const std::string *text : {&f.first, &f.second}) {
            if (!Whole_Parse(*text, &v) || v < 0 || v > 65535) {
                return "a value that is not one of 0 to 65535: \"" + *text + "\"";
            }
            (text == &f.first ? r->first : r->second) = static_cast<int32_t>(v);
        }
        return "";
    }
    if (!f.count.empty()) {
        if (!Whole_Parse(f.count, &v)) {
            return "a count that is not one: \"" + f.count + "\"";
        }
        r->count = v;
    }
    if (!f.call.empty()) {
        const int call = Call_Of(f.call);
        if (call < 0) {
            return "a call this tool does not know: \"" + f.call + "\"";
        }
        r->call = static_cast<uint8_t>(call);
    }
    if (!f.status.empty()) {
        // One field carries two sets of names, so the kind has to be settled before this point.
        const int status = kind == NuvariRecord_End ? End_Reason_Of(f.status) : Status_Of(f.status);
        if (status < 0) {
            return "a status this tool does not know: \"" + f.status + "\"";
        }
        r->status = static_cast<int16_t>(status);
    }
    return "";
}

void Gathered_Record_Place(RecordingMeta &meta, const std::string &publisher, NuvariRecord &r) {
    if (publisher.empty() || r.unit < 0) {
        return; // the whole acquisition's events name no unit
    }
    // The unit is replaced first because the channel is looked up and stored under the new key,
    // not the publisher's own number.
    r.unit = static_cast<int16_t>(Source_Unit_Key(meta, publisher, r.unit));
    if (r.channel != 255 && Channel_Find(meta, r.unit, r.channel) == nullptr) {
        ChannelMeta c;
        c.unit = r.unit;
        c.channel = r.channel;
        c.mode = r.mode;
        meta.channels.push_back(c);
    }
}

// Hands out only lines that ended in a newline. For "a", newline, "b" the first call gives a and
// the second returns false with cut set. cut is never cleared here, so the caller sets its
// starting value.
bool Line_Whole_Get(std::ifstream &in, std::string *line, bool *cut) {
    if (!std::getline(in, *line)) {
        return false;
    }
    if (in.eof()) {
        // The last line lacks its newline: the writer was stopped mid-line.
        *cut = *cut || !line->empty();
        return false;
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return true;
}

std::string Tally_Text(const ChannelMeta &c, const UnitSource *source) {
    const ChannelTally &t = c.tally;
    char text[200];
    // With a source the line gives the publisher's own unit number, otherwise the one in c.
    std::snprintf(text, sizeof text, "unit %d channel %d: %llu entries, %lu full reads, %llu "
                                     "samples missing",
                  source != nullptr ? source->unit : c.unit, c.channel,
                  static_cast<unsigned long long>(t.entries),
                  static_cast<unsigned long>(t.fullReads),
                  static_cast<unsigned long long>(t.missing));
    std::string line = source != nullptr ? "publisher " + source->publisher + " " + text : text;
    if (t.unplugged > 0) {
        line += ", unplugged " + std::to_string(t.unplugged) + " times, back " +
                std::to_string(t.back) + " times";
    }
    if (t.ranOut) {
        line += ", stopped by itself";
    }
    if (t.lost) {
        line += ", its unit given up";
    }
    if (t.leftRunning) {
        line += ", left running";
    }
    // A failure that is no longer going on still appears in the line, marked as passed.
    if (t.failure != Ok) {
        line += std::string(", ") + Nuvari_Call_Name(t.failedCall) + " failed (" +
                Nuvari_Status_Name(t.failure) + (t.failing ? "" : ", passed") + ")";
    }
    return line;
}
