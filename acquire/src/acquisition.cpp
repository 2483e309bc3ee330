// The C functions of nuvari_acquire.h over the acquisition's parts. No
// exception leaves them: what the standard library may throw (memory, a
// thread that cannot be made) becomes AcquireNoMemory.
#include "acquisition.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Writes *r only when it returns false. Both limits are inclusive, and taken and workers have one
// element more than the limit, so a pair that passes can index them directly.
bool Channel_Valid(int16_t deviceId, uint8_t channel, ResultCode *r) {
    if (deviceId < 0 || deviceId > NUVARI_DEVICE_ID_MAX) {
        *r = IdOutOfRange;
        return false;
    }
    if (channel > NUVARI_CHANNEL_MAX) {
        *r = ParamOutOfRange;
        return false;
    }
    return true;
}

// Zero is refused because a poll or retry interval of 0 makes the next turn due at once, and the
// worker's thread would spin without sleeping.
bool Interval_Valid(uint32_t ms) { return ms >= 1 && ms <= NUVARI_ACQUIRE_MS_MAX; }

// The End record, last of all.
NuvariRecord End_Record(const NuvariAcquisition &acq) {
    NuvariRecord r{};
    r.kind = NuvariRecord_End;
    r.index = -1;
    r.count = acq.leftRunning;
    r.monoNs = Clock_Mono_Ns();
    // An anchor still at 0 belongs to an acquisition that ended before it was started, so UTC is
    // read from the system clock. Otherwise it is carried forward: an anchor of mono 1000 and UTC
    // 5000 turns mono 1600 into UTC 5600.
    r.utcNs = acq.anchor.monoNs != 0 ? acq.anchor.Utc_Of(r.monoNs) : Clock_Utc_Ns();
    r.sampleNs = NUVARI_TIME_UNKNOWN;
    r.unit = -1;
    r.status = static_cast<int16_t>(acq.endReason);
    r.channel = 255;
    return r;
}

// The run is over: the figures kept and the End record delivered, under the
// run's lock so that a consumer made meanwhile gets it once (see
// Nuvari_Consumer_Create). Called with that lock held.
void Ended_Mark(NuvariAcquisition &acq, NuvariEnd reason, int32_t leftRunning) {
    // The reason and the count are stored first because End_Record reads them back from the
    // acquisition.
    acq.endReason = reason;
    acq.leftRunning = leftRunning;
    acq.phase = Phase::Ended;
    const NuvariRecord end = End_Record(acq);
    Acquisition_Deliver(acq, &end, 1);
    acq.changed.notify_all();
}

// Channels of one unit share one worker: the first makes it, later ones find it in the slot.
// Returns null when memory runs out, with the slot still empty.
UnitWorker *Worker_Make(NuvariAcquisition &acq, int16_t id) {
    std::unique_ptr<UnitWorker> &slot = acq.workers[id];
    if (!slot) {
        slot.reset(new (std::nothrow) UnitWorker(acq, id));
    }
    return slot.get();
}

// Every worker finished (the threads asked to end and joined, or never
// started), and the End record delivered.
void Workers_Finish_All(NuvariAcquisition &acq, NuvariEnd reason) {
    int32_t left = 0;
    for (std::unique_ptr<UnitWorker> &w : acq.workers) {
        if (!w) {
            continue;
        }
        // A worker with a thread runs Worker_Finish on that thread before the join returns; one
        // without a thread is finished here, on the caller's. Either way its leftRunning is final
        // when it is added below.
        if (w->thread.joinable()) {
            Worker_Stop(*w);
        } else {
            w->stop = true;
            Worker_Finish(*w);
        }
        left += w->leftRunning;
    }
    // Taken only after the joins: a worker may need this lock in Acquisition_Live_Change before it
    // can exit, so holding it earlier would deadlock.
    std::lock_guard<std::mutex> hold(acq.lock);
    Ended_Mark(acq, reason, left);
}

