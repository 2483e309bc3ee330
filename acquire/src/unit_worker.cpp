#include "unit_worker.h"

#include <chrono>
#include <cmath>

#include "acquisition.h"
#include "clock.h"

namespace {

// A FIFO channel is read this often, every unit's on the same beat: so the
// units' threads wake together and a consumer takes what they all brought
// in one wake. (At cycle 1 a channel makes 50 entries meanwhile; its FIFO
// holds 512 and more.) Each wake costs more than the entries it brings.
constexpr int64_t FifoReadEveryNs = 50 * NsPerMs;

// The next beat after `now`.
int64_t Beat_Next(int64_t now) { return (now / FifoReadEveryNs + 1) * FifoReadEveryNs; }
constexpr int16_t ReadMost = NUVARI_FIFO_READ_MAX;
constexpr int FullEnoughToReread = ReadMost / 2; // a read this full is followed at once
constexpr int64_t DueSlackNs = 2 * NsPerMs;      // a channel due this soon is read now

NuvariRecord &Record_Add(UnitWorker &w, NuvariRecordKind kind, uint8_t channel, uint8_t mode,
                         int64_t monoNs) {
    NuvariRecord &r = Record_Batch_Next(w.out);
    r.index = -1;
    r.count = 0;
    r.monoNs = monoNs;
    r.utcNs = w.acquisition.anchor.Utc_Of(monoNs);
    r.sampleNs = NUVARI_TIME_UNKNOWN;
    r.first = 0;
    r.second = 0;
    r.unit = w.id;
    r.status = Ok;
    r.channel = channel;
    r.kind = static_cast<uint8_t>(kind);
    r.mode = mode;
    r.call = 0;
    return r;
}

NuvariRecord &Channel_Record_Add(UnitWorker &w, NuvariRecordKind kind, const ChannelRun &run,
                                 int64_t monoNs) {
    return Record_Add(w, kind, run.channel, run.mode, monoNs);
}

// The entries of one FIFO read, delivered at `readEnd`: sample numbers
// followed and unwrapped, each entry timed within the span since the
// channel's previous entry (its start, for the first), the last at readEnd:
// so times never go back and no two entries share one.
void Fifo_Entries_Put(UnitWorker &w, ChannelRun &run, const int32_t *first,
                      const int32_t *second, int got, int64_t readEnd) {
    const double step = static_cast<double>(readEnd - run.lastTimedNs) / got;
    for (int i = 0; i < got; ++i) {
        const int64_t at = i + 1 == got ? readEnd
                                        : run.lastTimedNs + static_cast<int64_t>(step * (i + 1));
        const uint16_t sample = static_cast<uint16_t>(second[i]);
        const uint16_t expected = run.sampled ? static_cast<uint16_t>(run.lastSample + 1) : 1;
        const uint16_t gap = static_cast<uint16_t>(sample - expected);
        if (gap != 0) {
            NuvariRecord &m = Channel_Record_Add(w, NuvariRecord_SamplesMissing, run, at);
            m.index = run.lastIndex + 1;
            m.count = gap;
        }
        run.lastIndex += int64_t{gap} + 1;
        run.lastSample = sample;
        run.sampled = true;
        NuvariRecord &e = Channel_Record_Add(w, NuvariRecord_Entry, run, at);
        e.index = run.lastIndex;
        e.first = first[i];
        e.second = second[i];
        if (run.periodNs > 0) {
            e.sampleNs = run.runStartNs +
                         std::llround(static_cast<double>(run.lastIndex - run.indexBase) *
                                      run.periodNs);
        }
    }
}

// One FIFO read of up to the most a read delivers. Only entries that
// arrived are kept: a failed read's count is what it stored, always fewer
// than asked; a failed count query leaves the count asked for and stores
// nothing. *got: the entries delivered.
ResultCode Fifo_Take(UnitWorker &w, ChannelRun &run, int *got) {
    int32_t first[ReadMost];
    int32_t second[ReadMost];
    int16_t count = ReadMost;
    const ResultCode r = Nuvari_Fifo_Read(w.id, run.channel, &count, first, second);
    const int64_t ended = Clock_Mono_Ns();
    *got = (r == Ok || (r == TransferFailed && count < ReadMost)) ? count : 0;
    if (r == Ok && *got == ReadMost) {
        Channel_Record_Add(w, NuvariRecord_FifoFull, run, ended).count = *got;
    }
    if (*got > 0) {
        Fifo_Entries_Put(w, run, first, second, *got, ended);
        run.lastTimedNs = ended;
    }
    return r;
}

// Reads until a read brings less than the most: what a stopped channel still
// holds. The first failure, or Ok.
ResultCode Fifo_Drain(UnitWorker &w, ChannelRun &run) {
    int got = ReadMost;
    ResultCode r = Ok;
    while (got == ReadMost && (r = Fifo_Take(w, run, &got)) == Ok) {
    }
    return r;
}

// The channel is drained no more: it ended by itself, was given up or removed.
void Channel_Gone(UnitWorker &w, ChannelRun &run, ChannelFate fate) {
    run.wanted = false;
    Acquisition_Live_Change(w.acquisition, -1, fate);
}

// The unit did not answer as it should: look into it, and if it does not
// answer a status read either, go looking for it.
void Unit_Trouble(UnitWorker &w, NuvariCall call, ResultCode status, const ChannelRun &run) {
    Worker_Failure_Say(w, call, status, run.channel);
    uint8_t running = 0;
    if (Nuvari_Status_Read(w.id, run.channel, &running) == Ok) {
        return; // passing: the sample numbers tell what it cost
    }
    w.health = Health::Recovering;
    w.failedAtNs = Clock_Mono_Ns();
    w.nextRetryNs = w.failedAtNs;
    w.unplugSaid = false;
    w.openSaid = Ok;
    if (!w.appHeld && w.ownOpen) {
        Nuvari_Device_Close(w.id);
        w.ownOpen = false;
    }
}

// A FIFO channel's turn: read it, and when it held nothing ask whether it
// still runs. True when it should be read again at once.
bool Fifo_Turn(UnitWorker &w, ChannelRun &run, int64_t now) {
    int got = 0;
    const ResultCode r = Fifo_Take(w, run, &got);
    run.nextDueNs = Beat_Next(now);
    if (r != Ok) {
        Unit_Trouble(w, NuvariCall_FifoRead, r, run);
        return false;
    }
    if (got > 0) {
        return got >= FullEnoughToReread;
    }
    uint8_t running = 1;
    const ResultCode s = Nuvari_Status_Read(w.id, run.channel, &running);
    if (s != Ok) {
        Unit_Trouble(w, NuvariCall_StatusRead, s, run);
    } else if (running == 0) {
        run.running = false;
        // The unit makes a channel's last entries as it stops it: they may
        // have come after the read above.
        const ResultCode last = Fifo_Drain(w, run);
        if (last != Ok) {
            Unit_Trouble(w, NuvariCall_FifoRead, last, run);
        }
        Channel_Record_Add(w, NuvariRecord_ChannelEnded, run, Clock_Mono_Ns());
        Channel_Gone(w, run, ChannelFate::Ended);
    }
    return false;
}

// A mode 0 channel's turn: its two values, timed at the middle of the read.
void Poll_Turn(UnitWorker &w, ChannelRun &run, int64_t now) {
    const int64_t every = int64_t{w.acquisition.pollMs} * NsPerMs;
    run.nextDueNs = run.nextDueNs + every > now ? run.nextDueNs + every : now + every;
    int32_t first = 0;
    int32_t second = 0;
    const int64_t began = Clock_Mono_Ns();
    const ResultCode r = Nuvari_Counter_Read(w.id, run.channel, &first, &second);
    const int64_t ended = Clock_Mono_Ns();
    if (r != Ok) {
        Unit_Trouble(w, NuvariCall_CounterRead, r, run);
        return;
    }
    NuvariRecord &e = Channel_Record_Add(w, NuvariRecord_Entry, run, began + (ended - began) / 2);
    e.first = first;
    e.second = second;
}

// One round over the channels that are due (or nearly: so that channels
// read together stay together, and the thread wakes once a round); returns
// when the next is due. What the round made is handed over after it.
int64_t Round_Run(UnitWorker &w) {
    const int64_t now = Clock_Mono_Ns();
    bool again = false;
    for (ChannelRun &run : w.runs) {
        if (w.health != Health::Good) {
            break;
        }
        if (!run.present || !run.wanted) {
            continue;
        }
        if (run.nextDueNs > now + DueSlackNs) {
            continue;
        }
        if (run.needsStart) {
            NuvariCall call = NuvariCall_CounterStart;
            const ResultCode r = Worker_Channel_Start(w, run, &call);
            if (r != Ok) {
                run.nextDueNs = Beat_Next(now);
                Unit_Trouble(w, call, r, run);
            }
            continue;
        }
        if (run.mode == 0) {
            Poll_Turn(w, run, now);
        } else {
            again = Fifo_Turn(w, run, now) || again;
        }
    }
    if (again || w.health != Health::Good) {
        return Clock_Mono_Ns();
    }
    int64_t next = Beat_Next(now);
    for (const ChannelRun &run : w.runs) {
        if (run.present && run.wanted && run.nextDueNs < next) {
            next = run.nextDueNs;
        }
    }
    return next;
}

// The unit came back: its channels are to be set and started again.
void Unit_Back(UnitWorker &w, int64_t now) {
    Record_Add(w, NuvariRecord_UnitBack, 255, 0, now).count = now - w.failedAtNs;
    w.health = Health::Good;
    for (ChannelRun &run : w.runs) {
        run.needsStart = run.present && run.wanted;
        run.nextDueNs = now;
    }
}

// One more try to reach a unit that failed; returns when the next is due.
int64_t Retry_Run(UnitWorker &w) {
    const int64_t now = Clock_Mono_Ns();
    if (now < w.nextRetryNs) {
        return w.nextRetryNs;
    }
    const NuvariAcquisition &acq = w.acquisition;
    if (acq.retryLimitMs > 0 && now - w.failedAtNs >= int64_t{acq.retryLimitMs} * NsPerMs) {
        Record_Add(w, NuvariRecord_UnitLost, 255, 0, now);
        w.health = Health::Lost;
        for (ChannelRun &run : w.runs) {
            if (run.present && run.wanted) {
                Channel_Gone(w, run, ChannelFate::Lost);
            }
        }
        return now;
    }
    w.nextRetryNs = now + int64_t{acq.retryMs} * NsPerMs;
    if (w.appHeld) {
        // Never closed or reopened behind the application's back: only asked.
        for (ChannelRun &run : w.runs) {
            uint8_t running = 0;
            if (run.present && run.wanted &&
                Nuvari_Status_Read(w.id, run.channel, &running) == Ok) {
                Unit_Back(w, now);
                return now;
            }
        }
        return w.nextRetryNs;
    }
    const ResultCode r = Nuvari_Device_Open(w.id);
    if (r == Ok || r == AlreadyOpen) {
        // AlreadyOpen: the application opened it meanwhile; it is its own now.
        w.ownOpen = r == Ok;
        w.appHeld = r == AlreadyOpen;
        Unit_Back(w, now);
        return now;
    }
    if (r == DeviceNotFound) {
        if (!w.unplugSaid) {
            Record_Add(w, NuvariRecord_UnitUnplugged, 255, 0, now);
            w.unplugSaid = true;
        }
    } else if (r != w.openSaid) {
        Worker_Failure_Say(w, NuvariCall_DeviceOpen, r, 255);
        w.openSaid = r;
    }
    return w.nextRetryNs;
}

void Command_Carry_Out(UnitWorker &w, WorkerCommand &c) {
    ChannelRun &run = w.runs[c.channel];
    if (c.kind == WorkerCommand::Kind::Add) {
        run = ChannelRun{};
        run.present = true;
        run.wanted = true;
        run.channel = c.channel;
        run.mode = c.mode;
        run.cycle = c.cycle;
        NuvariCall call = NuvariCall_CounterStart;
        c.result = Worker_Channel_Start(w, run, &call);
        if (c.result != Ok) {
            if (run.running) {
                Nuvari_Counter_Stop(w.id, run.channel); // its mode may have reached the unit
            }
            run = ChannelRun{};
            return;
        }
        Acquisition_Live_Change(w.acquisition, 1, ChannelFate::Added);
        return;
    }
    c.result = Ok;
    if (run.running) {
        const ResultCode r = Nuvari_Counter_Stop(w.id, run.channel);
        if (r != Ok) {
            NuvariRecord &left = Channel_Record_Add(w, NuvariRecord_ChannelLeftRunning, run,
                                                    Clock_Mono_Ns());
            left.status = r;
            ++w.leftRunning;
            c.result = r;
        } else {
            if (run.mode != 0) {
                Fifo_Drain(w, run);
            }
            Channel_Record_Add(w, NuvariRecord_ChannelStopped, run, Clock_Mono_Ns());
        }
    }
    if (run.wanted) {
        Channel_Gone(w, run, ChannelFate::Removed);
    }
    run = ChannelRun{};
}

} // namespace

