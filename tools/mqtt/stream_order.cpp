/*
 * Puts received messages back into an unbroken sequence: Take compares a message's range of
 * numbers with the next one its stream expects, then rewrites units and times for the host that
 * gathers them.
 */
#include "stream_order.h"

void StreamOrder::Take(const Received &m, int unit, int64_t utcMinusMonoNs,
                       std::vector<NuvariRecord> *out) {
    out->clear();
    const StreamKey key{m.head.publisher, m.head.run, m.head.unit, m.head.channel, m.events};
    uint64_t &next = next_[key];
    StreamCounts &c = counts[{m.head.publisher, m.head.unit, m.head.channel}];
    const uint64_t first = m.head.seq, end = first + m.records.size();
    // With 100 expected, a message of 80 to 99 is all repeats, one of 90 to 119 loses its first 10
    // records, and one starting at 130 means 30 lost.
    if (end <= next) {
        c.duplicates += m.records.size();
        return;
    }
    size_t skip = 0;
    if (first > next) {
        const uint64_t lost = first - next;
        // Missing events add nothing to the count and put out no gap record.
        c.missing += m.events ? 0 : lost;
        NuvariRecord gap{};
        gap.kind = NuvariRecord_Dropped;
        gap.unit = static_cast<int16_t>(unit);
        gap.channel = m.head.channel;
        gap.count = static_cast<int64_t>(lost);
        gap.index = -1;
        gap.utcNs = m.records.front().utcNs;
        gap.monoNs = gap.utcNs - utcMinusMonoNs;
        gap.sampleNs = NUVARI_TIME_UNKNOWN;
        if (!m.events) {
            out->push_back(gap);
        }
    } else {
        skip = static_cast<size_t>(next - first);
        c.duplicates += skip;
    }
    next = end;
    for (size_t i = skip; i < m.records.size(); ++i) {
        NuvariRecord r = m.records[i];
        r.unit = r.unit >= 0 ? static_cast<int16_t>(unit) : r.unit;
        r.monoNs = r.utcNs - utcMinusMonoNs;
        // The unknown mark is no time and must not be shifted.
        if (r.sampleNs != NUVARI_TIME_UNKNOWN) {
            r.sampleNs -= utcMinusMonoNs;
        }
        c.entries += r.kind == NuvariRecord_Entry ? 1 : 0;
        out->push_back(r);
    }
}

int Unit_Key(RecordingMeta &meta, const std::string &publisher, int unit) {
    return Source_Unit_Key(meta, publisher, unit); // as the recordings' readers number them
}
