/*
 * Opens a unit's interface path, sets up WinUSB on it with a time limit on both pipes, and moves
 * bytes through them. Each Windows result is turned into a bool, and the transfer functions also
 * report a byte count.
 */
#include "platform/pipe_access.h"

namespace {

bool Pipe_Timeout_Set(WINUSB_INTERFACE_HANDLE usb, UCHAR pipe, ULONG timeout = PipeTimeoutMs) {
    return WinUsb_SetPipePolicy(usb, pipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout) !=
           FALSE;
}

} // namespace

HANDLE File_Path_Open(const WCHAR *path) {
    // WinUsb_Initialize requires a file opened with FILE_FLAG_OVERLAPPED, even though the
    // transfers below are synchronous.
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                       nullptr);
}

void File_Handle_Close(HANDLE file) { CloseHandle(file); }

bool Usb_Handle_Init(HANDLE file, WINUSB_INTERFACE_HANDLE *usb) {
    // The handle stays local until both timeouts are set, so *usb is not written on failure.
    WINUSB_INTERFACE_HANDLE handle = nullptr;
    if (!WinUsb_Initialize(file, &handle)) {
        return false;
    }
    if (!Pipe_Timeout_Set(handle, OutPipe) || !Pipe_Timeout_Set(handle, InPipe)) {
        WinUsb_Free(handle);
        return false;
    }
    *usb = handle;
    return true;
}

void Usb_Handle_Free(WINUSB_INTERFACE_HANDLE usb) { WinUsb_Free(usb); }

bool Pipe_Reply_Wait_Set(WINUSB_INTERFACE_HANDLE usb, ULONG milliseconds) {
    // The new wait holds for every later read on this handle until it is set again.
    return Pipe_Timeout_Set(usb, InPipe, milliseconds);
}

bool Pipe_Request_Write(WINUSB_INTERFACE_HANDLE usb, uint8_t *bytes, size_t length,
                        size_t *transferred) {
    ULONG sent = 0;
    // The null overlapped argument makes the call block until the transfer ends or its timeout
    // expires.
    const bool ok =
        WinUsb_WritePipe(usb, OutPipe, bytes, static_cast<ULONG>(length), &sent, nullptr) != FALSE;
    *transferred = ok ? sent : 0;
    return ok;
}

bool Pipe_Reply_Read(WINUSB_INTERFACE_HANDLE usb, uint8_t *bytes, size_t length,
                     size_t *transferred) {
    ULONG received = 0;
    // A short packet ends the read successfully, so true does not mean that length bytes arrived;
    // *transferred tells how many did.
    const bool ok = WinUsb_ReadPipe(usb, InPipe, bytes, static_cast<ULONG>(length), &received,
                                    nullptr) != FALSE;
    *transferred = ok ? received : 0;
    return ok;
}