UnitWorker::UnitWorker(NuvariAcquisition &acq, int16_t unitId) : acquisition(acq), id(unitId) {
    out.acquisition = &acq;
}

ResultCode Worker_Unit_Open(UnitWorker &w) {
    const ResultCode r = Nuvari_Device_Open(w.id);
    w.appHeld = r == AlreadyOpen;
    w.ownOpen = r == Ok;
    return r == AlreadyOpen ? ResultCode{Ok} : r;
}

ResultCode Worker_Channel_Start(UnitWorker &w, ChannelRun &run, NuvariCall *call) {
    const NuvariAcquisition &acq = w.acquisition;
    run.periodNs = acq.timeBase > 0 ? acq.timeBase * 1e9 * run.cycle : 0;
    if (run.mode != 0) {
        *call = NuvariCall_CycleSet;
        const ResultCode r = Nuvari_Cycle_Set(w.id, run.channel, run.cycle);
        if (r != Ok) {
            return r;
        }
    }
    *call = NuvariCall_CounterStart;
    const ResultCode r = Nuvari_Counter_Start(w.id, run.channel, run.mode);
    const int64_t now = Clock_Mono_Ns();
    // A start that failed may have reached the unit: it is owed a stop.
    run.running = true;
    if (r != Ok) {
        return r;
    }
    run.needsStart = false;
    run.runStartNs = now;
    run.indexBase = run.lastIndex;
    run.sampled = false;
    run.lastTimedNs = now;
    run.nextDueNs = run.mode == 0 ? now : Beat_Next(now);
    Channel_Record_Add(w, NuvariRecord_ChannelStarted, run, now).count =
        run.mode == 0 ? 0 : run.cycle;
    return Ok;
}