// Waits for a reason to end, then ends: the supervisor thread.
void Supervisor_Run(NuvariAcquisition *acq) {
    NuvariEnd reason = NuvariEnd_Asked;
    {
        std::unique_lock<std::mutex> hold(acq->lock);
        const bool timed = acq->durationMs > 0;
        // The duration counts from the anchor, which Start_Run sets before it opens any unit, so
        // time spent opening and starting is part of it. With durationMs 5000 the deadline is the
        // anchor plus 5,000,000,000 ns.
        const auto deadline = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(acq->anchor.monoNs + int64_t{acq->durationMs} * NsPerMs));
        for (;;) {
            // The order of the tests settles which reason is reported when several hold at once: a
            // stop asked for comes before channels running out, and that before the duration.
            if (acq->stopAsked) {
                reason = acq->stopReason;
                break;
            }
            // Zero live channels is not enough by itself. A run started with no channels, or whose
            // channels were all removed, goes on and waits for more. If one channel ended and the
            // last other one was then removed, the run ends as ChannelsEnded; a single lost
            // channel makes it UnitsLost.
            if (acq->liveChannels == 0 && (acq->anyLost || acq->anyEnded)) {
                reason = acq->anyLost ? NuvariEnd_UnitsLost : NuvariEnd_ChannelsEnded;
                break;
            }
            if (timed && std::chrono::steady_clock::now() >= deadline) {
                reason = NuvariEnd_Duration;
                break;
            }
            if (timed) {
                // No predicate is needed, as the loop tests all conditions again after a wakeup,
                // spurious or not.
                acq->changed.wait_until(hold, deadline);
            } else {
                acq->changed.wait(hold);
            }
        }
        // Set under the same lock as the decision, so that Running_Channel_Add either has its new
        // worker in the slots by now or sees that the run is no longer Running.
        acq->phase = Phase::Ending;
    }
    Workers_Finish_All(*acq, reason);
}

// Stops the run for `reason` (if it runs) and waits until it has ended.
void Acquisition_End(NuvariAcquisition &acq, NuvariEnd reason) {
    {
        std::lock_guard<std::mutex> hold(acq.lock);
        // Never started: there is no thread or channel to stop, so the End record goes out at once
        // with a count of 0.
        if (acq.phase == Phase::Idle) {
            Ended_Mark(acq, reason, 0);
            return;
        }
        // The first reason asked for stands; a later Stop or Destroy does not replace it.
        if (!acq.stopAsked) {
            acq.stopAsked = true;
            acq.stopReason = reason;
        }
    }
    acq.changed.notify_all();
    // The supervisor does not take the control lock, so the caller may hold it while it waits
    // here. After an earlier join, or a failed start, there is nothing to wait for.
    if (acq.supervisor.joinable()) {
        acq.supervisor.join();
    }
}

// Start's failure: every channel started so far stopped and drained, the
// units opened closed, the failure said, the acquisition ended.
ResultCode Start_Undo(NuvariAcquisition &acq, UnitWorker &at, NuvariCall call, ResultCode r,
                      uint8_t channel) {
    // The failure is flushed before the workers finish, so consumers read it ahead of the
    // ChannelStopped and End records that the undoing makes.
    Worker_Failure_Say(at, call, r, channel);
    Record_Batch_Flush(at.out);
    Workers_Finish_All(acq, NuvariEnd_StartFailed);
    return r;
}

