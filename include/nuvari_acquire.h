/* NUVARI acquisition: record channels of up to four counter units into
 * bounded buffers, with every loss and every failure said in the stream.
 *
 *     NuvariAcquisition *acq;
 *     NuvariConsumer *consumer;
 *     Nuvari_Acquisition_Create(&acq);
 *     Nuvari_Acquisition_TimeBase_Set(acq, 0.001);       (seconds a cycle step)
 *     Nuvari_Acquisition_Channel_Add(acq, 0, 1, 1, 10);  (unit 0, channel 1, mode 1, cycle 10)
 *     Nuvari_Consumer_Create(acq, 65536, &consumer);
 *     Nuvari_Acquisition_Start(acq);
 *     while (Nuvari_Consumer_Pull(consumer, records, 512, &n, 100) == Ok) { ... }
 *     Nuvari_Acquisition_Destroy(acq);                   (stops what it started)
 *
 * An acquisition is a set of channels, each with its mode and cycle. Start
 * opens the units it needs (a unit this process already holds open, for which
 * Nuvari_Device_Open says AlreadyOpen, is used as it is and left open at the
 * end), sets the cycles, starts the channels and drains them on threads of
 * its own, one a unit, so a slow or failing unit never holds up the others.
 * Channels in mode 1 and 2 are drained from their FIFOs; channels in mode 0
 * are read with Nuvari_Counter_Read at the poll interval. The acquisition
 * ends when it is stopped, when its duration has passed, when no channel is
 * left running because they stopped by themselves or their units were given
 * up (removing every channel does not end it), or when it is destroyed; it
 * stops every channel it started, drains what they still hold, and closes
 * the units it opened. A channel it could not stop is reported
 * (NuvariRecord_ChannelLeftRunning, and in the results of Stop and Destroy),
 * never left running without a word.
 *
 * What the acquisition produces is one stream of records, entries and events
 * in the order they happened on each unit. Each consumer gets every record
 * made after it was created, into a bounded buffer of its own: a consumer
 * that falls behind never holds up the units; what did not fit is dropped
 * and said by a NuvariRecord_Dropped event at the place it was lost. So for
 * each consumer, entries delivered plus entries dropped are the entries the
 * units sent, exactly.
 *
 * Recovery: when a call on a unit fails, the event says which call and which
 * status, and the unit is asked again. A unit that does not answer and no
 * longer opens (DeviceNotFound) is unplugged; its ID is tried again at the
 * retry interval, for as long as the acquisition runs or up to the retry
 * limit. Found again, it is reopened, its channels' cycles set and started
 * again, and the gap is reported. A unit that the application itself holds
 * open is never closed or reopened by the acquisition: its failure is
 * reported, and it is only asked again at the retry interval.
 *
 * Calls: every function may be called from any thread. Nothing here throws;
 * every function but Nuvari_Acquisition_Destroy and Nuvari_Consumer_Destroy
 * returns a ResultCode: Ok, a status of nuvari.h (the result of the call on a
 * unit that failed, ParamOutOfRange for an argument out of range or a null
 * pointer) or one of the Acquire codes below. A call that fails changes
 * nothing. After Start, delivering records allocates no memory: every
 * buffer is made by Create, Channel_Add and Consumer_Create.
 *
 * The acquisition calls only the nine functions of nuvari.h. While it runs,
 * the application must not stop, start or drain the channels it records, nor
 * close their units. */
#ifndef NUVARI_ACQUIRE_H
#define NUVARI_ACQUIRE_H

#include <stdint.h>

#include "nuvari.h"

/* The build of the acquisition library marks its functions for export. */
#ifndef NUVARI_ACQUIRE_API
#define NUVARI_ACQUIRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes of its own, beside those of nuvari.h ------------------ */

