/*
 * Writes a recording as CSV, JSON lines or one JSON document, and maps format names and file
 * extensions to those formats. A writer is used in the order start, put as often as needed, end:
 * the JSON document opened by the start is only closed by the end. Each of the three takes the
 * writer's lock, builds its whole text in memory and passes it to one function that writes it and
 * keeps count of the whole pieces. After a failed write the writer's failed flag makes later puts
 * and the end return without writing.
 */
#include "recording_file.h"

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "status_messages.h"
#include "terminal.h"

namespace {

struct FormatName {
    const char *name; // also its extension, after a dot
    EntryFormat format;
};
// Serves both the lookup by name and the lookup by extension, so a format added here is accepted
// in both; the order is also that of Entry_Format_Names.
const FormatName Formats[] = {
    {"csv", EntryFormat::Csv}, {"jsonl", EntryFormat::JsonLines}, {"json", EntryFormat::Json}};

} // namespace

// The match is exact and case-sensitive. *format is left untouched when the name is unknown.
bool Entry_Format_Parse(const std::string &name, EntryFormat *format) {
    for (const FormatName &f : Formats) {
        if (name == f.name) {
            *format = f.format;
            return true;
        }
    }
    return false;
}

std::vector<std::string> Entry_Format_Names() {
    std::vector<std::string> names;
    for (const FormatName &f : Formats) {
        names.emplace_back(f.name);
    }
    return names;
}

// Standard output and paths without an extension get CSV. "RUN.JSONL" is lowered to ".jsonl" and
// looked up as "jsonl"; an extension not in the table, such as ".txt", gives false and does not
// fall back to CSV.
bool Entry_Format_For_Path(const std::string &path, EntryFormat *format) {
    std::string extension = std::filesystem::path(path).extension().string();
    if (path == "-" || extension.empty()) {
        *format = EntryFormat::Csv;
        return true;
    }
    for (char &c : extension) {
        // The cast to unsigned char matters: tolower is undefined for negative values, which a
        // plain char can hold for non-ASCII bytes.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return Entry_Format_Parse(extension.substr(1), format);
}

// A full read only hints at a loss, while a gap in the sample numbers shows one; either is enough
// here.
bool Tally_Lost_May(const ChannelTally &t) { return t.fullReads > 0 || t.missing > 0; }

namespace {

std::string Json_String(const std::string &text) {
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// Writes `text` at once, its pieces (entries; or the metadata, the summary)
// ending at `ends`: how many pieces reached the output whole. A failure is
// noted (a closed pipe apart from the rest), and a file is cut back to its
// last whole piece, so that it holds whole lines only.
size_t Writer_Write(EntryWriter &w, const std::string &text, const std::vector<size_t> &ends) {
    // Cleared so that an error number left by some earlier call is not taken for the cause of this
    // failure.
    errno = 0;
    const size_t written = std::fwrite(text.data(), 1, text.size(), w.file);
    size_t whole = 0;
    // With pieces ending at 40, 80 and 120 and 95 bytes written, two pieces are whole and kept
    // becomes 80; the 15 bytes after it belong to a broken piece.
    while (whole < ends.size() && ends[whole] <= written) {
        ++whole;
    }
    const long long kept = whole > 0 ? static_cast<long long>(ends[whole - 1]) : 0;
    if (written < text.size() || std::fflush(w.file) != 0 || std::ferror(w.file)) {
        w.error = errno;
        w.pipeClosed = w.pipeClosed || errno == EPIPE;
        w.failed = true;
        // A negative startedAt rules out cutting. Otherwise the new length is the starting
        // position, plus the whole bytes of earlier writes, plus those of this one, so content
        // that was in the file before the recording stays.
        if (w.startedAt >= 0 && written > static_cast<size_t>(kept)) {
            File_Cut(w.file, w.startedAt + w.kept + kept);
        }
    }
    w.kept += kept;
    return whole;
}

// Gives the text as a single piece, so a header or summary that was only partly written is cut
// away entirely.
bool Writer_Write_Whole(EntryWriter &w, const std::string &text) {
    return Writer_Write(w, text, {text.size()}) == 1;
}

std::string Channel_Json(const RecordedChannel &c) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "{\"unit\":%d,\"channel\":%d,\"mode\":%d,\"cycle\":%ld,\"started\":%.6f}",
                  c.unit, c.channel, c.mode, static_cast<long>(c.cycle), c.startedAt);
    return text;
}

std::string Tally_Text(const RecordedChannel &c, const ChannelTally &t) {
    char text[200];
    std::snprintf(text, sizeof text, "unit %d channel %d: %llu entries, %lu full reads, %llu "
                                     "samples missing",
                  c.unit, c.channel, static_cast<unsigned long long>(t.entries),
                  static_cast<unsigned long>(t.fullReads),
                  static_cast<unsigned long long>(t.missing));
    std::string line = text;
    if (t.ranOut) {
        line += ", stopped by itself";
    }
    if (t.failure != Ok) {
        line += std::string(", ") + t.failedCall + " failed (status " +
                std::to_string(t.failure) + ")";
    }
    return line;
}

std::string Tally_Json(const RecordedChannel &c, const ChannelTally &t) {
    char text[240];
    std::snprintf(text, sizeof text,
                  "{\"unit\":%d,\"channel\":%d,\"entries\":%llu,\"full_reads\":%lu,"
                  "\"missing_samples\":%llu,\"stopped_by_itself\":%s,\"failure\":",
                  c.unit, c.channel, static_cast<unsigned long long>(t.entries),
                  static_cast<unsigned long>(t.fullReads),
                  static_cast<unsigned long long>(t.missing), t.ranOut ? "true" : "false");
    std::string json = text;
    if (t.failure == Ok) {
        json += "null}";
    } else {
        // The call name is appended outside the fixed buffer, so its length does not matter. The
        // two braces close the failure object and the channel object.
        json += "{\"call\":" + Json_String(t.failedCall) +
                ",\"status\":" + std::to_string(t.failure) + "}}";
    }
    return json;
}

} // namespace

