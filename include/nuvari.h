/* NUVARI: control and read up to four USB counter units.
 *
 * A unit is addressed by the device ID it reports (0 to 3); each unit has three
 * channels (0 to 2). Open a unit with Nuvari_Device_Open, use the command
 * functions on it, and close it with Nuvari_Device_Close before the library is
 * unloaded: unloading closes nothing.
 *
 * Every function but Nuvari_Device_Close returns a ResultCode. Arguments are
 * checked in order (device ID, then the other arguments in parameter order,
 * then whether the unit is open); the first failing check decides the result
 * and nothing is sent. Outputs are written only when Ok is returned, except by
 * Nuvari_Fifo_Read (see there). Pointer arguments must point to writable
 * storage of their type; a null one is refused with ParamOutOfRange, checked
 * in its place among the other arguments (never before the device ID).
 *
 * Only what a unit sent is data: a reply that arrives shorter than its fixed
 * length is TransferFailed, never decoded, and a FIFO read delivers only
 * entries that arrived whole.
 *
 * Threading: calls for different units may run at the same time. Calls for one
 * unit, and every open and close, are serialised by the library. A transfer
 * that the unit does not complete fails after NUVARI_TRANSFER_TIMEOUT_MS
 * (1000 ms); a unit on which that bound cannot be set is not opened (OpenFailed).
 * After a call on a unit failed, the unit's next call first drops any reply
 * still on its way (waiting NUVARI_RESYNC_WAIT_MS for one), so that no late
 * reply is taken for a later request's; docs/threading.md says what is left.
 */
#ifndef NUVARI_H
#define NUVARI_H

#include <stdint.h>

/* The build of the library itself marks the nine functions for export. */
#ifndef NUVARI_API
#define NUVARI_API
#endif

/* The calling convention of every function of NUVARI's libraries and of
 * their callback types: written between the return type and the name.
 * __stdcall (WINAPI) on 32-bit Windows, the convention its hosts call (VBA's
 * Declare, VB6, LabVIEW's "stdcall (WINAPI)", .NET on x86); the DLL exports
 * the names undecorated all the same. Elsewhere (64-bit Windows, Linux) there
 * is one convention and the macro is empty. */
#ifndef NUVARI_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define NUVARI_CALL __stdcall
#else
#define NUVARI_CALL
#endif
#endif

/* The ranges the functions accept (anything else is IdOutOfRange or
 * ParamOutOfRange) and the bound of every transfer. Plain decimal literals, so
 * that a binding may also spell them into its texts. */
#define NUVARI_DEVICE_ID_MAX 3           /* device IDs are 0 to this */
#define NUVARI_CHANNEL_MAX 2             /* channels are 0 to this */
#define NUVARI_MODE_MAX 2                /* modes are 0 to this */
#define NUVARI_CYCLE_MIN 1               /* cycles are this to NUVARI_CYCLE_MAX */
#define NUVARI_CYCLE_MAX 65536
#define NUVARI_FIFO_READ_MAX 512         /* a FIFO read asks for 1 to this many entries */
#define NUVARI_TRANSFER_TIMEOUT_MS 1000  /* each transfer gives up after this */
#define NUVARI_RESYNC_WAIT_MS 100        /* after a failed call, the unit's next call
                                            waits this long for a late reply to drop */

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every function but Nuvari_Device_Close. There is no value 2. */
typedef int16_t ResultCode;

enum {
    Ok = 0,             /* every check passed and every transfer succeeded */
    IdOutOfRange = 1,   /* deviceId is not 0 to 3 */
    AlreadyOpen = 3,    /* Nuvari_Device_Open: the unit with this ID is open already */
    TooManyDevices = 4, /* Nuvari_Device_Open: more than four unit interfaces are present */
    OpenFailed = 5,     /* Nuvari_Device_Open: the unit answered, but opening it failed */
    DeviceNotFound = 6, /* Nuvari_Device_Open: no present, unopened unit reports this ID */
    NotOpen = 7,        /* a command function was called for a unit that is not open */
    ParamOutOfRange = 8,/* channel, mode, cycle or FIFO entry count is out of range */
    TransferFailed = 9  /* a transfer to or from the unit failed or timed out */
};

/* Finds the first present unit that reports deviceId and opens it. Units
 * that an open slot holds are never opened or asked again, wherever they now
 * stand in the enumeration. OpenFailed when the unit answered but cannot be
 * opened: another program holds it, its transfer time-out cannot be set, or
 * another unit took its place in the enumeration meanwhile.
 * Returns Ok, IdOutOfRange, AlreadyOpen, TooManyDevices, DeviceNotFound or OpenFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Device_Open(int16_t deviceId);

/* Releases the unit opened under deviceId. Does nothing for an ID outside 0 to 3
 * or a unit that is not open. */
NUVARI_API void NUVARI_CALL Nuvari_Device_Close(int16_t deviceId);

/* Sets the cycle (1 to 65536) of a channel.
 * Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Cycle_Set(int16_t deviceId, uint8_t channel,
                                                   int32_t cycle);

/* Sets the mode (0 to 2) of a channel, then starts it. If starting fails after
 * the mode was sent, the unit keeps the new mode.
 * Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Counter_Start(int16_t deviceId, uint8_t channel,
                                                       uint8_t mode);

/* Stops a channel. Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Counter_Stop(int16_t deviceId, uint8_t channel);

/* Reads a channel's status bit into *status (0 or 1).
 * Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Status_Read(int16_t deviceId, uint8_t channel,
                                                     uint8_t *status);

/* Reads a channel's two current values (each 0 to 65535).
 * Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Counter_Read(int16_t deviceId, uint8_t channel,
                                                      int32_t *firstValue, int32_t *secondValue);

/* Reads how many entries a channel's FIFO holds into *count (0 to 512).
 * Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Fifo_Cnt(int16_t deviceId, uint8_t channel,
                                                  int16_t *count);

/* Reads up to *count entries (1 to 512 asked for) out of a channel's FIFO.
 * Entry i goes to firstValues[i] and secondValues[i]; both arrays must have
 * room for the *count entries asked for. On Ok, *count holds the entries
 * delivered (fewer than asked when the FIFO held fewer).
 * On TransferFailed, *count holds the entries stored in the arrays before the
 * failure (0 to 512; they are the unit's and already gone from its FIFO, so
 * keep them), and no element past them is written. Only when the count query
 * itself fails does *count keep the number asked for, with nothing written.
 * Returns Ok, IdOutOfRange, ParamOutOfRange, NotOpen or TransferFailed. */
NUVARI_API ResultCode NUVARI_CALL Nuvari_Fifo_Read(int16_t deviceId, uint8_t channel,
                                                   int16_t *count, int32_t *firstValues,
                                                   int32_t *secondValues);

#ifdef __cplusplus
}
#endif

#endif /* NUVARI_H */
