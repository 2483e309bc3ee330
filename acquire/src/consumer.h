// A consumer's bounded buffer: a ring of records that the unit threads fill
// and one reader pulls. A full ring never holds up a unit: what does not
// fit is dropped, counted, and said by one Dropped record where it was lost.
#ifndef NUVARI_ACQUIRE_CONSUMER_H
#define NUVARI_ACQUIRE_CONSUMER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "nuvari_acquire.h"

// Room kept beyond a consumer's capacity for events (which entries cannot
// take), and for the Dropped and End records that are never turned away.
constexpr uint32_t ConsumerEventReserve = 64;
constexpr uint32_t ConsumerClosingRoom = 2;

struct NuvariConsumer {
    NuvariAcquisition *acquisition = nullptr;
    uint32_t capacity = 0; // for entries; events have the reserve beyond it
    uint32_t slots = 0;    // capacity + ConsumerEventReserve + ConsumerClosingRoom
    std::unique_ptr<NuvariRecord[]> ring;

    std::mutex lock;
    std::condition_variable filled;
    uint32_t head = 0; // oldest record
    uint32_t used = 0;
    bool waiting = false;      // the reader sleeps in a pull
    bool endQueued = false;    // the End record is in the ring
    bool endDelivered = false; // ... and has been pulled
    uint64_t dropEntries = 0;  // not yet said by a Dropped record
    uint64_t dropEvents = 0;
    uint64_t delivered = 0; // entries pulled
    uint64_t dropped = 0;   // entries dropped in all
};

// Makes the ring; false when its memory cannot be had.
bool Consumer_Ring_Make(NuvariConsumer &consumer, uint32_t capacity);

// Takes a run of records in order, each kept or dropped as room allows.
void Consumer_Records_Put(NuvariConsumer &consumer, const NuvariRecord *records, uint32_t count);

// Moves up to `capacity` records out, waiting up to timeoutMs for the first.
ResultCode Consumer_Records_Pull(NuvariConsumer &consumer, NuvariRecord *records,
                                 uint32_t capacity, uint32_t *count, uint32_t timeoutMs);

#endif
