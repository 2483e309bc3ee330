/* Records channel 0 of unit 0 for 0.3 s with the acquisition library and
 * prints how many entries came and how it ended. */
#include <stdio.h>

#include <nuvari_acquire.h>

int main(void) {
    NuvariAcquisition *acq = NULL;
    NuvariConsumer *consumer = NULL;
    NuvariRecord block[256];
    unsigned long entries = 0;
    int ended = 0;
    uint32_t n = 0;
    uint32_t i;
    if (Nuvari_Acquisition_Create(&acq) != Ok) {
        return 1;
    }
    Nuvari_Acquisition_Duration_Set(acq, 300);
    Nuvari_Acquisition_Channel_Add(acq, 0, 0, 1, 10);
    Nuvari_Consumer_Create(acq, 4096, &consumer);
    if (Nuvari_Acquisition_Start(acq) != Ok) {
        Nuvari_Acquisition_Destroy(acq);
        return 1;
    }
    /* Each pull stores at most 256 records and sets n, so the inner loop looks at the n records of
       this pull and not at leftovers of an earlier one. Any result but Ok ends the loop. */
    while (Nuvari_Consumer_Pull(consumer, block, 256, &n, 100) == Ok) {
        for (i = 0; i < n; ++i) {
            entries += block[i].kind == NuvariRecord_Entry;
            if (block[i].kind == NuvariRecord_End) {
                printf("acquired %lu entries, ended: %s\n", entries, Nuvari_End_Name(block[i].status));
                ended = 1;
            }
        }
    }
    /* Destroy stands first in the chain, so it runs whatever the other conditions say. Exit status
       0 also needs an end record and at least one entry. */
    return Nuvari_Acquisition_Destroy(acq) == 0 && ended && entries > 0 ? 0 : 1;
}
