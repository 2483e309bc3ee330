// The Win32 subset as the USB platform implements it, under its own names;
// units_choice.cpp exports the Win32 names and sends each call here or to
// the simulated units.
#ifndef NUVARI_USB_CALLS_H
#define NUVARI_USB_CALLS_H

#include "nuvari_unit.h"
#include "usb_platform.h"

namespace usb {

// Declares the libusb-backed calls under their Win32 names inside a namespace, so they can sit
// beside the exported functions of the same names. The call table in units_choice.cpp takes its
// field types from these declarations, and the simulated functions found by name are cast to the
// same types without a check. A signature changed here must therefore change in the exported
// wrapper and the simulated units too. In use, a path from the SetupDi calls goes to CreateFileW,
// and its handle to WinUsb_Initialize.
HDEVINFO SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                              DWORD flags);
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                 const GUID *classGuid, DWORD memberIndex,
                                 PSP_DEVICE_INTERFACE_DATA data);
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                      DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA deviceInfo);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE object);
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);
DWORD GetLastError();

// Takes a handle from CreateFileW and gives the one the four other WinUsb calls expect; the two
// kinds are not interchangeable.
BOOL WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle);
BOOL WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                          ULONG policyType, ULONG valueLength, PVOID value);
BOOL WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                      ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);
BOOL WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                     ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped);

} // namespace usb

#endif
