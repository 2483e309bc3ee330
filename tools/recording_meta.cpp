/*
 * Describes a recording in the terms its writers and readers share: column and mode meanings,
 * tallies for each channel, and times converted between UTC nanoseconds and ISO text. Nothing is
 * kept here between calls; the state lives in the RecordingMeta the caller passes in. In a
 * gathered recording a publisher's unit first gets its id from Source_Unit_Key, and channels and
 * records then refer to the unit by that id. Tally_Count adds no channels, so a channel must stand
 * in the metadata before its records are counted, and records must come in the order they
 * happened.
 */
#include "recording_meta.h"

#include <cstdio>

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian), and back.
long long Days_From_Civil(long long y, unsigned m, unsigned d) {
    // The year is taken to begin in March, so a leap day is its last day and shifts no month;
    // January and February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The -3 wraps in unsigned arithmetic and the sum
    // wraps back. April is month 1: (153 + 2) / 5 gives the 31 days of March before it.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void Civil_From_Days(long long z, int *y, unsigned *m, unsigned *d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far before dividing by 365. On the era's last day, 146096,
    // this leaves 145999 / 365 = 399, where a plain division would give year 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (*m <= 2));
}

// Unit events (no channel named) count for every channel of their unit.
bool Record_Concerns(const NuvariRecord &r, const ChannelMeta &c) {
    return r.unit == c.unit && (r.channel == 255 || r.channel == c.channel);
}

} // namespace

// A time base of 0.001 s and a cycle of 500 give 0.5 s. An unknown time base is 0, so the product
// is 0 as well.
double Channel_Period(const RecordingMeta &meta, const ChannelMeta &c) {
    return c.mode == 0 ? 0 : meta.timeBase * c.cycle;
}

// An unknown mode gives "?" rather than null, so the result can be printed unchecked; the two
// functions below do the same.
const char *Mode_Name(int mode) {
    switch (mode) {
    case 0: return "free counting";
    case 1: return "periodic sampling";
    case 2: return "one cycle";
    default: return "?";
    }
}

const char *Mode_First_Meaning(int mode) {
    switch (mode) {
    case 0: return "pulses counted since the start, low 16 bits (read at the poll interval)";
    case 1: return "pulses in the period";
    case 2: return "pulses in the one period";
    default: return "?";
    }
}

// In mode 0 the two values are halves of one count: first 10 and second 2 mean 10 + 2 * 65536 =
// 131082, which is how Recording_File_Read joins them.
const char *Mode_Second_Meaning(int mode) {
    switch (mode) {
    case 0: return "pulses counted since the start, high 16 bits";
    case 1: return "the unit's sample number, 1, 2, 3 ... modulo 65536";
    case 2: return "the unit's sample number: 1";
    default: return "?";
    }
}

const ColumnMeaning RecordColumns[] = {
    {"host_time", "when the host got the entry (each entry its own time, spread over the read "
                  "that delivered it), or when the event was noticed"},
    {"sample_time", "when the unit took the sample: the channel's start plus the sample index "
                    "times the period (only with a known time base; empty in mode 0)"},
    {"unit", "the unit's device ID"},
    {"channel", "the channel, 0 to 2"},
    {"sample_index", "entries: the sample number unwrapped into 64 bits across restarts "
                     "(empty in mode 0); events: the first sample missing, or the events "
                     "dropped"},
    {"first", "the first value, 0 to 65535 (its meaning per mode: see the values lines)"},
    {"second", "the second value, 0 to 65535"},
    {"event", "empty for an entry; else what happened (fifo full, samples missing, unit "
              "failed, unit unplugged, unit back, unit lost, channel started, channel ended, "
              "channel stopped, channel left running, dropped, end)"},
    {"count", "events: how many (entries a full read delivered, samples missing, entries "
              "dropped, ns of a unit's gap, the cycle a start set)"},
    {"call", "unit failed: the call that failed"},
    {"status", "unit failed, channel left running: the status; end: why it ended"},
};
// Counted here because the header declares the array without a size, so sizeof works only beside
// the definition; a new row is counted by itself.
const size_t RecordColumnCount = sizeof RecordColumns / sizeof RecordColumns[0];

// The pointer leads into meta.channels, so adding a channel may leave it dangling.
ChannelMeta *Channel_Find(RecordingMeta &meta, int unit, int channel) {
    for (ChannelMeta &c : meta.channels) {
        if (c.unit == unit && c.channel == channel) {
            return &c;
        }
    }
    return nullptr;
}

const ChannelMeta *Channel_Find(const RecordingMeta &meta, int unit, int channel) {
    // The cast only borrows the search above, which changes nothing; the result goes back as
    // const.
    return Channel_Find(const_cast<RecordingMeta &>(meta), unit, channel);
}

// The id is the pair's index in sources, so unit 3 of two publishers becomes ids 0 and 1. Sources
// and units grow together here, and Recording_File_Read looks a publisher up by using the id as an
// index.
int Source_Unit_Key(RecordingMeta &meta, const std::string &publisher, int unit) {
    for (size_t i = 0; i < meta.sources.size(); ++i) {
        if (meta.sources[i].publisher == publisher && meta.sources[i].unit == unit) {
            return static_cast<int>(i);
        }
    }
    UnitSource s;
    s.publisher = publisher;
    s.unit = static_cast<int16_t>(unit);
    meta.sources.push_back(s);
    UnitMeta u;
    u.id = static_cast<int16_t>(meta.sources.size() - 1);
    meta.units.push_back(u);
    return u.id;
}