// Works in three passes: make the workers, open units and start channels in plan order on the
// calling thread, then make the threads. Until the last pass no other thread touches a worker, so
// the first two need no worker lock. The caller holds the control lock.
ResultCode Start_Run(NuvariAcquisition &acq) {
    // Set before any channel starts, as each worker record takes its UTC time from the anchor.
    acq.anchor.Set();
    for (const ChannelPlan &p : acq.plan) {
        // No unit has been touched yet, so nothing is undone: the phase stays Idle, and a later
        // Start can try again with the workers already made.
        if (Worker_Make(acq, p.unit) == nullptr) {
            return AcquireNoMemory;
        }
    }
    for (const ChannelPlan &p : acq.plan) {
        UnitWorker &w = *acq.workers[p.unit];
        // True for a unit's first channel in the plan. Worker_Unit_Open then sets one of the two
        // flags, so its further channels skip the open.
        if (!w.ownOpen && !w.appHeld) {
            const ResultCode r = Worker_Unit_Open(w);
            if (r != Ok) {
                return Start_Undo(acq, w, NuvariCall_DeviceOpen, r, 255);
            }
        }
        NuvariCall call = NuvariCall_CounterStart;
        const ResultCode r = Worker_Channel_Add(w, p.channel, p.mode, p.cycle, &call);
        Record_Batch_Flush(w.out);
        if (r != Ok) {
            return Start_Undo(acq, w, call, r, p.channel);
        }
    }
    {
        std::lock_guard<std::mutex> hold(acq.lock);
        // Must come before the threads exist: a channel that ended early would lower the count,
        // and setting it afterwards would bring that channel back.
        acq.liveChannels = static_cast<int>(acq.plan.size());
        acq.phase = Phase::Running;
    }
    try {
        for (std::unique_ptr<UnitWorker> &w : acq.workers) {
            if (w) {
                w->thread = std::thread(Worker_Run, std::ref(*w));
            }
        }
        // Made last, because it walks the workers and joins their threads, which must not still be
        // being assigned.
        acq.supervisor = std::thread(Supervisor_Run, &acq);
    } catch (...) {
        // Without its threads the run cannot go on: end it as asked.
        acq.supervisor = std::thread();
        {
            std::lock_guard<std::mutex> hold(acq.lock);
            acq.phase = Phase::Ending;
        }
        // Handles a half-made set: workers that got a thread are stopped and joined, the rest are
        // finished on this thread.
        Workers_Finish_All(acq, NuvariEnd_StartFailed);
        return AcquireNoMemory;
    }
    return Ok;
}

// Channel_Add on a running acquisition: the unit opened if need be, the
// channel started by its worker (or here, for a unit new to the run).
ResultCode Running_Channel_Add(NuvariAcquisition &acq, const ChannelPlan &p) {
    UnitWorker *w = acq.workers[p.unit].get();
    // The unit's own thread carries out the change, so its channels and device stay with one
    // thread. Command_Carry_Out also raises liveChannels, which is why it is not raised here.
    if (w != nullptr) {
        WorkerCommand c;
        c.kind = WorkerCommand::Kind::Add;
        c.channel = p.channel;
        c.mode = p.mode;
        c.cycle = p.cycle;
        return Worker_Command_Run(*w, c);
    }
    std::unique_ptr<UnitWorker> fresh(new (std::nothrow) UnitWorker(acq, p.unit));
    if (!fresh) {
        return AcquireNoMemory;
    }
    // The device calls run without the acquisition's lock, so that the other units' workers and
    // the supervisor are not held up by them.
    ResultCode r = Worker_Unit_Open(*fresh);
    ChannelRun &run = fresh->runs[p.channel];
    if (r == Ok) {
        NuvariCall call = NuvariCall_CounterStart;
        r = Worker_Channel_Add(*fresh, p.channel, p.mode, p.cycle, &call);
    }
    std::unique_lock<std::mutex> hold(acq.lock);
    // The run may have begun to end during the device calls. From here the lock is held until the
    // worker is in its slot, so the supervisor cannot start its walk over the workers in between.
    if (r == Ok && acq.phase != Phase::Running) {
        r = AcquireEnded;
    }
    if (r == Ok) {
        // Its ChannelStarted goes out before its thread makes records of its own.
        Record_Batch_Flush(fresh->out);
        try {
            fresh->thread = std::thread(Worker_Run, std::ref(*fresh));
        } catch (...) {
            hold.unlock();
            fresh->stop = true;
            Worker_Finish(*fresh); // stopped and said so, as at an end
            return AcquireNoMemory;
        }
    }
    if (r != Ok) {
        hold.unlock();
        // Worker_Channel_Start sets running even when the start fails, since the command may have
        // reached the unit, so a stop is sent for a failed start too.
        if (run.running) {
            Nuvari_Counter_Stop(fresh->id, run.channel);
        }
        // A unit that the application had already open has ownOpen false and is left open.
        if (fresh->ownOpen) {
            Nuvari_Device_Close(fresh->id);
        }
        return r;
    }
    // Raised while the lock is held: the new thread needs that lock to report a channel gone, so
    // it cannot lower the count first.
    ++acq.liveChannels;
    acq.workers[p.unit] = std::move(fresh);
    return Ok;
}