bool Entry_Writer_Start(EntryWriter &w, const std::string &tool) {
    std::lock_guard<std::mutex> hold(w.lock);
    // Must come before any other operation on the stream. Without a buffer, the count fwrite
    // returns tells what was really passed on, which the search for whole pieces relies on.
    std::setvbuf(w.file, nullptr, _IONBF, 0); // each batch is one write of its own
    // Taken before the header is written, since every later cut is computed from this position.
    w.startedAt = File_Position_Get(w.file);
    const std::string began = Clock_Iso_Format(w.beganUnix);
    const bool iso = w.time == TimeFormat::Iso;
    char line[320];
    std::string text;
    // The CSV header puts the description in lines starting with "#", followed by the one line of
    // column names.
    if (w.format == EntryFormat::Csv) {
        std::snprintf(line, sizeof line, "# nuvari recording\n# tool: %s\n# began: %s\n# time: %s\n",
                      tool.c_str(), began.c_str(),
                      iso ? "ISO 8601 UTC of the read that delivered the entry"
                          : "seconds after began, of the read that delivered the entry");
        text = line;
        for (const RecordedChannel &c : w.channels) {
            std::snprintf(line, sizeof line,
                          "# channel: unit %d channel %d mode %d cycle %ld started %.6f\n", c.unit,
                          c.channel, c.mode, static_cast<long>(c.cycle), c.startedAt);
            text += line;
        }
        text += "time,unit,channel,entry,first,second\n";
    } else {
        std::string channels;
        for (const RecordedChannel &c : w.channels) {
            channels += (channels.empty() ? "" : ",") + Channel_Json(c);
        }
        // For JSON the outer object and the entries array are left open here for Entry_Writer_End
        // to close; for JSON lines the object is complete on its own line.
        text = "{\"recording\":{\"tool\":" + Json_String(tool) + ",\"began\":" +
               Json_String(began) + ",\"time\":\"" + (iso ? "iso" : "seconds") +
               "\",\"channels\":[" + channels + "]}" +
               (w.format == EntryFormat::Json ? ",\n\"entries\":[" : "}") + "\n";
    }
    return Writer_Write_Whole(w, text);
}

