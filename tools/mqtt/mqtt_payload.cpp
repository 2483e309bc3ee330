/*
 * Builds the topics and JSON texts a publisher sends and turns received ones back into records.
 * The entries, events and state builders start from Head_Text, which leaves the object open for
 * them to add their fields and close it. Payload_Read chooses the expected shape by the end of the
 * topic, so topic and payload must be made for the same kind. Times are nanoseconds in records and
 * microseconds in messages, and a missing unit, channel, index or sample time travels as null.
 */
#include "mqtt_payload.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "json_value.h"

namespace {

constexpr const char *Root = "nuvari";

// Rounds down for negative times as well, where plain division would round toward zero: -1 gives
// -1, -1000 gives -1 and -1001 gives -2.
int64_t Us(int64_t ns) { return ns >= 0 ? ns / 1000 : -((-ns + 999) / 1000); }

// The closing brace is left out on purpose; each caller must add it. Unit -1 and NoChannel become
// null, which Payload_Read turns back into the same values.
std::string Head_Text(const StreamHead &h) {
    return "{\"publisher\":" + Json_Quote(h.publisher) + ",\"run\":" + std::to_string(h.run) +
           ",\"unit\":" + (h.unit >= 0 ? std::to_string(h.unit) : "null") + ",\"channel\":" +
           (h.channel != NoChannel ? std::to_string(h.channel) : "null");
}

// Numbers arrive as doubles, so fractions are refused, as is anything beyond 2^53, where whole
// numbers are no longer all exact. On failure `value` is left alone, so a caller's initial value
// serves as the default for an optional field.
bool Whole_Get(const JsonValue &j, const char *key, int64_t *value) {
    const JsonValue *v = j.Get(key);
    if (v == nullptr || v->kind != JsonValue::Number || v->number != std::floor(v->number) ||
        std::fabs(v->number) > 9007199254740992.0) {
        return false;
    }
    *value = static_cast<int64_t>(v->number);
    return true;
}

// Reverses Nuvari_Record_Kind_Name by trying kinds 1 to 31, so both directions share one set of
// names. 0 means that no kind has this name.
uint8_t Kind_Named(const std::string &name) {
    for (uint8_t k = 1; k < 32; ++k) {
        const char *n = Nuvari_Record_Kind_Name(k);
        if (n != nullptr && name == n) {
            return k;
        }
    }
    return 0;
}

} // namespace

