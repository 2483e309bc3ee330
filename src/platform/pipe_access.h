// The file functions and WinUSB, as the library uses them to reach a unit:
// open its interface path, initialise WinUSB on it with both pipes bounded,
// move bytes through the two pipes, and release both handles (WinUSB first).
#ifndef NUVARI_PLATFORM_PIPE_ACCESS_H
#define NUVARI_PLATFORM_PIPE_ACCESS_H

#include <cstddef>
#include <cstdint>

#include "nuvari.h"
#include "nuvari_unit.h"
#include "platform/platform.h"

constexpr UCHAR OutPipe = NUVARI_UNIT_OUT_PIPE;
constexpr UCHAR InPipe = NUVARI_UNIT_IN_PIPE;

// WinUSB waits forever by default; a unit that stops answering would hang its
// caller. Every transfer is bounded by this instead.
constexpr ULONG PipeTimeoutMs = NUVARI_TRANSFER_TIMEOUT_MS;
// How long bringing a pipe back in step after a failure waits for a reply
// still on its way: long enough for a unit that was just too slow, short
// enough that a call after a failure stays cheap.
constexpr ULONG ResyncWaitMs = NUVARI_RESYNC_WAIT_MS;
static_assert(ResyncWaitMs < PipeTimeoutMs, "the wait must be shorter than a transfer's bound");

// The interface path opened for reading and writing; INVALID_HANDLE_VALUE on failure.
HANDLE File_Path_Open(const WCHAR *path);
void File_Handle_Close(HANDLE file);

// Initialises WinUSB on an open file and bounds both pipes' transfers by
// PipeTimeoutMs. A handle whose wait cannot be bounded is of no use: it is
// freed again and the call fails, as when WinUSB cannot be initialised.
bool Usb_Handle_Init(HANDLE file, WINUSB_INTERFACE_HANDLE *usb);
void Usb_Handle_Free(WINUSB_INTERFACE_HANDLE usb);
// Sets how long a read of InPipe waits; false when WinUSB refuses.
bool Pipe_Reply_Wait_Set(WINUSB_INTERFACE_HANDLE usb, ULONG milliseconds);

// Synchronous transfers on OutPipe and InPipe. Each reports the bytes WinUSB
// says it transferred in *transferred (0 after a failure).
bool Pipe_Request_Write(WINUSB_INTERFACE_HANDLE usb, uint8_t *bytes, size_t length,
                        size_t *transferred);
bool Pipe_Reply_Read(WINUSB_INTERFACE_HANDLE usb, uint8_t *bytes, size_t length,
                     size_t *transferred);

#endif