void Worker_Failure_Say(UnitWorker &w, NuvariCall call, ResultCode status, uint8_t channel) {
    const uint8_t mode = channel < NUVARI_CHANNEL_MAX + 1 ? w.runs[channel].mode : 0;
    NuvariRecord &r = Record_Add(w, NuvariRecord_UnitFailed, channel, mode, Clock_Mono_Ns());
    r.status = status;
    r.call = static_cast<uint8_t>(call);
}

void Worker_Finish(UnitWorker &w) {
    bool stopped[NUVARI_CHANNEL_MAX + 1] = {};
    for (ChannelRun &run : w.runs) {
        if (!run.present || !run.running) {
            continue;
        }
        const ResultCode r = Nuvari_Counter_Stop(w.id, run.channel);
        if (r != Ok) {
            NuvariRecord &left = Channel_Record_Add(w, NuvariRecord_ChannelLeftRunning, run,
                                                    Clock_Mono_Ns());
            left.status = r;
            ++w.leftRunning;
            continue;
        }
        run.running = false;
        stopped[run.channel] = true;
    }
    // What the units sampled before the stop is still in their FIFOs.
    for (ChannelRun &run : w.runs) {
        if (!stopped[run.channel] || !run.present) {
            continue;
        }
        const ResultCode r =
            run.mode != 0 && w.health == Health::Good ? Fifo_Drain(w, run) : ResultCode{Ok};
        if (r != Ok) {
            Worker_Failure_Say(w, NuvariCall_FifoRead, r, run.channel);
        }
        Channel_Record_Add(w, NuvariRecord_ChannelStopped, run, Clock_Mono_Ns());
    }
    if (w.ownOpen) {
        Nuvari_Device_Close(w.id);
        w.ownOpen = false;
    }
    Record_Batch_Flush(w.out);
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.command.kind != WorkerCommand::Kind::None && !w.command.done) {
        w.command.result = AcquireEnded;
        w.command.done = true;
        w.answered.notify_all();
    }
}

