/* A forwarder DLL has no code of its own: the loader resolves each export
 * to nuvari_simulated.dll. It links without the C runtime, so it needs its
 * own entry point. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
