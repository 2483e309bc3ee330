/* What each status code means and what to do about it, in words: the one table
 * that the C++ face, the tool and the bindings' texts come from. Header-only
 * (nothing here is exported), plain C99.
 *
 * A text may hold "{id}" where the device ID of the call belongs;
 * Nuvari_StatusText_Fill puts it in. */
#ifndef NUVARI_STATUS_H
#define NUVARI_STATUS_H

#include <stddef.h>

#include "nuvari.h"

/* A limit of nuvari.h as text, for the texts below. */
#define NUVARI_TEXT_OF(value) #value
#define NUVARI_TEXT(value) NUVARI_TEXT_OF(value)

#define NUVARI_RANGES_TEXT                                                                    \
    "channels are 0 to " NUVARI_TEXT(NUVARI_CHANNEL_MAX) ", modes 0 to " NUVARI_TEXT(          \
        NUVARI_MODE_MAX) ", cycles " NUVARI_TEXT(NUVARI_CYCLE_MIN) " to " NUVARI_TEXT(         \
        NUVARI_CYCLE_MAX) ", FIFO counts 1 to " NUVARI_TEXT(NUVARI_FIFO_READ_MAX)

typedef struct NuvariStatusText {
    ResultCode code;
    const char *name;    /* the code's name in nuvari.h: "NotOpen" */
    const char *meaning; /* what happened: "unit {id} is not open" */
    const char *remedy;  /* what to do about it; empty for Ok */
} NuvariStatusText;

/* The text of `code`; NULL for a value that is no status code. */
static inline const NuvariStatusText *Nuvari_StatusText_Get(ResultCode code) {
    static const NuvariStatusText texts[] = {
        {Ok, "Ok", "done", ""},
        {IdOutOfRange, "IdOutOfRange",
         "device ID {id} is out of range: units have IDs 0 to " NUVARI_TEXT(NUVARI_DEVICE_ID_MAX),
         "pass the ID the unit reports"},
        {AlreadyOpen, "AlreadyOpen", "unit {id} is already open in this process",
         "close it before opening it again"},
        {TooManyDevices, "TooManyDevices", "more than four units are plugged in",
         "unplug the ones you do not need and try again"},
        {OpenFailed, "OpenFailed", "unit {id} answered but could not be opened",
         "another program may be using it, or it is not bound to WinUSB: close that program or "
         "replug the unit, then try again"},
        {DeviceNotFound, "DeviceNotFound", "no unit answers with ID {id}",
         "check that it is plugged in and not open in another program"},
        {NotOpen, "NotOpen", "unit {id} is not open", "open it first"},
        {ParamOutOfRange, "ParamOutOfRange", "a value is out of range for unit {id}",
         NUVARI_RANGES_TEXT "; nothing was sent"},
        {TransferFailed, "TransferFailed",
         "a transfer to or from unit {id} failed or timed out (bound: " NUVARI_TEXT(
             NUVARI_TRANSFER_TIMEOUT_MS) " ms)",
         "the unit stays open: check the cable, replug the unit and try again"},
    };
    size_t i;
    for (i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
        if (texts[i].code == code) {
            return &texts[i];
        }
    }
    return NULL;
}

/* Copies `text` into out[size] with each "{id}" replaced by `id`, always
 * terminated, cut short if out is too small. Returns out. */
static inline char *Nuvari_StatusText_Fill(char *out, size_t size, const char *text, int id) {
    size_t used = 0;
    if (size == 0) {
        return out;
    }
    while (*text != '\0' && used + 1 < size) {
        if (text[0] == '{' && text[1] == 'i' && text[2] == 'd' && text[3] == '}') {
            char digits[12];
            size_t n = 0;
            int rest = id;
            /* Digit by digit from the remainder's magnitude: no negation that could overflow. */
            do {
                const int digit = rest % 10;
                digits[n++] = "0123456789"[digit < 0 ? -digit : digit];
                rest /= 10;
            } while (rest != 0);
            if (id < 0) {
                digits[n++] = '-';
            }
            while (n > 0 && used + 1 < size) {
                out[used++] = digits[--n];
            }
            text += 4;
        } else {
            out[used++] = *text++;
        }
    }
    out[used] = '\0';
    return out;
}

#endif /* NUVARI_STATUS_H */