// Writes one read's worth of entries. They all carry the same time, that of the read, and are told
// apart by their number: firstNumber 100 with count 3 gives 100, 101 and 102. The result can be
// less than count when the write failed part way, and is 0 once the writer has failed.
int Entry_Writer_Put(EntryWriter &w, const RecordedChannel &c, double readAt,
                     uint64_t firstNumber, const int32_t *first, const int32_t *second,
                     int count) {
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.failed) {
        return 0;
    }
    char time[48];
    if (w.time == TimeFormat::Iso) {
        std::snprintf(time, sizeof time, "%s", Clock_Iso_Format(w.beganUnix + readAt).c_str());
    } else {
        std::snprintf(time, sizeof time, "%.6f", readAt);
    }
    std::string text;
    std::vector<size_t> ends;
    char line[200];
    for (int i = 0; i < count; ++i) {
        const unsigned long long entry = firstNumber + static_cast<uint64_t>(i);
        const long a = first[i];
        const long b = second[i];
        if (w.format == EntryFormat::Csv) {
            std::snprintf(line, sizeof line, "%s,%d,%d,%llu,%ld,%ld\n", time, c.unit, c.channel,
                          entry, a, b);
        } else {
            // An ISO time is a JSON string and needs quotes; seconds are written as a bare number.
            const char *quote = w.time == TimeFormat::Iso ? "\"" : "";
            // In JSON the comma goes before each entry but the first. It thus belongs to the piece
            // it introduces, and cutting back to the last whole piece leaves no stray comma
            // behind.
            std::snprintf(line, sizeof line,
                          "%s{\"time\":%s%s%s,\"unit\":%d,\"channel\":%d,\"entry\":%llu,"
                          "\"first\":%ld,\"second\":%ld}%s",
                          w.format == EntryFormat::Json && w.entryWritten ? ",\n" : "", quote,
                          time, quote, c.unit, c.channel, entry, a, b,
                          w.format == EntryFormat::JsonLines ? "\n" : "");
            w.entryWritten = true;
        }
        text += line;
        ends.push_back(text.size());
    }
    return static_cast<int>(Writer_Write(w, text, ends));
}

// The tallies are matched to the writer's channels by index, so there must be at least as many, in
// the same order.
bool Entry_Writer_End(EntryWriter &w, const RecordingEnd &end,
                      const std::vector<ChannelTally> &tallies) {
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.failed) {
        return false;
    }
    const std::string ended = Clock_Iso_Format(w.beganUnix + end.seconds);
    std::string text;
    if (w.format == EntryFormat::Csv) {
        char line[160];
        std::snprintf(line, sizeof line, "# ended: %s after %.6f s, ", ended.c_str(), end.seconds);
        // The reason is joined on as a string because it may be longer than the fixed buffer
        // allows.
        text = line + end.reason + "\n";
        for (size_t i = 0; i < w.channels.size(); ++i) {
            text += "# summary: " + Tally_Text(w.channels[i], tallies[i]) + "\n";
        }
    } else {
        std::string channels;
        for (size_t i = 0; i < w.channels.size(); ++i) {
            channels += (channels.empty() ? "" : ",") + Tally_Json(w.channels[i], tallies[i]);
        }
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.6f", end.seconds);
        // The last JSON entry has no newline after it, so one is added before the bracket; with no
        // entries the header's own newline already stands there. For JSON lines the summary is an
        // object of its own, so the same closing braces fit both forms.
        text = std::string(w.format == EntryFormat::Json
                               ? (w.entryWritten ? "\n],\n\"summary\":" : "],\n\"summary\":")
                               : "{\"summary\":") +
               "{\"ended\":" + Json_String(ended) + ",\"seconds\":" + seconds +
               ",\"reason\":" + Json_String(end.reason) + ",\"channels\":[" + channels + "]}}\n";
    }
    return Writer_Write_Whole(w, text);
}
