/* Everything of Win32 that the library uses, as the stand-in provides it. */
#ifndef NUVARI_STANDIN_WIN32_H
#define NUVARI_STANDIN_WIN32_H

#include "win32_types.h"
#include "setupapi_subset.h"
#include "winusb_subset.h"

#endif