// Locks taken inside f are released by unwinding before the catch returns. If push_back throws in
// Channel_Add, for example, the channel has not been marked taken and the call can be repeated.
template <typename F>
ResultCode Guarded(F &&f) {
    try {
        return f();
    } catch (...) {
        return AcquireNoMemory;
    }
}

// A setting that only an acquisition not started yet takes: AcquireRunning
// once it has, the setting unchanged.
template <typename F>
ResultCode Setting_Change(NuvariAcquisition &acq, F &&change) {
    // Start holds this lock throughout, so a setting is complete before the workers' threads exist
    // and cannot change under them.
    std::lock_guard<std::mutex> hold(acq.control);
    if (acq.phase != Phase::Idle) {
        return AcquireRunning;
    }
    change();
    return Ok;
}

} // namespace

void Acquisition_Deliver(NuvariAcquisition &acq, const NuvariRecord *records, uint32_t count) {
    // Held for the whole delivery: batches from different units reach all consumers in the same
    // order, and Nuvari_Consumer_Destroy cannot free a consumer in the middle of it.
    std::lock_guard<std::mutex> hold(acq.consumersLock);
    for (const std::unique_ptr<NuvariConsumer> &c : acq.consumers) {
        Consumer_Records_Put(*c, records, count);
    }
}

void Record_Batch_Flush(RecordBatch &batch) {
    // An empty batch takes no lock. Resetting the count afterwards lets Record_Batch_Next fill the
    // same array again.
    if (batch.count > 0) {
        Acquisition_Deliver(*batch.acquisition, batch.records, batch.count);
        batch.count = 0;
    }
}

void Acquisition_Live_Change(NuvariAcquisition &acq, int delta, ChannelFate fate) {
    {
        std::lock_guard<std::mutex> hold(acq.lock);
        acq.liveChannels += delta;
        // The two flags stay set once raised. Added and Removed raise neither, so they change the
        // count without giving the supervisor a reason to end.
        acq.anyEnded = acq.anyEnded || fate == ChannelFate::Ended;
        acq.anyLost = acq.anyLost || fate == ChannelFate::Lost;
    }
    acq.changed.notify_all();
}

