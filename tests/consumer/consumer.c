/* Opens every unit that answers and prints its ID with channel 0's values. */
#include <stdio.h>

#include <nuvari.h>

int main(void) {
    int opened = 0;
    int16_t id;
    for (id = 0; id < 4; ++id) {
        int32_t first = 0, second = 0;
        if (Nuvari_Device_Open(id) != Ok) {
            continue;
        }
        ++opened;
        if (Nuvari_Counter_Read(id, 0, &first, &second) == Ok) {
            printf("unit %d: %ld %ld\n", id, (long)first, (long)second);
        }
        Nuvari_Device_Close(id);
    }
    printf("%d units\n", opened);
    return opened > 0 ? 0 : 1;
}
