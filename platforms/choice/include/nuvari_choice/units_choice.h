/* Which units a program drives on a Linux build with libusb: the real ones
 * over the USB platform, or the simulated ones. The choice library exports
 * the Win32 subset the library links to and sends every call to the platform
 * NUVARI_UNITS names, loading that platform (and only it) at the first call.
 * For tools and tests; the library uses only the Win32 subset. */
#ifndef NUVARI_CHOICE_UNITS_CHOICE_H
#define NUVARI_CHOICE_UNITS_CHOICE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum UnitsChoice {
    UnitsChoice_Real,      /* USB devices through libusb: NUVARI_UNITS unset, empty or "usb" */
    UnitsChoice_Simulated, /* the simulated units: NUVARI_UNITS=sim */
    UnitsChoice_Invalid    /* NUVARI_UNITS holds anything else (or the platform it names
                              cannot be loaded): no unit at all */
} UnitsChoice;

/* The choice made at the first call (or made now, if none was made yet). It
 * holds for the life of the process: the environment is read once. With
 * UnitsChoice_Invalid every platform call fails as if no unit were present;
 * nothing falls back to the other kind. */
__attribute__((visibility("default"))) UnitsChoice Units_Choice_Get(void);

#ifdef __cplusplus
}
#endif

#endif