enum {
    AcquireRunning = 20,        /* a setting that cannot change once started, or a second Start */
    AcquireEnded = 21,          /* the acquisition has ended: it cannot start or take channels
                                   again; Pull: the End record was delivered, nothing follows */
    AcquireChannelTaken = 22,   /* Channel_Add: this unit's channel is in the acquisition already */
    AcquireChannelUnknown = 23, /* Channel_Remove: this unit's channel is not in the acquisition */
    AcquireNoMemory = 24        /* a buffer could not be made */
};

/* Defaults and bounds of the settings. */
#define NUVARI_ACQUIRE_POLL_MS_DEFAULT 10    /* mode 0: the values are read this often */
#define NUVARI_ACQUIRE_RETRY_MS_DEFAULT 500  /* an unplugged unit is looked for this often */
#define NUVARI_ACQUIRE_MS_MAX 3600000        /* poll and retry intervals are 1 to this */
#define NUVARI_ACQUIRE_CONSUMER_MIN 16       /* a consumer's buffer holds at least this many */
#define NUVARI_ACQUIRE_CONSUMER_MAX 16777216 /* and at most this many records */

/* A time that is not known: the sample time without a time base. */
#define NUVARI_TIME_UNKNOWN INT64_MIN

/* ---- Records ------------------------------------------------------------- */

/* What a record is. Entries carry data; all others are events. */
typedef enum NuvariRecordKind {
    /* Two values from the unit. index: the sample index (see below), or -1 in
     * mode 0, which numbers nothing. sampleNs: its sample time. */
    NuvariRecord_Entry = 0,
    /* A FIFO read found at least NUVARI_FIFO_READ_MAX entries waiting: the
     * unit may have lost entries (in mode 1 the sample numbers tell).
     * count: the entries that read delivered. */
    NuvariRecord_FifoFull = 1,
    /* Sample numbers never arrived, before the entry that follows. count: how
     * many; index: the first of them. A first sample numbered 5 after a start
     * means 4 were lost. */
    NuvariRecord_SamplesMissing = 2,
    /* A call on the unit failed. call: which (NuvariCall); status: its
     * ResultCode; channel: the channel the call named (255 for an open).
     * A FIFO read whose count query failed delivers no entry and says so
     * here. The unit is asked again; what happens next follows. */
    NuvariRecord_UnitFailed = 3,
    /* The unit no longer answers and no longer opens: it was unplugged.
     * Its ID is looked for at the retry interval. */
    NuvariRecord_UnitUnplugged = 4,
    /* The unit answers again: reopened where the acquisition had opened it,
     * its channels' cycles set and started again (each a ChannelStarted).
     * count: nanoseconds from the first failure to the restart. The sample
     * index goes on from where it was; samples of the gap are not invented. */
    NuvariRecord_UnitBack = 5,
    /* The unit was given up: the retry limit passed. Its channels are ended. */
    NuvariRecord_UnitLost = 6,
    /* A channel was started (at Start, when added, when its unit came back).
     * count: the cycle set (0 in mode 0); monoNs: when the start returned,
     * which sample times count from. */
    NuvariRecord_ChannelStarted = 7,
    /* A channel stopped by itself (mode 2 after its one cycle, or any mode
     * whose status bit fell): drained, it delivers nothing more. */
    NuvariRecord_ChannelEnded = 8,
    /* The acquisition stopped a channel it had started (removed, or at the
     * end) and drained it. */
    NuvariRecord_ChannelStopped = 9,
    /* The acquisition could not stop a channel it had started. status: the
     * stop's ResultCode (or that of the failure that made the unit
     * unreachable). The channel may still be running on the unit. */
    NuvariRecord_ChannelLeftRunning = 10,
    /* This consumer's buffer was full: count entries and index events were
     * dropped here. Only this consumer lost them. */
    NuvariRecord_Dropped = 11,
    /* The acquisition ended; nothing follows. status: why (NuvariEnd);
     * count: the channels left running (each said before). */
    NuvariRecord_End = 12
} NuvariRecordKind;

