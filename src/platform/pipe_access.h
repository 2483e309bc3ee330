// The file functions and WinUSB, as the library uses them to reach a unit:
// open its interface path, initialise WinUSB on it, move bytes through the
// two pipes, and release both handles (WinUSB first).
#ifndef NUVARI_PLATFORM_PIPE_ACCESS_H
#define NUVARI_PLATFORM_PIPE_ACCESS_H

#include <cstddef>
#include <cstdint>

#include "nuvari.h"
#include "platform/platform.h"

// WinUSB waits forever by default; a unit that stops answering would hang its
// caller. Every transfer is bounded by this instead.
constexpr ULONG PipeTimeoutMs = NUVARI_TRANSFER_TIMEOUT_MS;

// The interface path opened for reading and writing; INVALID_HANDLE_VALUE on failure.
HANDLE File_Path_Open(const WCHAR *path);
void File_Handle_Close(HANDLE file);

// Initialises WinUSB on an open file and bounds both pipes' transfers by
// PipeTimeoutMs (a policy that cannot be set is left as it is). False on failure.
bool Usb_Handle_Init(HANDLE file, WINUSB_INTERFACE_HANDLE *usb);
void Usb_Handle_Free(WINUSB_INTERFACE_HANDLE usb);

// Synchronous transfers; the lengths WinUSB reports are not looked at.
bool Pipe_Write(WINUSB_INTERFACE_HANDLE usb, uint8_t pipe, uint8_t *bytes, size_t length);
bool Pipe_Read(WINUSB_INTERFACE_HANDLE usb, uint8_t pipe, uint8_t *bytes, size_t length);

#endif