bool Publisher_Name_Valid(const std::string &name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    // The ranges are spelled out so that the locale has no say. '/', '+' and '#', which have a
    // meaning in MQTT topics and filters, are kept out.
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// For "lab", unit 2, channel 0 and "entries" this gives nuvari/lab/2/0/entries; with NoChannel the
// fourth level is "unit". A negative unit leaves out both levels, whatever the channel.
std::string Topic_Make(const std::string &name, int unit, uint8_t channel, const char *kind) {
    if (unit < 0) {
        return std::string(Root) + "/" + name + "/" + kind;
    }
    return std::string(Root) + "/" + name + "/" + std::to_string(unit) + "/" +
           (channel == NoChannel ? std::string("unit") : std::to_string(channel)) + "/" + kind;
}

std::string Status_Topic(const std::string &name) {
    return std::string(Root) + "/" + name + "/status";
}

// h.seq numbers the first entry and the others follow by position: a batch with seq 512 and count
// 256 covers 512 to 767, so the next one starts at 768.
std::string Entries_Payload(const StreamHead &h, const NuvariRecord *entries, size_t count,
                            int64_t utcMinusMonoNs) {
    std::string p = Head_Text(h);
    p += ",\"mode\":" + std::to_string(h.mode) + ",\"cycle\":" + std::to_string(h.cycle) +
         ",\"seq\":" + std::to_string(h.seq) + ",\"count\":" + std::to_string(count) +
         ",\"fields\":[\"sample_index\",\"host_time_us\",\"sample_time_us\",\"first\","
         "\"second\"],\"entries\":[";
    // Large enough: three numbers of at most 20 characters, two of at most 11 and seven marks make
    // 89, plus the ending zero.
    char text[120];
    for (size_t i = 0; i < count; ++i) {
        const NuvariRecord &r = entries[i];
        std::string index = r.index >= 0 ? std::to_string(r.index) : "null";
        // The unknown value must be tested before the offset is added, or it would turn into an
        // ordinary time. The offset moves sample times to UTC; utcNs is already there.
        std::string sample = r.sampleNs == NUVARI_TIME_UNKNOWN
                                 ? "null"
                                 : std::to_string(Us(r.sampleNs + utcMinusMonoNs));
        std::snprintf(text, sizeof text, "%s[%s,%lld,%s,%d,%d]", i ? "," : "", index.c_str(),
                      static_cast<long long>(Us(r.utcNs)), sample.c_str(), r.first, r.second);
        p += text;
    }
    return p + "]}";
}

// The kind travels by name, so it must be one that Kind_Named can find again, or the reader
// refuses the event.
std::string Event_Payload(const StreamHead &h, const NuvariRecord &e) {
    std::string p = Head_Text(h);
    p += ",\"seq\":" + std::to_string(h.seq) + ",\"event\":" +
         Json_Quote(Nuvari_Record_Kind_Name(e.kind)) + ",\"count\":" + std::to_string(e.count) +
         ",\"sample_index\":" + (e.index >= 0 ? std::to_string(e.index) : "null") +
         ",\"host_time_us\":" + std::to_string(Us(e.utcNs)) + ",\"status\":" +
         std::to_string(e.status) + ",\"call\":" + std::to_string(e.call) + "}";
    return p;
}

std::string State_Payload(const StreamHead &h, const char *state, int64_t utcNs) {
    return Head_Text(h) + ",\"mode\":" + std::to_string(h.mode) + ",\"cycle\":" +
           std::to_string(h.cycle) + ",\"state\":" + Json_Quote(state) +
           ",\"host_time_us\":" + std::to_string(Us(utcNs)) + "}";
}

std::string Status_Payload(const std::string &publisher, int64_t run, const char *state,
                           bool ended) {
    // "ended" is written only for "offline", the one state in which it tells a finished publisher
    // from a lost one.
    return "{\"publisher\":" + Json_Quote(publisher) + ",\"run\":" + std::to_string(run) +
           ",\"state\":" + Json_Quote(state) +
           (std::strcmp(state, "offline") == 0 ? std::string(",\"ended\":") +
                                                    (ended ? "true" : "false")
                                              : std::string()) +
           "}";
}

// Records are appended and other fields keep their old values when not set, so pass a fresh
// Received each time. When an error is returned, `out` may be partly filled and should not be
// used.
std::string Payload_Read(const std::string &topic, const std::string &payload, Received *out) {
    JsonValue j;
    const std::string wrong = Json_Parse(payload, &j);
    if (!wrong.empty()) {
        return "not JSON (" + wrong + ")";
    }
    if (j.kind != JsonValue::Object) {
        return "not a JSON object";
    }
    StreamHead &h = out->head;
    h.publisher = j.Text_Or("publisher", "");
    if (!Publisher_Name_Valid(h.publisher) || !Whole_Get(j, "run", &h.run)) {
        return "no publisher or run";
    }
    // The slash is part of the comparison, so the whole last topic level must match.
    const auto ends = [&topic](const char *tail) {
        const std::string t = std::string("/") + tail;
        return topic.size() >= t.size() && topic.compare(topic.size() - t.size(), t.size(), t) == 0;
    };
    if (ends("status")) {
        out->status = j.Text_Or("state", "");
        const JsonValue *ended = j.Get("ended");
        // A missing or non-boolean "ended" reads as false, that is, as not finished.
        out->ended = ended != nullptr && ended->kind == JsonValue::Bool && ended->boolean;
        return out->status == "online" || out->status == "offline" ? "" : "an unknown status";
    }
    int64_t unit = -1, channel = NoChannel, seq = 0;
    // Missing and null both keep -1, no unit. The range is checked here because the value is later
    // narrowed to 16 bits.
    const JsonValue *u = j.Get("unit");
    if (u != nullptr && u->kind != JsonValue::Null && (!Whole_Get(j, "unit", &unit) || unit < 0 ||
                                                       unit > NUVARI_DEVICE_ID_MAX)) {
        return "a unit out of range";
    }
    const JsonValue *c = j.Get("channel");
    if (c != nullptr && c->kind != JsonValue::Null &&
        (!Whole_Get(j, "channel", &channel) || channel < 0 || channel > NUVARI_CHANNEL_MAX)) {
        return "a channel out of range";
    }
    int64_t mode = 0, cycle = 0;
    // Handled before the sequence number is required, since State_Payload writes none.
    if (ends("state")) {
        out->status = j.Text_Or("state", "");
        Whole_Get(j, "mode", &mode);
        Whole_Get(j, "cycle", &cycle);
        h.unit = static_cast<int>(unit);
        h.channel = static_cast<uint8_t>(channel);
        h.mode = static_cast<int>(mode);
        h.cycle = static_cast<int32_t>(cycle);
        return "";
    }
    if (!Whole_Get(j, "seq", &seq) || seq < 0) {
        return "no sequence number";
    }
    h.unit = static_cast<int>(unit);
    h.channel = static_cast<uint8_t>(channel);
    h.seq = static_cast<uint64_t>(seq);
    if (ends("events")) {
        out->events = true;
        NuvariRecord r{};
        r.kind = Kind_Named(j.Text_Or("event", ""));
        int64_t count = 0, index = -1, time = 0, status = 0, call = 0;
        if (r.kind == 0 || !Whole_Get(j, "host_time_us", &time)) {
            return "an event without its kind or time";
        }
        // These fields are optional: if one is missing or not whole, the value set above stays.
        Whole_Get(j, "count", &count);
        Whole_Get(j, "sample_index", &index);
        Whole_Get(j, "status", &status);
        Whole_Get(j, "call", &call);
        r.unit = static_cast<int16_t>(unit);
        r.channel = static_cast<uint8_t>(channel);
        r.count = count;
        r.index = index;
        r.utcNs = time * 1000;
        r.sampleNs = NUVARI_TIME_UNKNOWN;
        r.status = static_cast<int16_t>(status);
        r.call = static_cast<uint8_t>(call);
        out->records.push_back(r);
        return "";
    }
    // Entries always belong to one channel of one unit, so unlike events they need both.
    if (!ends("entries") || unit < 0 || channel == NoChannel) {
        return "not an entries, events, state or status topic";
    }
    Whole_Get(j, "mode", &mode);
    Whole_Get(j, "cycle", &cycle);
    h.mode = static_cast<int>(mode);
    h.cycle = static_cast<int32_t>(cycle);
    const JsonValue *entries = j.Get("entries");
    if (entries == nullptr || entries->kind != JsonValue::Array) {
        return "no entries";
    }
    for (const JsonValue &e : entries->items) {
        // Items 0 and 2, the sample index and sample time, are not checked for a number because
        // they may be null; they then become -1 and NUVARI_TIME_UNKNOWN.
        if (e.kind != JsonValue::Array || e.items.size() != 5 ||
            e.items[1].kind != JsonValue::Number || e.items[3].kind != JsonValue::Number ||
            e.items[4].kind != JsonValue::Number) {
            return "an entry that is not [sample_index, host_time_us, sample_time_us, first, "
                   "second]";
        }
        NuvariRecord r{};
        r.kind = NuvariRecord_Entry;
        r.unit = static_cast<int16_t>(unit);
        r.channel = static_cast<uint8_t>(channel);
        r.mode = static_cast<uint8_t>(mode);
        r.index = e.items[0].kind == JsonValue::Number ? static_cast<int64_t>(e.items[0].number)
                                                       : -1;
        r.utcNs = static_cast<int64_t>(e.items[1].number) * 1000;
        r.sampleNs = e.items[2].kind == JsonValue::Number
                         ? static_cast<int64_t>(e.items[2].number) * 1000
                         : NUVARI_TIME_UNKNOWN; // in UTC here; the gatherer moves it
        r.first = static_cast<int32_t>(e.items[3].number);
        r.second = static_cast<int32_t>(e.items[4].number);
        out->records.push_back(r);
    }
    return "";
}
