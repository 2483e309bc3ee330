/* The Win32 base types, constants and kernel functions the library uses, with
 * the sizes of 64-bit Windows. On Windows the system's own headers provide
 * them; elsewhere these declarations are what our platforms implement. */
#ifndef NUVARI_WIN32_TYPES_H
#define NUVARI_WIN32_TYPES_H

#ifdef _WIN32
#include <windows.h>
#else

#include <stddef.h>
#include <stdint.h>


#ifdef __cplusplus
extern "C" {
#endif

/* Windows' convention for its API, as its own headers write it: __stdcall
 * on 32-bit x86, the one convention elsewhere. Every call of the subset is
 * declared and defined with it. */
#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif
/* Every platform exports the subset from its shared library. */
#define WIN32_SUBSET_API __attribute__((visibility("default")))

typedef int BOOL;
typedef uint8_t UCHAR;
typedef UCHAR *PUCHAR;
typedef uint32_t DWORD; /* ULONG and DWORD are 32 bits on 64-bit Windows */
typedef DWORD *PDWORD;
typedef uint32_t ULONG;
typedef ULONG *PULONG;
typedef unsigned int UINT;
typedef uintptr_t ULONG_PTR;
typedef size_t SIZE_T;
typedef void *PVOID;
typedef void *LPVOID;
typedef void *HANDLE;
typedef void *HLOCAL;
typedef void *HWND;
typedef void *HINSTANCE;
typedef uint16_t WCHAR; /* UTF-16 code unit, unlike Linux's 32-bit wchar_t */
typedef const WCHAR *LPCWSTR;
typedef const WCHAR *PCWSTR;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

/* Only ever passed as null. */
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

#define LMEM_FIXED 0x0000u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_COMMAND 22u
#define ERROR_GEN_FAILURE 31u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_INVALID_USER_BUFFER 1784u

/* Opens a present interface path; INVALID_HANDLE_VALUE with
 * ERROR_FILE_NOT_FOUND when no present interface has that path, or
 * ERROR_ACCESS_DENIED when the user may not open the device. */
WIN32_SUBSET_API HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES securityAttributes,
                                      DWORD creationDisposition, DWORD flagsAndAttributes,
                                      HANDLE templateFile);
/* Closes a file handle from CreateFileW. (Simulated units record closing a
 * handle whose WinUSB handle is still live, or one already closed, as a
 * violation.) */
WIN32_SUBSET_API BOOL WINAPI CloseHandle(HANDLE object);
/* A heap block (simulated units track it in their ledger until LocalFree). */
WIN32_SUBSET_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
/* Frees a LocalAlloc block; returns null on success, as Windows does. */
WIN32_SUBSET_API HLOCAL WINAPI LocalFree(HLOCAL memory);
/* The calling thread's last error, as the platform's calls set it. */
WIN32_SUBSET_API DWORD WINAPI GetLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* _WIN32 */
#endif
