// The topics and JSON payloads of publish and record --from: the contract
// docs/scale.md describes, written once here for both ends.
//
//   nuvari/NAME/status                  retained: online at connect, offline (the will)
//   nuvari/NAME/UNIT/CHANNEL/entries    a batch of a channel's entries
//   nuvari/NAME/UNIT/CHANNEL/events     a channel's events, one a message
//   nuvari/NAME/UNIT/CHANNEL/state      retained: the channel running or stopped
//   nuvari/NAME/UNIT/unit/events        events of the whole unit
//   nuvari/NAME/events                  events of the whole acquisition
//
// Every entries and events message carries the publisher, its run (the
// microsecond it started, so a restarted publisher is a new stream) and a
// sequence number per publisher, run, unit, channel and stream: entries are
// numbered one by one from 0 (a batch names its first), events likewise, so
// a gap is what never arrived and a number seen before a duplicate.
#ifndef NUVARI_TOOLS_MQTT_PAYLOAD_H
#define NUVARI_TOOLS_MQTT_PAYLOAD_H

#include <cstdint>
#include <string>
#include <vector>

#include "nuvari_acquire.h"

// Entries a batch holds at most: ~40 bytes each, so a message stays far
// below the smallest broker limits in use (128 KiB).
constexpr size_t BatchEntriesMost = 256;
constexpr uint8_t NoChannel = 255;

// A publisher name is one topic level: letters, digits, '.', '_', '-'.
bool Publisher_Name_Valid(const std::string &name);

// "nuvari/NAME/UNIT/CHANNEL/KIND" ("unit" for NoChannel; unit -1: "nuvari/NAME/KIND").
std::string Topic_Make(const std::string &name, int unit, uint8_t channel, const char *kind);
std::string Status_Topic(const std::string &name);

struct StreamHead {
    std::string publisher;
    int64_t run = 0; // µs since 1970 when the publisher started
    int unit = -1;
    uint8_t channel = NoChannel;
    int mode = 0;
    int32_t cycle = 0;
    uint64_t seq = 0; // the first record's number in its stream
};

// The payloads. Times are µs since 1970 UTC (host time): exact in a
// double, which is what most JSON readers parse numbers into.
std::string Entries_Payload(const StreamHead &h, const NuvariRecord *entries, size_t count,
                            int64_t utcMinusMonoNs);
std::string Event_Payload(const StreamHead &h, const NuvariRecord &event);
std::string State_Payload(const StreamHead &h, const char *state, int64_t utcNs);
// offline with ended true: the publisher finished and sent all it had;
// ended false is its last will: the broker lost it (or went down itself).
std::string Status_Payload(const std::string &publisher, int64_t run, const char *state,
                           bool ended = false);

// A message read back: records (entries, or one event) with unit and
// channel as the publisher numbers them, and its head. "" or what is wrong.
struct Received {
    StreamHead head;
    bool events = false;
    std::string status; // status: "online" or "offline"; state: "running" or "stopped"
    bool ended = false; // offline: the publisher finished
    std::vector<NuvariRecord> records;
};
std::string Payload_Read(const std::string &topic, const std::string &payload, Received *out);

#endif
