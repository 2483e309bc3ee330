// The one place that decides which platform the library is built against:
// Windows' own headers, or the declarations our implementations of the same
// calls keep (platforms/: real units over libusb, simulated units).
#ifndef NUVARI_PLATFORM_PLATFORM_H
#define NUVARI_PLATFORM_PLATFORM_H

#ifdef _WIN32
#include <windows.h>
#include <setupapi.h>
#include <winusb.h>
#else
#include <nuvari_win32/win32.h>
#endif

#endif
