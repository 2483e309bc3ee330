/* A program as MSVC builds it, against NUVARI.lib: compiled for the MSVC
 * target and linked by lld-link without any C runtime or SDK (this machine
 * has neither), so it calls only the nine functions and ExitProcess. Its
 * exit code is 0, or the number of the first step that went wrong. */
#include <nuvari.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static unsigned int Steps_Run(void) {
    uint8_t status = 9;
    int32_t first = -1, second = -1;
    int16_t count = -1, asked = 2;
    int32_t firsts[2], seconds[2];
    if (Nuvari_Device_Open(7) != IdOutOfRange) return 1;
    if (Nuvari_Device_Open(0) != Ok) return 2;
    if (Nuvari_Cycle_Set(0, 1, 100) != Ok) return 3;
    if (Nuvari_Status_Read(0, 1, &status) != Ok || status != 0) return 4;
    if (Nuvari_Counter_Read(0, 1, &first, &second) != Ok || first < 0 || second < 0) return 5;
    if (Nuvari_Counter_Start(0, 1, 1) != Ok) return 6;
    if (Nuvari_Fifo_Cnt(0, 1, &count) != Ok || count < 0) return 7;
    if (Nuvari_Fifo_Read(0, 1, &asked, firsts, seconds) != Ok) return 8;
    if (Nuvari_Counter_Stop(0, 1) != Ok) return 9;
    Nuvari_Device_Close(0);
    if (Nuvari_Counter_Stop(0, 1) != NotOpen) return 10;
    return 0;
}

void __stdcall Program_Start(void) { ExitProcess(Steps_Run()); }
