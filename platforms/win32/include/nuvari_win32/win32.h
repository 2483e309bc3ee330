/* Everything of Win32 that the library uses, as our platforms off Windows
 * provide it: the simulated units and the USB units over libusb. */
#ifndef NUVARI_WIN32_SUBSET_H
#define NUVARI_WIN32_SUBSET_H

#include "win32_types.h"
#include "setupapi_subset.h"
#include "winusb_subset.h"

#endif
