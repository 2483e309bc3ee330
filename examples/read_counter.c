/* Opens the first unit that answers, runs channel 0 for a moment and prints
 * what it reads: status, the two current values and the FIFO. */
#include <stdio.h>

#include "nuvari.h"

/* Returns 1 or 0 so that calls can be chained with &&. */
static int check(const char *what, ResultCode result) {
    if (result != Ok) {
        fprintf(stderr, "%s failed with status %d\n", what, (int)result);
        return 0;
    }
    return 1;
}

int main(void) {
    int16_t id;
    /* Goes in as the room in the two arrays below and comes back as the number of entries to
       print, so all three sizes must agree. */
    int16_t count = 8;
    int32_t first, second;
    int32_t firstValues[8], secondValues[8];
    uint8_t status;
    int i;

    /* The bound is tested first, so ID 4 is never opened; ending on 4 means that no open
       succeeded. */
    for (id = 0; id < 4 && Nuvari_Device_Open(id) != Ok; ++id) {
    }
    if (id == 4) {
        fprintf(stderr, "no unit answers with an ID from 0 to 3\n");
        return 1;
    }
    printf("opened unit %d\n", id);
    /* The first failure skips the remaining calls and the printing, so no unset value is printed. */
    if (check("cycle set", Nuvari_Cycle_Set(id, 0, 100)) &&
        check("counter start", Nuvari_Counter_Start(id, 0, 1)) &&
        check("status read", Nuvari_Status_Read(id, 0, &status)) &&
        check("counter read", Nuvari_Counter_Read(id, 0, &first, &second)) &&
        check("fifo read", Nuvari_Fifo_Read(id, 0, &count, firstValues, secondValues)) &&
        check("counter stop", Nuvari_Counter_Stop(id, 0))) {
        printf("channel 0: running %d, values %ld %ld, %d FIFO entries\n", status, (long)first,
               (long)second, count);
        for (i = 0; i < count; ++i) {
            printf("  entry %d: %ld %ld\n", i, (long)firstValues[i], (long)secondValues[i]);
        }
    }
    /* Reached after a failed check too, so the opened unit is closed either way. */
    Nuvari_Device_Close(id);
    return 0;
}
