// Reading an acquisition's stream in tests: the records collected, the
// ones of a kind, and waiting (boundedly) for what a test expects.
#ifndef NUVARI_TESTS_ACQUIRE_RECORDS_H
#define NUVARI_TESTS_ACQUIRE_RECORDS_H

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "nuvari_acquire.h"

using Records = std::vector<NuvariRecord>;

// Waits (polling) until `done` holds or `seconds` pass; returns whether it held.
inline bool Eventually(const std::function<bool()> &done, double seconds = 10) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The records of one kind (of one unit and channel, when given).
inline Records Of_Kind(const Records &all, NuvariRecordKind kind, int unit = -2,
                       int channel = -1) {
    Records out;
    for (const NuvariRecord &r : all) {
        if (r.kind == kind && (unit == -2 || r.unit == unit) &&
            (channel < 0 || r.channel == channel)) {
            out.push_back(r);
        }
    }
    return out;
}

inline Records Entries_Of(const Records &all, int unit, int channel) {
    return Of_Kind(all, NuvariRecord_Entry, unit, channel);
}

// Pulls from `consumer` into `seen` until `done` holds on it (or 10 s pass).
inline bool Records_Collect_Until(NuvariConsumer *consumer, Records &seen,
                                  const std::function<bool(const Records &)> &done) {
    return Eventually([&] {
        NuvariRecord block[512];
        uint32_t n = 0;
        while (Nuvari_Consumer_Pull(consumer, block, 512, &n, 5) == Ok && n > 0) {
            seen.insert(seen.end(), block, block + n);
        }
        return done(seen);
    });
}

#endif
