// The loader's entry point. Loading needs no work (the device table starts
// zeroed, so every slot is closed) and unloading closes nothing: applications
// close their units before they unload the library.
#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
