// One unit of an acquisition and the thread that drains it: its FIFO
// channels read as they fill, its mode 0 channels polled, a failed call
// looked into, an unplugged unit looked for and picked up again, and at the
// end every channel it started stopped and drained.
#ifndef NUVARI_ACQUIRE_UNIT_WORKER_H
#define NUVARI_ACQUIRE_UNIT_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "nuvari_acquire.h"
#include "record_batch.h"

struct NuvariAcquisition;

// One channel as its worker runs it.
struct ChannelRun {
    bool present = false;    // in the acquisition
    bool wanted = false;     // to be drained: not ended by itself, not given up
    bool running = false;    // started by us and not known stopped: we owe it a stop
    bool needsStart = false; // its unit came back: set and start it again
    uint8_t channel = 0;
    uint8_t mode = 0;
    int32_t cycle = 1;
    double periodNs = 0; // 0: no time base
    int64_t runStartNs = 0;
    int64_t indexBase = 0; // the index before this run
    int64_t lastIndex = 0; // the index of the last sample seen
    uint16_t lastSample = 0;
    bool sampled = false;  // a sample seen in this run
    int64_t lastTimedNs = 0; // the time of its last entry (the run's start at first)
    int64_t nextDueNs = 0;  // the next read or poll
};

enum class Health { Good, Recovering, Lost };

// Why a channel is drained from now on, or no more.
enum class ChannelFate { Added, Ended, Lost, Removed };

// A change asked of a running worker by a control call, which waits for it.
struct WorkerCommand {
    enum class Kind { None, Add, Remove } kind = Kind::None;
    uint8_t channel = 0;
    uint8_t mode = 0;
    int32_t cycle = 1;
    bool done = false;
    ResultCode result = Ok;
};

struct UnitWorker {
    UnitWorker(NuvariAcquisition &acquisition, int16_t id);

    NuvariAcquisition &acquisition;
    const int16_t id;
    bool appHeld = false; // the application held it open already: never closed or reopened
    bool ownOpen = false; // our open slot is live (closed while we look for the unit)
    ChannelRun runs[NUVARI_CHANNEL_MAX + 1];
    RecordBatch out;
    Health health = Health::Good;
    int64_t failedAtNs = 0;
    int64_t nextRetryNs = 0;
    bool unplugSaid = false;
    ResultCode openSaid = Ok; // the last open failure said, so each is said once
    int32_t leftRunning = 0;

    std::thread thread;
    std::mutex lock; // guards stop and command
    std::condition_variable wake;
    std::condition_variable answered;
    bool stop = false;
    WorkerCommand command;
};

// Opens the unit for an acquisition: Ok (opened, or held by the application
// already, then appHeld) or the open's status.
ResultCode Worker_Unit_Open(UnitWorker &worker);

// Sets a channel's cycle and starts it, a ChannelStarted record on success;
// on failure *call names the call that failed.
ResultCode Worker_Channel_Start(UnitWorker &worker, ChannelRun &run, NuvariCall *call);

// Makes CHANNEL one of the acquisition's, in MODE at CYCLE, from a fresh
// start, and starts it as Worker_Channel_Start does.
ResultCode Worker_Channel_Add(UnitWorker &worker, uint8_t channel, uint8_t mode, int32_t cycle,
                              NuvariCall *call);

// A failure record for a call on one of the unit's channels.
void Worker_Failure_Say(UnitWorker &worker, NuvariCall call, ResultCode status, uint8_t channel);

// Stops every channel it started, drains them and closes the unit where it
// opened it; answers a pending command with AcquireEnded.
void Worker_Finish(UnitWorker &worker);

// The worker's thread, from Start (or Channel_Add) to the end.
void Worker_Run(UnitWorker &worker);

// Asks the running worker to add or remove a channel and waits for its answer.
// AcquireEnded when the worker is finishing.
ResultCode Worker_Command_Run(UnitWorker &worker, const WorkerCommand &command);

// Asks the thread to finish and waits for it.
void Worker_Stop(UnitWorker &worker);

#endif
