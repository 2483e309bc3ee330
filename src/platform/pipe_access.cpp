#include "platform/pipe_access.h"

#include "protocol/command_bytes.h"

HANDLE File_Path_Open(const WCHAR *path) {
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED,
                       nullptr);
}

void File_Handle_Close(HANDLE file) { CloseHandle(file); }

bool Usb_Handle_Init(HANDLE file, WINUSB_INTERFACE_HANDLE *usb) {
    if (!WinUsb_Initialize(file, usb)) {
        return false;
    }
    ULONG timeout = PipeTimeoutMs;
    WinUsb_SetPipePolicy(*usb, OutPipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    WinUsb_SetPipePolicy(*usb, InPipe, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    return true;
}

void Usb_Handle_Free(WINUSB_INTERFACE_HANDLE usb) { WinUsb_Free(usb); }

bool Pipe_Write(WINUSB_INTERFACE_HANDLE usb, uint8_t pipe, uint8_t *bytes, size_t length) {
    ULONG transferred = 0;
    return WinUsb_WritePipe(usb, pipe, bytes, static_cast<ULONG>(length), &transferred,
                            nullptr) != FALSE;
}

bool Pipe_Read(WINUSB_INTERFACE_HANDLE usb, uint8_t pipe, uint8_t *bytes, size_t length) {
    ULONG transferred = 0;
    return WinUsb_ReadPipe(usb, pipe, bytes, static_cast<ULONG>(length), &transferred,
                           nullptr) != FALSE;
}
