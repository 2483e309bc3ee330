/*
 * Keeps records in a fixed ring between the delivering threads and a reader, under the consumer's
 * lock. A put never waits for room: what does not fit is counted, and the next record that fits is
 * preceded by one Dropped record with those counts. A pull copies out the oldest records, sleeping
 * for the first if asked to. Once the End record is queued nothing more is accepted, and once it
 * is pulled further pulls return AcquireEnded.
 */
#include "consumer.h"

#include <chrono>
#include <new>

namespace {

void Ring_Push(NuvariConsumer &c, const NuvariRecord &record) {
    // The caller has checked for room. With 166 slots, head 160 and 10 used, the place is 170 -
    // 166 = 4.
    uint32_t at = c.head + c.used;
    if (at >= c.slots) {
        at -= c.slots;
    }
    c.ring[at] = record;
    ++c.used;
}

// The loss so far, said before the next record that is kept.
void Dropped_Say(NuvariConsumer &c, const NuvariRecord &next) {
    NuvariRecord r{};
    r.kind = NuvariRecord_Dropped;
    r.index = static_cast<int64_t>(c.dropEvents);
    r.count = static_cast<int64_t>(c.dropEntries);
    r.monoNs = next.monoNs;
    r.utcNs = next.utcNs;
    r.sampleNs = NUVARI_TIME_UNKNOWN;
    r.unit = -1;
    r.channel = 255;
    Ring_Push(c, r);
    c.dropEntries = 0;
    c.dropEvents = 0;
}

void Record_Put(NuvariConsumer &c, const NuvariRecord &record) {
    if (c.endQueued) {
        return; // nothing follows the End record
    }
    const uint32_t owed = (c.dropEntries > 0 || c.dropEvents > 0) ? 1 : 0;
    uint32_t room = c.capacity;
    if (record.kind == NuvariRecord_End) {
        room = c.slots;
    } else if (record.kind != NuvariRecord_Entry) {
        room = c.capacity + ConsumerEventReserve;
    }
    // A pending Dropped record needs a slot too. With capacity 100 and 99 used, an entry fits
    // unless a loss is owed. Events stop at 164 used, so Dropped and End still fit in the 166
    // slots.
    if (c.used + owed + 1 > room) {
        if (record.kind == NuvariRecord_Entry) {
            ++c.dropEntries;
            ++c.dropped;
        } else {
            ++c.dropEvents;
        }
        return;
    }
    if (owed != 0) {
        Dropped_Say(c, record);
    }
    Ring_Push(c, record);
    c.endQueued = record.kind == NuvariRecord_End;
}

} // namespace

bool Consumer_Ring_Make(NuvariConsumer &c, uint32_t capacity) {
    c.capacity = capacity;
    c.slots = capacity + ConsumerEventReserve + ConsumerClosingRoom;
    c.ring.reset(new (std::nothrow) NuvariRecord[c.slots]);
    return c.ring != nullptr;
}

void Consumer_Records_Put(NuvariConsumer &c, const NuvariRecord *records, uint32_t count) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(c.lock);
        for (uint32_t i = 0; i < count; ++i) {
            Record_Put(c, records[i]);
        }
        wake = c.waiting && c.used > 0;
    }
    if (wake) {
        c.filled.notify_one();
    }
}

ResultCode Consumer_Records_Pull(NuvariConsumer &c, NuvariRecord *records, uint32_t capacity,
                                 uint32_t *count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(c.lock);
    if (c.used == 0 && !c.endDelivered && timeoutMs > 0) {
        c.waiting = true;
        c.filled.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                          [&c] { return c.used > 0; });
        c.waiting = false;
    }
    // Tells the end from a timeout, which returns Ok with a count of 0.
    if (c.used == 0 && c.endDelivered) {
        *count = 0;
        return AcquireEnded;
    }
    const uint32_t n = c.used < capacity ? c.used : capacity;
    for (uint32_t i = 0; i < n; ++i) {
        const NuvariRecord &r = c.ring[c.head];
        records[i] = r;
        c.delivered += r.kind == NuvariRecord_Entry;
        c.endDelivered = c.endDelivered || r.kind == NuvariRecord_End;
        c.head = c.head + 1 == c.slots ? 0 : c.head + 1;
    }
    c.used -= n;
    *count = n;
    return Ok;
}