void Worker_Run(UnitWorker &w) {
    for (;;) {
        WorkerCommand command;
        {
            std::lock_guard<std::mutex> hold(w.lock);
            if (w.stop) {
                break;
            }
            if (w.command.kind != WorkerCommand::Kind::None && !w.command.done) {
                command = w.command;
            }
        }
        if (command.kind != WorkerCommand::Kind::None) {
            Command_Carry_Out(w, command);
            Record_Batch_Flush(w.out);
            std::lock_guard<std::mutex> hold(w.lock);
            w.command.result = command.result;
            w.command.done = true;
            w.answered.notify_all();
            continue;
        }
        int64_t next = 0;
        switch (w.health) {
        case Health::Good: next = Round_Run(w); break;
        case Health::Recovering: next = Retry_Run(w); break;
        case Health::Lost: next = Clock_Mono_Ns() + 1000 * NsPerMs; break;
        }
        Record_Batch_Flush(w.out);
        const int64_t wait = next - Clock_Mono_Ns();
        if (wait <= 0) {
            continue;
        }
        std::unique_lock<std::mutex> hold(w.lock);
        w.wake.wait_for(hold, std::chrono::nanoseconds(wait), [&w] {
            return w.stop || (w.command.kind != WorkerCommand::Kind::None && !w.command.done);
        });
    }
    Worker_Finish(w);
}

ResultCode Worker_Command_Run(UnitWorker &w, const WorkerCommand &command) {
    std::unique_lock<std::mutex> hold(w.lock);
    if (w.stop) {
        return AcquireEnded;
    }
    w.command = command;
    w.command.done = false;
    w.wake.notify_all();
    w.answered.wait(hold, [&w] { return w.command.done; });
    const ResultCode r = w.command.result;
    w.command = WorkerCommand{};
    return r;
}

void Worker_Stop(UnitWorker &w) {
    {
        std::lock_guard<std::mutex> hold(w.lock);
        w.stop = true;
    }
    w.wake.notify_all();
    if (w.thread.joinable()) {
        w.thread.join();
    }
}