const char *Unit_Kind_Name(const UnitMeta &unit, const UnitSource *source) {
    // The source is asked first: for a publisher's unit the simulated flag says nothing, as
    // Source_Unit_Key leaves it at its default.
    return source != nullptr ? "unknown" : unit.simulated ? "simulated" : "real";
}

const char *const GatheredTimeBase =
    "each publisher's own (sample_time where its publisher knew it)";

bool Sample_Times_Kept(const RecordingMeta &meta) { return meta.timeBase > 0 || meta.gathered; }

RecordingMeta Meta_Part(const RecordingMeta &meta, const std::vector<size_t> &channels) {
    // Copies the sources whole, and they stay whole: unit ids are indexes into them, so leaving
    // some out would shift the rest. Each index in channels must be below meta.channels.size();
    // none is checked.
    RecordingMeta part = meta;
    part.channels.clear();
    part.units.clear();
    for (size_t i : channels) {
        part.channels.push_back(meta.channels[i]);
    }
    for (const UnitMeta &u : meta.units) {
        for (const ChannelMeta &c : part.channels) {
            if (c.unit == u.id) {
                part.units.push_back(u);
                // One match is enough; without the break a unit would be listed once for each of
                // its chosen channels.
                break;
            }
        }
    }
    return part;
}

void Tally_Count(RecordingMeta &meta, const NuvariRecord &r) {
    if (r.kind == NuvariRecord_Dropped) {
        meta.dropped += static_cast<uint64_t>(r.count); // the consumer's, not a channel's
        return;
    }
    for (ChannelMeta &c : meta.channels) {
        if (!Record_Concerns(r, c)) {
            continue;
        }
        ChannelTally &t = c.tally;
        switch (r.kind) {
        case NuvariRecord_Entry:
            ++t.entries;
            // An entry shows that the unit answers again. Only the failing flag is cleared;
            // failure and failedCall go on naming the last failure.
            t.failing = false;
            break;
        case NuvariRecord_FifoFull: ++t.fullReads; break;
        case NuvariRecord_SamplesMissing: t.missing += static_cast<uint64_t>(r.count); break;
        case NuvariRecord_UnitFailed:
            t.failure = r.status;
            t.failedCall = r.call;
            t.failing = true;
            break;
        case NuvariRecord_UnitUnplugged: ++t.unplugged; break;
        case NuvariRecord_UnitBack:
            ++t.back;
            t.failing = false;
            break;
        case NuvariRecord_UnitLost: t.lost = true; break;
        case NuvariRecord_ChannelStarted:
            t.failing = false;
            // Only the first start counts, as -1 means none yet; a restart keeps the earlier time.
            // beganMonoNs must be set by then.
            if (c.started < 0) {
                c.started = static_cast<double>(r.monoNs - meta.beganMonoNs) / 1e9;
            }
            break;
        case NuvariRecord_ChannelEnded: t.ranOut = true; break;
        case NuvariRecord_ChannelLeftRunning: t.leftRunning = true; break;
        default: break;
        }
    }
}

bool Tally_Lost_May(const ChannelTally &t) {
    // A failure alone does not count as a possible loss, nor does a unit given up.
    return t.fullReads > 0 || t.missing > 0 || t.unplugged > 0;
}

std::string Utc_Iso(int64_t utcNs) {
    // Each division here rounds down, also before 1970, so the micros and the time of day never go
    // negative. For -1 ns: -1 µs, second -1 with 999999 micros, day -1, which prints
    // 1969-12-31T23:59:59.999999Z.
    const long long us = utcNs >= 0 ? utcNs / 1000 : -((-utcNs + 999) / 1000);
    long long seconds = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    const long long micros = us - seconds * 1000000;
    const long long days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    seconds -= days * 86400;
    int y = 0;
    unsigned m = 0, d = 0;
    Civil_From_Days(days, &y, &m, &d);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ", y, m, d,
                  seconds / 3600, seconds / 60 % 60, seconds % 60, micros);
    return text;
}

bool Utc_Iso_Parse(const std::string &text, int64_t *utcNs) {
    // used stays 0 unless the whole pattern matched; %n fills it but is not among the 6
    // conversions counted. Second 60 is let through for a leap second and comes out as the next
    // minute's first.
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) !=
            6 ||
        mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return false;
    }
    int64_t fraction = 0;
    size_t at = static_cast<size_t>(used);
    if (at < text.size() && text[at] == '.') {
        // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits the
        // scale is 0 and further digits add nothing.
        int64_t scale = 100000000;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
        }
    }
    // Exactly one character, the Z, must be left. The length is tested first, which keeps text[at]
    // within the string. *utcNs is written only after this, so a failed parse leaves it as it was.
    if (at + 1 != text.size() || text[at] != 'Z') {
        return false;
    }
    const long long days =
        Days_From_Civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    *utcNs = ((days * 86400 + h * 3600 + mi * 60 + s) * 1000000000LL) + fraction;
    return true;
}