extern "C" {

ResultCode NUVARI_CALL Nuvari_Acquisition_Create(NuvariAcquisition **acquisition) {
    if (acquisition == nullptr) {
        return ParamOutOfRange;
    }
    NuvariAcquisition *made = new (std::nothrow) NuvariAcquisition;
    if (made == nullptr) {
        return AcquireNoMemory;
    }
    *acquisition = made;
    return Ok;
}

int32_t NUVARI_CALL Nuvari_Acquisition_Destroy(NuvariAcquisition *acq) {
    if (acq == nullptr) {
        return 0;
    }
    int32_t left = 0;
    {
        // The inner block releases the control lock before the delete destroys it. The delete also
        // frees the consumers, so their handles must not be used afterwards.
        std::lock_guard<std::mutex> hold(acq->control);
        Acquisition_End(*acq, NuvariEnd_Destroyed);
        left = acq->leftRunning;
    }
    delete acq;
    return left;
}

ResultCode NUVARI_CALL Nuvari_Acquisition_TimeBase_Set(NuvariAcquisition *acq,
                                                      double secondsPerCycle) {
    // The finite test is needed for NaN, which would pass both comparisons. Zero is allowed and
    // leaves entries without a sample time; 0.000001 with a cycle of 1000 gives a period of
    // 1,000,000 ns.
    if (acq == nullptr || !std::isfinite(secondsPerCycle) || secondsPerCycle < 0 ||
        secondsPerCycle > 1) {
        return ParamOutOfRange;
    }
    return Setting_Change(*acq, [&] { acq->timeBase = secondsPerCycle; });
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Poll_Set(NuvariAcquisition *acq, uint32_t intervalMs) {
    if (acq == nullptr || !Interval_Valid(intervalMs)) {
        return ParamOutOfRange;
    }
    return Setting_Change(*acq, [&] { acq->pollMs = intervalMs; });
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Retry_Set(NuvariAcquisition *acq, uint32_t intervalMs,
                                                   uint32_t limitMs) {
    if (acq == nullptr || !Interval_Valid(intervalMs)) {
        return ParamOutOfRange;
    }
    return Setting_Change(*acq, [&] {
        acq->retryMs = intervalMs;
        // Zero means no limit: the worker keeps retrying until the run ends. Otherwise the limit
        // counts from the moment the unit failed.
        acq->retryLimitMs = limitMs;
    });
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Duration_Set(NuvariAcquisition *acq,
                                                      uint32_t durationMs) {
    if (acq == nullptr) {
        return ParamOutOfRange;
    }
    return Setting_Change(*acq, [&] { acq->durationMs = durationMs; });
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Channel_Add(NuvariAcquisition *acq, int16_t deviceId,
                                                     uint8_t channel, uint8_t mode,
                                                     int32_t cycle) {
    if (acq == nullptr) {
        return ParamOutOfRange;
    }
    ResultCode r = Ok;
    if (!Channel_Valid(deviceId, channel, &r)) {
        return r;
    }
    if (mode > NUVARI_MODE_MAX) {
        return ParamOutOfRange;
    }
    if (mode != 0 && (cycle < NUVARI_CYCLE_MIN || cycle > NUVARI_CYCLE_MAX)) {
        return ParamOutOfRange;
    }
    // Mode 0 has no cycle, so whatever was passed is accepted and stored as 0.
    const ChannelPlan p{deviceId, channel, mode, mode == 0 ? 0 : cycle};
    return Guarded([&]() -> ResultCode {
        std::lock_guard<std::mutex> hold(acq->control);
        // A channel that ended by itself is still taken; it has to be removed before it can be
        // added again.
        if (acq->taken[deviceId][channel]) {
            return AcquireChannelTaken;
        }
        Phase phase;
        {
            std::lock_guard<std::mutex> run(acq->lock);
            phase = acq->phase;
        }
        if (phase == Phase::Idle) {
            acq->plan.push_back(p);
        } else if (phase != Phase::Running) {
            return AcquireEnded;
        } else {
            const ResultCode started = Running_Channel_Add(*acq, p);
            if (started != Ok) {
                return started;
            }
        }
        // Marked only after success, so a refused or failed add leaves the channel free.
        acq->taken[deviceId][channel] = true;
        return Ok;
    });
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Channel_Remove(NuvariAcquisition *acq,
                                                        int16_t deviceId, uint8_t channel) {
    if (acq == nullptr) {
        return ParamOutOfRange;
    }
    ResultCode r = Ok;
    if (!Channel_Valid(deviceId, channel, &r)) {
        return r;
    }
    std::lock_guard<std::mutex> hold(acq->control);
    Phase phase;
    {
        std::lock_guard<std::mutex> run(acq->lock);
        phase = acq->phase;
    }
    if (phase != Phase::Idle && phase != Phase::Running) {
        return AcquireEnded;
    }
    if (!acq->taken[deviceId][channel]) {
        return AcquireChannelUnknown;
    }
    if (phase == Phase::Idle) {
        acq->plan.erase(std::remove_if(acq->plan.begin(), acq->plan.end(),
                                       [&](const ChannelPlan &p) {
                                           return p.unit == deviceId && p.channel == channel;
                                       }),
                        acq->plan.end());
    } else {
        WorkerCommand c;
        c.kind = WorkerCommand::Kind::Remove;
        c.channel = channel;
        r = Worker_Command_Run(*acq->workers[deviceId], c);
        // The worker stopped before it took the command, so the channel stays in the acquisition.
        // With any other failure the worker has already let go of the channel, so it is freed
        // below and the error is still returned.
        if (r == AcquireEnded) {
            return r;
        }
    }
    acq->taken[deviceId][channel] = false;
    return r;
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Start(NuvariAcquisition *acq) {
    if (acq == nullptr) {
        return ParamOutOfRange;
    }
    return Guarded([&]() -> ResultCode {
        std::lock_guard<std::mutex> hold(acq->control);
        {
            std::lock_guard<std::mutex> run(acq->lock);
            if (acq->phase == Phase::Running) {
                return AcquireRunning;
            }
            if (acq->phase != Phase::Idle) {
                return AcquireEnded;
            }
        }
        return Start_Run(*acq);
    });
}

ResultCode NUVARI_CALL Nuvari_Acquisition_Stop(NuvariAcquisition *acq, int32_t *leftRunning) {
    if (acq == nullptr) {
        return ParamOutOfRange;
    }
    std::lock_guard<std::mutex> hold(acq->control);
    // Also ends an acquisition that was never started, which then cannot be started. A repeated
    // call returns the same count.
    Acquisition_End(*acq, NuvariEnd_Asked);
    if (leftRunning != nullptr) {
        *leftRunning = acq->leftRunning;
    }
    return Ok;
}

ResultCode NUVARI_CALL Nuvari_Consumer_Create(NuvariAcquisition *acq, uint32_t capacity,
                                             NuvariConsumer **consumer) {
    if (acq == nullptr || consumer == nullptr || capacity < NUVARI_ACQUIRE_CONSUMER_MIN ||
        capacity > NUVARI_ACQUIRE_CONSUMER_MAX) {
        return ParamOutOfRange;
    }
    return Guarded([&]() -> ResultCode {
        std::unique_ptr<NuvariConsumer> made(new (std::nothrow) NuvariConsumer);
        if (!made || !Consumer_Ring_Make(*made, capacity)) {
            return AcquireNoMemory;
        }
        made->acquisition = acq;
        // Taken before the move below, which leaves made empty.
        NuvariConsumer *handle = made.get();
        // Under the run's lock the end cannot pass unseen: either the End
        // record is still to come, or it has been delivered and is given here.
        std::lock_guard<std::mutex> run(acq->lock);
        if (acq->phase == Phase::Ended) {
            // This record is timed now, so a late consumer sees the time of its own creation, not
            // that of the end.
            const NuvariRecord end = End_Record(*acq);
            Consumer_Records_Put(*handle, &end, 1);
        }
        // Taken after the run's lock, the same order as in Ended_Mark; the reverse could deadlock
        // with it.
        std::lock_guard<std::mutex> hold(acq->consumersLock);
        acq->consumers.push_back(std::move(made));
        *consumer = handle;
        return Ok;
    });
}

void NUVARI_CALL Nuvari_Consumer_Destroy(NuvariConsumer *consumer) {
    if (consumer == nullptr) {
        return;
    }
    NuvariAcquisition &acq = *consumer->acquisition;
    std::lock_guard<std::mutex> hold(acq.consumersLock);
    // Erasing the pointer frees the consumer with its unread records, so no pull may still be
    // using it.
    acq.consumers.erase(std::remove_if(acq.consumers.begin(), acq.consumers.end(),
                                       [consumer](const std::unique_ptr<NuvariConsumer> &c) {
                                           return c.get() == consumer;
                                       }),
                        acq.consumers.end());
}

ResultCode NUVARI_CALL Nuvari_Consumer_Pull(NuvariConsumer *consumer, NuvariRecord *records,
                                           uint32_t capacity, uint32_t *count,
                                           uint32_t timeoutMs) {
    if (consumer == nullptr || records == nullptr || capacity == 0 || count == nullptr) {
        return ParamOutOfRange;
    }
    return Consumer_Records_Pull(*consumer, records, capacity, count, timeoutMs);
}

ResultCode NUVARI_CALL Nuvari_Consumer_Totals_Get(NuvariConsumer *consumer, uint64_t *delivered,
                                                 uint64_t *dropped) {
    if (consumer == nullptr) {
        return ParamOutOfRange;
    }
    // One lock for both figures, so they belong to the same moment. Both count entries, not
    // events.
    std::lock_guard<std::mutex> hold(consumer->lock);
    if (delivered != nullptr) {
        *delivered = consumer->delivered;
    }
    if (dropped != nullptr) {
        *dropped = consumer->dropped;
    }
    return Ok;
}

ResultCode NUVARI_CALL Nuvari_Acquire_Clock_Get(int64_t *monoNs, int64_t *utcNs) {
    if (monoNs != nullptr) {
        *monoNs = Clock_Mono_Ns();
    }
    // This is the system clock as it stands, while records carry UTC from the anchor; the two
    // drift apart if the system clock is adjusted.
    if (utcNs != nullptr) {
        *utcNs = Clock_Utc_Ns();
    }
    return Ok;
}

} // extern "C"
