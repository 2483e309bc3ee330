// The acquisition's clocks: the monotonic one every record is timed on, and
// UTC carried forward on it from one reading at the start.
#ifndef NUVARI_ACQUIRE_CLOCK_H
#define NUVARI_ACQUIRE_CLOCK_H

#include <chrono>
#include <cstdint>

inline int64_t Clock_Mono_Ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t Clock_Utc_Ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Both clocks read once; UTC of any later monotonic time follows from it.
struct ClockAnchor {
    int64_t monoNs = 0;
    int64_t utcNs = 0;

    void Set() {
        monoNs = Clock_Mono_Ns();
        utcNs = Clock_Utc_Ns();
    }
    int64_t Utc_Of(int64_t mono) const { return utcNs + (mono - monoNs); }
};

constexpr int64_t NsPerMs = 1000000;

#endif
