/* Records two channels for a few seconds (the first argument, 2 by
 * default) with the acquisition library: unit 0 channel 0 sampling every
 * 10 cycles (mode 1) and unit 1 channel 1 counting freely (mode 0, read
 * every 10 ms). Prints every event and a line a second of entries, then the
 * totals. A time base of 1 ms a cycle step gives sample times; pass the
 * real units' own as the second argument. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

#include "nuvari_acquire.h"

#define BLOCK 512

static int64_t began; /* the first record's time: times print from it */

static void Event_Print(const NuvariRecord *r) {
    printf("%8.3f s  %-20s", (double)(r->monoNs - began) / 1e9, Nuvari_Record_Kind_Name(r->kind));
    if (r->unit >= 0) {
        printf(" unit %d", r->unit);
    }
    if (r->channel != 255) {
        printf(" channel %d", r->channel);
    }
    switch (r->kind) {
    case NuvariRecord_UnitFailed:
        printf(": %s failed, %s", Nuvari_Call_Name(r->call), Nuvari_Status_Name(r->status));
        break;
    case NuvariRecord_SamplesMissing:
    case NuvariRecord_Dropped:
    case NuvariRecord_FifoFull:
        printf(": %" PRId64, r->count);
        break;
    case NuvariRecord_End:
        printf(": %s, %" PRId64 " channels left running", Nuvari_End_Name(r->status), r->count);
        break;
    default:
        break;
    }
    printf("\n");
}

static int Check(ResultCode r, const char *what) {
    if (r != Ok) {
        fprintf(stderr, "acquire_two_channels: %s: %s\n", what, Nuvari_Status_Name(r));
        return 0;
    }
    return 1;
}

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    const double timeBase = argc > 2 ? atof(argv[2]) : 0.001;
    NuvariAcquisition *acq = NULL;
    NuvariConsumer *consumer = NULL;
    static NuvariRecord block[BLOCK];
    uint64_t entries[2] = {0, 0};
    int64_t shown = 0; /* when an entry was last printed */
    uint32_t n = 0;
    ResultCode r;
    uint64_t delivered = 0;
    uint64_t dropped = 0;
    int32_t left;

    if (!Check(Nuvari_Acquisition_Create(&acq), "create")) {
        return 1;
    }
    if (!Check(Nuvari_Acquisition_TimeBase_Set(acq, timeBase), "time base") ||
        !Check(Nuvari_Acquisition_Duration_Set(acq, (uint32_t)(seconds * 1000)), "duration") ||
        !Check(Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 10), "unit 0 channel 0") ||
        !Check(Nuvari_Acquisition_Channel_Add(acq, 1, 1, 0, 0), "unit 1 channel 1") ||
        !Check(Nuvari_Consumer_Create(acq, 65536, &consumer), "consumer")) {
        Nuvari_Acquisition_Destroy(acq);
        return 1;
    }
    r = Nuvari_Acquisition_Start(acq);
    /* Even a failed start leaves its events (and the End) to read. */
    while ((r = Nuvari_Consumer_Pull(consumer, block, BLOCK, &n, 200)) == Ok) {
        uint32_t i;
        for (i = 0; i < n; ++i) {
            const NuvariRecord *e = &block[i];
            if (began == 0) {
                began = shown = e->monoNs;
            }
            if (e->kind != NuvariRecord_Entry) {
                Event_Print(e);
                continue;
            }
            ++entries[e->unit == 0 ? 0 : 1];
            if (e->monoNs - shown >= 1000000000) {
                shown = e->monoNs;
                printf("%8.3f s  unit %d channel %d: %" PRId32 " %" PRId32 " (index %" PRId64 ")\n",
                       (double)(e->monoNs - began) / 1e9, e->unit, e->channel, e->first, e->second,
                       e->index);
            }
        }
    }
    Nuvari_Consumer_Totals_Get(consumer, &delivered, &dropped);
    left = Nuvari_Acquisition_Destroy(acq);
    printf("recorded %" PRIu64 " + %" PRIu64 " entries (%" PRIu64 " dropped), %d channels "
           "left running\n",
           entries[0], entries[1], dropped, (int)left);
    return left == 0 && delivered > 0 ? 0 : 1;
}