/* The calls a UnitFailed record names. */
typedef enum NuvariCall {
    NuvariCall_DeviceOpen = 0,
    NuvariCall_CycleSet = 1,
    NuvariCall_CounterStart = 2,
    NuvariCall_CounterStop = 3,
    NuvariCall_StatusRead = 4,
    NuvariCall_CounterRead = 5,
    NuvariCall_FifoRead = 6
} NuvariCall;

/* Why an acquisition ended (the status of its End record). */
typedef enum NuvariEnd {
    NuvariEnd_Asked = 0,         /* Nuvari_Acquisition_Stop */
    NuvariEnd_Duration = 1,      /* its duration passed */
    NuvariEnd_ChannelsEnded = 2, /* no channel is left running, and one stopped by itself */
    NuvariEnd_UnitsLost = 3,     /* no channel is left running, and a unit was given up */
    NuvariEnd_StartFailed = 4,   /* Start failed (its UnitFailed record says why) */
    NuvariEnd_Destroyed = 5      /* destroyed without being stopped first */
} NuvariEnd;

/* One record. Fields a kind does not use are 0 (index -1, sampleNs
 * NUVARI_TIME_UNKNOWN).
 *
 * Times are nanoseconds. monoNs is on the acquisition's monotonic clock (see
 * Nuvari_Acquire_Clock_Get); utcNs is since 1970-01-01 UTC, taken once at
 * Start and carried forward on the monotonic clock, so it never steps back
 * within an acquisition. An event's times are when it was noticed.
 *
 * An entry's host time is its own, not its read's: the entries one FIFO read
 * delivers arrived in the FIFO before this read returned and, nearly all,
 * after the read that delivered the channel's previous entry, so they are
 * spread evenly from that read's return (the channel's start, for the first)
 * to this one's, the last at this read's return. Times within a channel thus
 * never go back and no two entries share one. A mode 0 entry is timed at the
 * middle of its Nuvari_Counter_Read.
 *
 * The sample index: the unit numbers its samples 1, 2, 3 ... from each start,
 * modulo 65536 (mode 1; mode 2's one sample is 1). The index unwraps that
 * number into 64 bits and goes on across restarts: a channel's indices only
 * grow, and a gap in them is samples missing (said by an event). With the
 * time base, sampleNs = the monoNs of the run's ChannelStarted + (index - the
 * index before that run) * cycle * time base. */
typedef struct NuvariRecord {
    int64_t index;    /* entry: sample index, -1 where the mode has none */
    int64_t count;    /* events: see each kind */
    int64_t monoNs;   /* host monotonic time */
    int64_t utcNs;    /* host UTC */
    int64_t sampleNs; /* entry: sample time on the monotonic clock, or NUVARI_TIME_UNKNOWN */
    int32_t first;    /* entry: the first value, 0 to 65535 */
    int32_t second;   /* entry: the second value, 0 to 65535 */
    int16_t unit;     /* device ID; -1 for the End and Dropped records */
    int16_t status;   /* UnitFailed, ChannelLeftRunning: ResultCode; End: NuvariEnd */
    uint8_t channel;  /* 0 to 2; 255 where no channel is meant */
    uint8_t kind;     /* NuvariRecordKind */
    uint8_t mode;     /* the channel's mode, 0 to 2 */
    uint8_t call;     /* UnitFailed: NuvariCall */
} NuvariRecord;

/* ---- The acquisition ----------------------------------------------------- */

typedef struct NuvariAcquisition NuvariAcquisition;
typedef struct NuvariConsumer NuvariConsumer;

/* Makes an empty acquisition, not started, into *acquisition; the caller owns
 * it and frees it with Nuvari_Acquisition_Destroy.
 * Returns Ok, ParamOutOfRange (null pointer) or AcquireNoMemory. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Create(NuvariAcquisition **acquisition);

/* Ends the acquisition if it runs (reason NuvariEnd_Destroyed: every channel
 * it started is stopped and drained, the units it opened closed), then frees
 * it and every consumer of it. No other call may use the acquisition or its
 * consumers while this runs, nor after. A null acquisition does nothing.
 * Returns the number of channels it could not stop (0 when all stopped). */
