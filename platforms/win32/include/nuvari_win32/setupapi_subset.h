/* The SetupAPI calls the library makes, declared as 64-bit Windows declares
 * them, and implemented by each of our platforms off Windows. */
#ifndef NUVARI_WIN32_SETUPAPI_SUBSET_H
#define NUVARI_WIN32_SETUPAPI_SUBSET_H

#include "win32_types.h"

#ifdef _WIN32
/* Windows declares them itself. The simulated platform's own build defines them, and
 * without _SETUPAPI_ they would be declared as imported. */
#if defined(NUVARI_SIMULATED_BUILD) && !defined(_SETUPAPI_)
#define _SETUPAPI_
#endif
#include <setupapi.h>
#else

#ifdef __cplusplus
extern "C" {
#endif

typedef PVOID HDEVINFO;

#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

/* Only ever passed as null. */
typedef struct _SP_DEVINFO_DATA SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

/* 32 bytes on 64-bit Windows. */
typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

/* Fixed part 8 bytes on 64-bit Windows; DevicePath runs on past the struct. */
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

/* A set of the interfaces present now. Only the unit interface class with
 * DIGCF_PRESENT | DIGCF_DEVICEINTERFACE is served; anything else gives
 * INVALID_HANDLE_VALUE with ERROR_INVALID_PARAMETER. */
WIN32_SUBSET_API HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator,
                                                 HWND parent, DWORD flags);
/* Fills data for member memberIndex of the set; FALSE with ERROR_NO_MORE_ITEMS
 * past the last member, ERROR_INVALID_USER_BUFFER when cbSize is not 32. */
WIN32_SUBSET_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                                    const GUID *classGuid, DWORD memberIndex,
                                                    PSP_DEVICE_INTERFACE_DATA data);
/* The detail record of an enumerated interface. With a buffer too small (or
 * none) it fails with ERROR_INSUFFICIENT_BUFFER and reports the size needed;
 * a detail cbSize other than 8 gives ERROR_INVALID_USER_BUFFER. */
WIN32_SUBSET_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
    DWORD detailSize, PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfo);
/* Releases a set (simulated units record a second release as a violation). */
WIN32_SUBSET_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif
