/* The WinUSB calls the library makes, declared as 64-bit Windows declares
 * them, and implemented by each of our platforms off Windows. */
#ifndef NUVARI_WIN32_WINUSB_SUBSET_H
#define NUVARI_WIN32_WINUSB_SUBSET_H

#include "win32_types.h"

#ifdef _WIN32
#include <winusb.h> /* Windows declares them itself */
#else

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID WINUSB_INTERFACE_HANDLE, *PWINUSB_INTERFACE_HANDLE;

#define PIPE_TRANSFER_TIMEOUT 0x03u

/* A WinUSB handle on a live file handle of a present unit; it holds the
 * unit's interface. One per file handle (a second fails with
 * ERROR_INVALID_PARAMETER); a unit another holder has fails with
 * ERROR_ACCESS_DENIED. */
WIN32_SUBSET_API BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle,
                                          PWINUSB_INTERFACE_HANDLE interfaceHandle);
/* Releases a WinUSB handle and the interface it holds (simulated units record
 * a second release as a violation). */
WIN32_SUBSET_API BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
/* Only PIPE_TRANSFER_TIMEOUT (a ULONG of milliseconds, 0 = wait forever) on
 * pipe 0x02 or 0x83 is served; anything else fails with ERROR_INVALID_PARAMETER. */
WIN32_SUBSET_API BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle,
                                             UCHAR pipeId, ULONG policyType,
                                             ULONG valueLength, PVOID value);
/* Hands a request to the unit on pipe 0x02; synchronous (overlapped must be
 * null). *lengthTransferred receives the bytes that reached the unit, also on
 * failure. A unit gone fails with ERROR_DEVICE_NOT_CONNECTED, a time-out with
 * ERROR_SEM_TIMEOUT. */
WIN32_SUBSET_API BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                         PUCHAR buffer, ULONG bufferLength,
                                         PULONG lengthTransferred, LPOVERLAPPED overlapped);
/* Takes the unit's reply from pipe 0x83, at most bufferLength bytes; a reply
 * shorter than asked succeeds with fewer bytes. With no reply to give, it
 * waits for the pipe's time-out and fails with ERROR_SEM_TIMEOUT.
 * *lengthTransferred receives the bytes delivered. */
WIN32_SUBSET_API BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                        PUCHAR buffer, ULONG bufferLength,
                                        PULONG lengthTransferred, LPOVERLAPPED overlapped);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif
