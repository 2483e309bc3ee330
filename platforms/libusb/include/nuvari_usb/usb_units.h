/* Query API of the USB platform: which USB devices are units, which ones
 * they are, and what the platform holds. For tools and tests; the library uses
 * only the Win32 subset.
 *
 * Every function is thread safe and may be called at any time. */
#ifndef NUVARI_USB_USB_UNITS_H
#define NUVARI_USB_USB_UNITS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USB_API __attribute__((visibility("default")))

/* ---- Which devices are units ------------------------------------------ */

/* Checks NUVARI_USB_IDS ("vvvv:pppp[,vvvv:pppp...]", hexadecimal, at most
 * USB_IDS_MAX pairs; unset or empty lists none). Returns 1 when it is valid;
 * else 0 and a one-line description of the fault in message (always
 * terminated, if capacity > 0). A malformed list makes no device a unit by
 * ID; units declared by OS descriptor are still found. */
#define USB_IDS_MAX 16
USB_API int Usb_Ids_Check(char *message, size_t capacity);

/* ---- Which USB devices the units are ------------------------------------ */

#define USB_PATH_CAPACITY 128
#define USB_NODE_CAPACITY 64

typedef struct UsbUnitInfo {
    uint8_t bus;                   /* bus number */
    uint8_t address;               /* device address on the bus */
    uint16_t vendorId;
    uint16_t productId;
    uint8_t interfaceNumber;       /* the interface with the unit's two bulk endpoints */
    int byOsDescriptor;            /* 1: the device declares the unit interface class;
                                      0: its IDs are listed in NUVARI_USB_IDS */
    int held;                      /* 1 while this process holds the interface
                                      (a live WinUSB handle) */
    int accessDenied;              /* 1 when this process's last open of the device was
                                      refused for lack of permission */
    char path[USB_PATH_CAPACITY];  /* the interface path SetupAPI hands out, ASCII */
    char node[USB_NODE_CAPACITY];  /* the device node, e.g. /dev/bus/usb/001/004 */
} UsbUnitInfo;

/* The present units in enumeration order, as SetupDiGetClassDevsW would list
 * them now: fills up to `capacity` records and returns how many units there
 * are (call with capacity 0 to ask only). */
USB_API uint32_t Usb_Units_Get(UsbUnitInfo *units, uint32_t capacity);

/* ---- What the platform holds (for leak checks) -------------------------- */

typedef enum UsbResource {
    UsbResource_Context,     /* libusb contexts */
    UsbResource_DeviceList,  /* device lists not yet freed */
    UsbResource_DeviceSet,   /* SetupDi sets */
    UsbResource_FileHandle,  /* open devices (CreateFileW) */
    UsbResource_UsbHandle,   /* claimed interfaces (WinUsb_Initialize) */
    UsbResource_MemoryBlock, /* LocalAlloc blocks */
    UsbResource_Count
} UsbResource;

USB_API uint32_t Usb_Live_Get(UsbResource kind);

#ifdef __cplusplus
}
#endif

#endif