NUVARI_ACQUIRE_API int32_t NUVARI_CALL Nuvari_Acquisition_Destroy(NuvariAcquisition *acquisition);

/* Seconds of one cycle step of the units (the simulated units': 0.001). The
 * sampling period of a channel is its cycle times this. 0 (the default):
 * unknown, and entries carry no sample time. Before Start only.
 * Returns Ok, ParamOutOfRange (negative, not finite, or above 1) or AcquireRunning. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_TimeBase_Set(NuvariAcquisition *acquisition,
                                                                         double secondsPerCycle);

/* How often channels in mode 0 are read, 1 to NUVARI_ACQUIRE_MS_MAX ms
 * (default NUVARI_ACQUIRE_POLL_MS_DEFAULT). Before Start only.
 * Returns Ok, ParamOutOfRange or AcquireRunning. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Poll_Set(NuvariAcquisition *acquisition,
                                                                     uint32_t intervalMs);

/* How often an unplugged or failed unit is tried again, 1 to
 * NUVARI_ACQUIRE_MS_MAX ms (default NUVARI_ACQUIRE_RETRY_MS_DEFAULT), and for
 * how long in all before it is given up: 0 (the default) for as long as the
 * acquisition runs. Before Start only.
 * Returns Ok, ParamOutOfRange or AcquireRunning. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Retry_Set(NuvariAcquisition *acquisition,
                                                                      uint32_t intervalMs,
                                                                      uint32_t limitMs);

/* How long the acquisition runs from Start, in ms; 0 (the default) until it
 * is stopped. Before Start only.
 * Returns Ok, ParamOutOfRange (null acquisition) or AcquireRunning. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Duration_Set(NuvariAcquisition *acquisition,
                                                                         uint32_t durationMs);

/* Adds a channel: deviceId 0 to 3, channel 0 to 2, mode 0 to 2, cycle 1 to
 * 65536 (mode 0 sets no cycle and ignores it). Before Start it is only
 * noted. While the acquisition runs, its unit is opened if need be and the
 * channel is set and started before this returns (a ChannelStarted record);
 * a failure changes nothing in the acquisition and is returned.
 * Returns Ok, IdOutOfRange, ParamOutOfRange, AcquireChannelTaken,
 * AcquireEnded, AcquireNoMemory, or the failed call's status (DeviceNotFound,
 * TransferFailed, ...). */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Channel_Add(NuvariAcquisition *acquisition,
                                                                        int16_t deviceId,
                                                                        uint8_t channel, uint8_t mode,
                                                                        int32_t cycle);

/* Takes a channel out. While the acquisition runs the channel is stopped and
 * drained before this returns (ChannelStopped, or ChannelLeftRunning with the
 * stop's status, which is also returned). Its unit stays open until the end.
 * Returns Ok, IdOutOfRange, ParamOutOfRange, AcquireChannelUnknown,
 * AcquireEnded or the failed stop's status. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Channel_Remove(NuvariAcquisition *acquisition,
                                                                           int16_t deviceId,
                                                                           uint8_t channel);

/* Opens the units, sets the cycles and starts the channels in the order they
 * were added, then drains them on its own threads. An acquisition without
 * channels starts too and waits for Channel_Add. On a failure, the channels
 * already started are stopped and the units it opened closed again, the
 * failure is a UnitFailed record followed by End (NuvariEnd_StartFailed),
 * and its status is returned; the acquisition has then ended.
 * Returns Ok, AcquireRunning, AcquireEnded, AcquireNoMemory, or the failed
 * call's status. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Start(NuvariAcquisition *acquisition);

/* Ends the acquisition (reason NuvariEnd_Asked, unless it had ended already)
 * and returns when every channel it started is stopped and drained and the
 * units it opened are closed; the consumers then hold the last records, End
 * last. *leftRunning (may be null) gets the number of channels it could not
 * stop. Stopping one not started ends it with nothing done; stopping one
 * that has ended gives its figures again.
 * Returns Ok, or ParamOutOfRange for a null acquisition. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquisition_Stop(NuvariAcquisition *acquisition,
                                                                 int32_t *leftRunning);

/* ---- Consumers ----------------------------------------------------------- */

