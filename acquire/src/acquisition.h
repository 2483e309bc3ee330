// What an acquisition is made of: its settings, the channels asked for, a
// worker a unit (its thread drains that unit alone), the consumers, and the
// supervisor thread that decides when it ends.
#ifndef NUVARI_ACQUIRE_ACQUISITION_H
#define NUVARI_ACQUIRE_ACQUISITION_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"
#include "consumer.h"
#include "nuvari_acquire.h"
#include "unit_worker.h"

constexpr int UnitCount = NUVARI_DEVICE_ID_MAX + 1;
constexpr int ChannelCount = NUVARI_CHANNEL_MAX + 1;

struct ChannelPlan {
    int16_t unit;
    uint8_t channel;
    uint8_t mode;
    int32_t cycle;
};

enum class Phase { Idle, Running, Ending, Ended };

struct NuvariAcquisition {
    // One control call at a time (settings, channels, start, stop); held
    // while a worker carries out a channel change. Workers never take it.
    std::mutex control;
    double timeBase = 0;
    uint32_t pollMs = NUVARI_ACQUIRE_POLL_MS_DEFAULT;
    uint32_t retryMs = NUVARI_ACQUIRE_RETRY_MS_DEFAULT;
    uint32_t retryLimitMs = 0;
    uint32_t durationMs = 0;
    std::vector<ChannelPlan> plan;         // before Start: the channels in order
    bool taken[UnitCount][ChannelCount] = {}; // the channels in the acquisition
    std::unique_ptr<UnitWorker> workers[UnitCount];
    ClockAnchor anchor;
    std::thread supervisor;

    // The run, as the workers and the supervisor see it.
    std::mutex lock;
    std::condition_variable changed;
    Phase phase = Phase::Idle;
    bool stopAsked = false;
    NuvariEnd stopReason = NuvariEnd_Asked;
    int liveChannels = 0; // channels still to be drained (not ended, not given up)
    bool anyEnded = false;
    bool anyLost = false;
    int32_t leftRunning = 0; // set once the workers are done
    NuvariEnd endReason = NuvariEnd_Asked;

    std::mutex consumersLock;
    std::vector<std::unique_ptr<NuvariConsumer>> consumers;
};

// Hands a run of records to every consumer, in order.
void Acquisition_Deliver(NuvariAcquisition &acquisition, const NuvariRecord *records,
                         uint32_t count);

// A worker's news for the supervisor: a channel more or less to drain, and why.
void Acquisition_Live_Change(NuvariAcquisition &acquisition, int delta, ChannelFate fate);

#endif
