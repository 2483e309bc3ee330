/* Prints the status table and the limits of the public headers, one per line,
 * tab-separated, for the bindings' tests to compare their own copies with:
 *   status CODE NAME MEANING REMEDY
 *   limit NAME VALUE
 *   version VERSION */
#include <stdio.h>

#include "nuvari_status.h"
#include "nuvari_version.h"

int main(void) {
    int code;
    for (code = 0; code < 32; ++code) {
        const NuvariStatusText *text = Nuvari_StatusText_Get((ResultCode)code);
        if (text != NULL) {
            printf("status\t%d\t%s\t%s\t%s\n", code, text->name, text->meaning, text->remedy);
        }
    }
    printf("limit\tDEVICE_ID_MAX\t%d\n", NUVARI_DEVICE_ID_MAX);
    printf("limit\tCHANNEL_MAX\t%d\n", NUVARI_CHANNEL_MAX);
    printf("limit\tMODE_MAX\t%d\n", NUVARI_MODE_MAX);
    printf("limit\tCYCLE_MIN\t%d\n", NUVARI_CYCLE_MIN);
    printf("limit\tCYCLE_MAX\t%d\n", NUVARI_CYCLE_MAX);
    printf("limit\tFIFO_READ_MAX\t%d\n", NUVARI_FIFO_READ_MAX);
    printf("limit\tTRANSFER_TIMEOUT_MS\t%d\n", NUVARI_TRANSFER_TIMEOUT_MS);
    printf("version\t%s\n", NUVARI_VERSION);
    return 0;
}