/* Makes a consumer of the acquisition with room for `capacity` records
 * (NUVARI_ACQUIRE_CONSUMER_MIN to NUVARI_ACQUIRE_CONSUMER_MAX) into
 * *consumer. It receives every record made from now on (before Start: all of
 * them; after the end: the End record). The acquisition owns it: it is freed
 * by Nuvari_Consumer_Destroy or with the acquisition. A few records beyond
 * `capacity` are kept for events, so that an event is dropped only when its
 * consumer has not read for long.
 * Returns Ok, ParamOutOfRange or AcquireNoMemory. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Consumer_Create(NuvariAcquisition *acquisition,
                                                                uint32_t capacity,
                                                                NuvariConsumer **consumer);

/* Detaches the consumer and frees it; what it still held is gone. No other
 * call may use it meanwhile or after. A null consumer does nothing. */
NUVARI_ACQUIRE_API void NUVARI_CALL Nuvari_Consumer_Destroy(NuvariConsumer *consumer);

/* Moves up to `capacity` records, oldest first, into the caller's `records`
 * and their number into *count. Waits up to timeoutMs for the first record
 * when none is there (0: does not wait); returns with what there is as soon
 * as there is one. One thread at a time may pull from a consumer.
 * Returns Ok (*count 0 when the wait ran out), AcquireEnded once the End
 * record has been delivered and nothing is left (*count 0), or
 * ParamOutOfRange (null pointer, capacity 0). */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Consumer_Pull(NuvariConsumer *consumer,
                                                              NuvariRecord *records, uint32_t capacity,
                                                              uint32_t *count, uint32_t timeoutMs);

/* This consumer's totals so far: entries delivered by Pull and entries
 * dropped (either pointer may be null).
 * Returns Ok or ParamOutOfRange (null consumer). */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Consumer_Totals_Get(NuvariConsumer *consumer,
                                                                    uint64_t *delivered,
                                                                    uint64_t *dropped);

/* ---- Helpers ------------------------------------------------------------- */

/* The acquisition's clocks now: monotonic (the clock of monoNs and sampleNs)
 * and UTC, in ns (either pointer may be null). Returns Ok. */
NUVARI_ACQUIRE_API ResultCode NUVARI_CALL Nuvari_Acquire_Clock_Get(int64_t *monoNs, int64_t *utcNs);

/* The name of a record kind ("entry", "fifo full", ...): static text the
 * library owns; "?" for a value that is no kind. */
NUVARI_ACQUIRE_API const char *NUVARI_CALL Nuvari_Record_Kind_Name(uint8_t kind);

/* The name of a NuvariCall ("FIFO read", ...): static text the library owns;
 * "?" for a value that is no call. */
NUVARI_ACQUIRE_API const char *NUVARI_CALL Nuvari_Call_Name(uint8_t call);

/* The name of a NuvariEnd ("asked", ...): static text the library owns; "?"
 * for a value that is no reason. */
NUVARI_ACQUIRE_API const char *NUVARI_CALL Nuvari_End_Name(int16_t reason);

/* The name of a status code of nuvari.h or of this header ("NotOpen",
 * "AcquireEnded"): static text the library owns; "?" for a value that is no
 * status code. */
NUVARI_ACQUIRE_API const char *NUVARI_CALL Nuvari_Status_Name(int16_t status);

#ifdef __cplusplus
}
#endif

#endif /* NUVARI_ACQUIRE_H */
