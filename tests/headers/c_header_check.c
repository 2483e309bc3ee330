/* Compiled as C99 with -pedantic: the public headers must stand on their own in C. */
#include "nuvari.h"
#include "nuvari_acquire.h"
#include "nuvari_status.h"

/* Declared ahead of its definition so that a compiler told to warn about external functions
   without a prototype stays quiet. */
ResultCode c_header_check(void);

ResultCode c_header_check(void) {
    int16_t count = 1;
    int32_t first[1], second[1];
    uint8_t status;
    ResultCode result = Nuvari_Device_Open(0);
    if (result == Ok) {
        (void)Nuvari_Cycle_Set(0, 0, 1);
        (void)Nuvari_Counter_Start(0, 0, 0);
        (void)Nuvari_Status_Read(0, 0, &status);
        (void)Nuvari_Counter_Read(0, 0, first, second);
        (void)Nuvari_Fifo_Cnt(0, 0, &count);
        (void)Nuvari_Fifo_Read(0, 0, &count, first, second);
        (void)Nuvari_Counter_Stop(0, 0);
        Nuvari_Device_Close(0);
    }
    {
        char text[128];
        const NuvariStatusText *entry = Nuvari_StatusText_Get(result);
        /* The lookup can give NULL, so entry is tested before its meaning is used. Indexing the
           call's result also checks that Fill returns something that can be read as text. */
        if (entry != NULL && Nuvari_StatusText_Fill(text, sizeof text, entry->meaning, 0)[0] == 'x') {
            return NotOpen;
        }
    }
    /* TransferFailed is passed on; any other result, a refused open included, becomes Ok. */
    return result == TransferFailed ? TransferFailed : Ok;
}
