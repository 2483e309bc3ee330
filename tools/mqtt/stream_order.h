// The order of what many publishers send: QoS 1 may deliver a message
// twice, so each stream keeps the next sequence number it expects. What is
// below it is a duplicate and dropped; a jump above it is what never
// arrived, counted and handed on as a `dropped` record of its channel. Each
// (publisher, unit) pair becomes one unit of the recording or page that
// gathers them. Used by record --from and serve --from alike.
#ifndef NUVARI_TOOLS_MQTT_STREAM_ORDER_H
#define NUVARI_TOOLS_MQTT_STREAM_ORDER_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mqtt_payload.h"
#include "recording_meta.h"

struct StreamCounts {
    uint64_t duplicates = 0;
    uint64_t missing = 0;
    uint64_t entries = 0;
};

class StreamOrder {
public:
    // The records of `m` not seen before, into *out (cleared first): a
    // `dropped` record first when entries went missing before them, their
    // unit renumbered to `unit` (the key of the pair), their times moved
    // from UTC onto this host's monotonic clock (utcMinusMonoNs).
    void Take(const Received &m, int unit, int64_t utcMinusMonoNs,
              std::vector<NuvariRecord> *out);

    // (publisher, publisher's unit, channel) -> what its streams counted.
    std::map<std::tuple<std::string, int, int>, StreamCounts> counts;

private:
    // (publisher, run, unit, channel, events?)
    using StreamKey = std::tuple<std::string, int64_t, int, int, bool>;
    std::map<StreamKey, uint64_t> next_;
};

// The unit id of (publisher, unit) in `meta`: its sources and units gain
// the pair the first time it is seen.
int Unit_Key(RecordingMeta &meta, const std::string &publisher, int unit);

#endif
