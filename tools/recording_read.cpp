#include "recording_read.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long Days_From_Civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The number after "key": in a JSON line; a quoted value is taken as text.
bool Json_Value(const std::string &line, const char *key, std::string *value) {
    const std::string pattern = std::string("\"") + key + "\":";
    const size_t at = line.find(pattern);
    if (at == std::string::npos) {
        return false;
    }
    size_t from = at + pattern.size();
    if (from < line.size() && line[from] == '"') {
        const size_t end = line.find('"', from + 1);
        *value = line.substr(from + 1, end == std::string::npos ? end : end - from - 1);
        return end != std::string::npos;
    }
    size_t end = from;
    while (end < line.size() && std::strchr("+-.0123456789eE", line[end]) != nullptr) {
        ++end;
    }
    *value = line.substr(from, end - from);
    return end > from;
}

bool Number_Parse(const std::string &text, double *value) {
    char *end = nullptr;
    *value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0';
}

bool Json_Number(const std::string &line, const char *key, double *value) {
    std::string text;
    return Json_Value(line, key, &text) && Number_Parse(text, value);
}

// A time column: seconds, or ISO 8601 against the beginning.
bool Time_Parse(const std::string &text, double beganUnix, double *seconds) {
    if (Number_Parse(text, seconds)) {
        return true;
    }
    double unix = 0;
    if (!Iso_Seconds_Parse(text, &unix)) {
        return false;
    }
    *seconds = unix - beganUnix;
    return true;
}

struct Reader {
    RecordingRead &read;
    size_t firstSeries; // this file's channels begin here
    double beganUnix = 0;
};

ChannelSeries *Series_Find(Reader &r, double unit, double channel) {
    for (size_t i = r.firstSeries; i < r.read.series.size(); ++i) {
        const RecordedChannel &c = r.read.series[i].channel;
        if (c.unit == unit && c.channel == channel) {
            return &r.read.series[i];
        }
    }
    return nullptr;
}

void Began_Note(Reader &r, const std::string &began, const std::string &tool) {
    if (r.read.began.empty()) {
        r.read.began = began;
        r.read.tool = tool;
    }
    Iso_Seconds_Parse(began, &r.beganUnix);
}

bool Entry_Add(Reader &r, double unit, double channel, const std::string &time, double first,
               double second) {
    ChannelSeries *s = Series_Find(r, unit, channel);
    double seconds = 0;
    if (s == nullptr || !Time_Parse(time, r.beganUnix, &seconds)) {
        return false;
    }
    s->time.push_back(seconds);
    s->first.push_back(first);
    s->second.push_back(second);
    return true;
}

std::string Csv_Line_Read(Reader &r, const std::string &line) {
    char text[64];
    if (line.rfind("# began: ", 0) == 0) {
        Began_Note(r, line.substr(9), r.read.tool);
    } else if (line.rfind("# tool: ", 0) == 0) {
        r.read.tool = line.substr(8);
    } else if (line.rfind("# channel: ", 0) == 0) {
        int unit = 0, channel = 0, mode = 0;
        long cycle = 0;
        double started = 0;
        if (std::sscanf(line.c_str(), "# channel: unit %d channel %d mode %d cycle %ld started %lf",
                        &unit, &channel, &mode, &cycle, &started) != 5) {
            return "a channel line is not whole: " + line;
        }
        r.read.series.push_back(ChannelSeries{
            {static_cast<int16_t>(unit), static_cast<uint8_t>(channel), static_cast<uint8_t>(mode),
             static_cast<int32_t>(cycle), started},
            {}, {}, {}});
    } else if (!line.empty() && line[0] != '#' && line.rfind("time,", 0) != 0) {
        double unit = 0, channel = 0, entry = 0, first = 0, second = 0;
        const size_t comma = line.find(',');
        const std::string time = line.substr(0, comma);
        if (comma == std::string::npos ||
            std::sscanf(line.c_str() + comma, ",%lf,%lf,%lf,%lf,%lf%63s", &unit, &channel, &entry,
                        &first, &second, text) != 5 ||
            !Entry_Add(r, unit, channel, time, first, second)) {
            return "a line is not an entry of the channels the file names: " + line;
        }
    }
    return "";
}

std::string Json_Line_Read(Reader &r, const std::string &line) {
    if (line.rfind("{\"recording\":", 0) == 0) {
        std::string began, tool;
        Json_Value(line, "began", &began);
        Json_Value(line, "tool", &tool);
        Began_Note(r, began, tool);
        for (size_t at = line.find("{\"unit\":"); at != std::string::npos;
             at = line.find("{\"unit\":", at + 1)) {
            const std::string object = line.substr(at, line.find('}', at) - at + 1);
            double unit = 0, channel = 0, mode = 0, cycle = 0, started = 0;
            if (!Json_Number(object, "unit", &unit) || !Json_Number(object, "channel", &channel) ||
                !Json_Number(object, "mode", &mode) || !Json_Number(object, "cycle", &cycle) ||
                !Json_Number(object, "started", &started)) {
                return "a channel is not whole: " + object;
            }
            r.read.series.push_back(ChannelSeries{
                {static_cast<int16_t>(unit), static_cast<uint8_t>(channel),
                 static_cast<uint8_t>(mode), static_cast<int32_t>(cycle), started},
                {}, {}, {}});
        }
    } else if (line.find("\"first\":") != std::string::npos) {
        std::string time;
        double unit = 0, channel = 0, first = 0, second = 0;
        if (!Json_Value(line, "time", &time) || !Json_Number(line, "unit", &unit) ||
            !Json_Number(line, "channel", &channel) || !Json_Number(line, "first", &first) ||
            !Json_Number(line, "second", &second) ||
            !Entry_Add(r, unit, channel, time, first, second)) {
            return "a line is not an entry of the channels the file names: " + line;
        }
    }
    return "";
}

} // namespace

bool Iso_Seconds_Parse(const std::string &text, double *seconds) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double s = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%c", &y, &mo, &d, &h, &mi, &s, &zone) !=
            7 ||
        zone != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31) {
        return false;
    }
    *seconds = static_cast<double>(Days_From_Civil(y, static_cast<unsigned>(mo),
                                                   static_cast<unsigned>(d))) *
                   86400.0 +
               h * 3600.0 + mi * 60.0 + s;
    return true;
}

std::string Recording_File_Read(const std::string &path, RecordingRead *recording) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "cannot read " + path;
    }
    Reader r{*recording, recording->series.size()};
    std::string line;
    bool json = false;
    bool first = true;
    while (std::getline(in, line)) {
        if (first) {
            json = line.rfind("{\"recording\":", 0) == 0;
            if (!json && line != "# nuvari recording") {
                return path + " is not a recording of nuvari record (its first line is neither "
                              "\"# nuvari recording\" nor {\"recording\":...})";
            }
            first = false;
        }
        const std::string wrong = json ? Json_Line_Read(r, line) : Csv_Line_Read(r, line);
        if (!wrong.empty()) {
            return path + ": " + wrong;
        }
    }
    if (first) {
        return path + " is empty";
    }
    return "";
}
