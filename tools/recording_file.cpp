#include "recording_file.h"

#include <cerrno>

#include "status_messages.h"
#include "terminal.h"

bool Entry_Format_Parse(const std::string &name, EntryFormat *format) {
    if (name == "csv") {
        *format = EntryFormat::Csv;
    } else if (name == "jsonl") {
        *format = EntryFormat::JsonLines;
    } else if (name == "json") {
        *format = EntryFormat::Json;
    } else {
        return false;
    }
    return true;
}

EntryFormat Entry_Format_For_Path(const std::string &path) {
    auto endsWith = [&path](const std::string &tail) {
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith(".jsonl") ? EntryFormat::JsonLines
           : endsWith(".json") ? EntryFormat::Json
                               : EntryFormat::Csv;
}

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

// Flushes, and notes a failure: a closed pipe apart from the rest.
bool Writer_Flush(EntryWriter &w) {
    if (std::fflush(w.file) != 0 || std::ferror(w.file)) {
        w.pipeClosed = w.pipeClosed || errno == EPIPE;
        w.failed = true;
    }
    return !w.failed;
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
        json += "{\"call\":" + Json_String(t.failedCall) +
                ",\"status\":" + std::to_string(t.failure) + "}}";
    }
    return json;
}

} // namespace

bool Entry_Writer_Start(EntryWriter &w, const std::string &tool) {
    std::lock_guard<std::mutex> hold(w.lock);
    const std::string began = Clock_Iso_Format(w.beganUnix);
    const bool iso = w.time == TimeFormat::Iso;
    if (w.format == EntryFormat::Csv) {
        std::fprintf(w.file, "# nuvari recording\n# tool: %s\n# began: %s\n# time: %s\n",
                     tool.c_str(), began.c_str(),
                     iso ? "ISO 8601 UTC of the read that delivered the entry"
                         : "seconds after began, of the read that delivered the entry");
        for (const RecordedChannel &c : w.channels) {
            std::fprintf(w.file, "# channel: unit %d channel %d mode %d cycle %ld started %.6f\n",
                         c.unit, c.channel, c.mode, static_cast<long>(c.cycle), c.startedAt);
        }
        std::fputs("time,unit,channel,entry,first,second\n", w.file);
    } else {
        std::string channels;
        for (const RecordedChannel &c : w.channels) {
            channels += (channels.empty() ? "" : ",") + Channel_Json(c);
        }
        std::fprintf(w.file, "{\"recording\":{\"tool\":%s,\"began\":%s,\"time\":\"%s\","
                             "\"channels\":[%s]}%s\n",
                     Json_String(tool).c_str(), Json_String(began).c_str(),
                     iso ? "iso" : "seconds", channels.c_str(),
                     w.format == EntryFormat::Json ? ",\n\"entries\":[" : "}");
    }
    return Writer_Flush(w);
}

bool Entry_Writer_Put(EntryWriter &w, const RecordedChannel &c, double readAt,
                      uint64_t firstNumber, const int32_t *first, const int32_t *second,
                      int count) {
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.failed) {
        return false;
    }
    char time[48];
    if (w.time == TimeFormat::Iso) {
        std::snprintf(time, sizeof time, "%s", Clock_Iso_Format(w.beganUnix + readAt).c_str());
    } else {
        std::snprintf(time, sizeof time, "%.6f", readAt);
    }
    for (int i = 0; i < count; ++i) {
        const unsigned long long entry = firstNumber + static_cast<uint64_t>(i);
        const long a = first[i];
        const long b = second[i];
        if (w.format == EntryFormat::Csv) {
            std::fprintf(w.file, "%s,%d,%d,%llu,%ld,%ld\n", time, c.unit, c.channel, entry, a, b);
        } else {
            const char *quote = w.time == TimeFormat::Iso ? "\"" : "";
            std::fprintf(w.file,
                         "%s{\"time\":%s%s%s,\"unit\":%d,\"channel\":%d,\"entry\":%llu,"
                         "\"first\":%ld,\"second\":%ld}%s",
                         w.format == EntryFormat::Json && w.entryWritten ? ",\n" : "", quote, time,
                         quote, c.unit, c.channel, entry, a, b,
                         w.format == EntryFormat::JsonLines ? "\n" : "");
            w.entryWritten = true;
        }
    }
    return Writer_Flush(w);
}

bool Entry_Writer_End(EntryWriter &w, const RecordingEnd &end,
                      const std::vector<ChannelTally> &tallies) {
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.failed) {
        return false;
    }
    const std::string ended = Clock_Iso_Format(w.beganUnix + end.seconds);
    if (w.format == EntryFormat::Csv) {
        std::fprintf(w.file, "# ended: %s after %.6f s, %s\n", ended.c_str(), end.seconds,
                     end.reason.c_str());
        for (size_t i = 0; i < w.channels.size(); ++i) {
            std::fprintf(w.file, "# summary: %s\n", Tally_Text(w.channels[i], tallies[i]).c_str());
        }
    } else {
        std::string channels;
        for (size_t i = 0; i < w.channels.size(); ++i) {
            channels += (channels.empty() ? "" : ",") + Tally_Json(w.channels[i], tallies[i]);
        }
        std::fprintf(w.file, "%s{\"ended\":%s,\"seconds\":%.6f,\"reason\":%s,\"channels\":[%s]}%s\n",
                     w.format == EntryFormat::Json ? (w.entryWritten ? "\n],\n\"summary\":"
                                                                     : "],\n\"summary\":")
                                                   : "{\"summary\":",
                     Json_String(ended).c_str(), end.seconds, Json_String(end.reason).c_str(),
                     channels.c_str(), "}");
    }
    return Writer_Flush(w);
}
