/* Control API of the simulated bus behind the simulated platform's Win32 functions.
 *
 * The bus holds simulated units, each behind one interface path. Present
 * units form the enumeration, in order. Every Win32 call of the simulated platform is logged,
 * can be made to fail, and is checked against a ledger of what is live.
 *
 * All functions are thread safe. Units are named by the number Sim_Unit_Add
 * returned; that number stays the unit's own while it is unplugged and
 * plugged in again.
 *
 * Private or shared. A program starts on the shared units: on Linux one set
 * per user that every process sees, kept in a state file (see Sim_Shared_Use)
 * on the system's real-time clock, each unit held by at most one process's
 * WinUSB handle. A program that calls Sim_Reset or Sim_Defaults_Load has
 * units of its own from then on, and never touches the state file: that is
 * how tests, the fuzzer and benchmarks keep private units on a manual clock.
 * On Windows, or where no state file can be used, every process has units of
 * its own from the start (the default set, on real time). */
#ifndef NUVARI_SIMULATED_BUS_H
#define NUVARI_SIMULATED_BUS_H

#include <stddef.h>
#include <stdint.h>

#include "simulated_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Bus ---------------------------------------------------------------- */

/* Removes every unit, empties the log (and turns it on), disarms every
 * fault, clears the ledger and its violations, and sets a manual clock at 0.
 * The bus is the process's own from now on (shared units are let go).
 * Handles still held by a library are forgotten (live memory blocks are
 * freed): reset only between tests. Ledger ids are never reused, so a handle
 * from before the reset counts as released. */
SIMULATED_API void Sim_Reset(void);

/* Loads the default units as units of this process's own (everything else
 * as after Sim_Reset): four units whose IDs differ from their enumeration
 * positions (2, 0, 3, 1), or the IDs listed in the environment variable
 * NUVARI_SIM_UNITS (comma-separated, 0 to 255, at most 32, e.g. "2,0,3,1";
 * an empty value gives no units; a malformed one gives none and a message on
 * stderr); a real-time clock. The unit at position N has the path
 * \\?\usb#vid_1d50&pid_60c5#simN#{c56fd00d-edc7-4bb5-b4e7-f5fb0aa910de}. */
SIMULATED_API void Sim_Defaults_Load(void);

/* ---- Shared units (Linux) ----------------------------------------------- */

/* Most shared units a state file holds. */
#define SIM_SHARED_UNITS_MAX 32

/* Puts this process on the user's shared units, as a program starts (a
 * no-op when it is on them already; otherwise as Sim_Reset first). Their
 * state lives in the file nuvari-sim-units in $XDG_RUNTIME_DIR, or where
 * that is not set in nuvari-sim-<uid> (mode 0700) under $TMPDIR or /tmp; the
 * file has mode 0600. A missing file is made with the default units (see
 * Sim_Defaults_Load for NUVARI_SIM_UNITS, which only a fresh file reads); one
 * that is truncated, foreign, of another layout, from an earlier boot or
 * corrupt is replaced by a fresh one, with a message on stderr. Returns 1 on
 * the shared units, 0 (the bus as after Sim_Reset, with no units) where they
 * cannot be had: on Windows, or with a message on stderr saying why, for a
 * malformed NUVARI_SIM_UNITS or without a usable state file.
 *
 * On the shared units: Sim_Unit_Add adds nothing (-1) and the clock cannot
 * be set or advanced; the call log, faults, scripts and ledger stay the
 * process's own. A second process's open of a unit whose WinUSB handle is
 * live fails with ERROR_ACCESS_DENIED (CreateFileW or WinUsb_Initialize), as
 * on Windows; the kernel lets the unit go when the holder ends, however it
 * ends. */
SIMULATED_API int Sim_Shared_Use(void);

/* Replaces the shared units with `count` fresh ones (at most
 * SIM_SHARED_UNITS_MAX) answering with ids[0..count-1], in this order, or
 * for null ids with the default set (see Sim_Defaults_Load): every channel
 * stopped, default rates. Handles on the old units are dead (their holders
 * see an unplug); a unit stays held until its old holder frees its handle.
 * Returns 0 (nothing changed) off the shared units, for a count above the
 * most, or for a malformed NUVARI_SIM_UNITS (said on stderr). */
SIMULATED_API int Sim_Shared_Reset(const uint8_t *ids, uint32_t count);

/* Copies the state file's path into buffer (always terminated) and returns
 * its length; 0 off the shared units. A null buffer or capacity 0 asks only
 * for the length. */
SIMULATED_API uint32_t Sim_Shared_Path_Get(char *buffer, uint32_t capacity);

/* ---- Units -------------------------------------------------------------- */

/* Adds a present unit at the end of the enumeration, behind interface path
 * `path` (ASCII, any length), answering the identification request with
 * `idReply` (0 to 255). Returns the unit's number; -1 (nothing added) for a
 * null path or on the shared units. */
SIMULATED_API int32_t Sim_Unit_Add(const char *path, uint8_t idReply);

/* Copies the interface path that the SetupAPI side hands out for a unit into
 * buffer (ASCII, always terminated; a character beyond ASCII reads as '?')
 * and returns its length; 0 for an unknown unit. A null buffer or a capacity
 * of 0 asks only for the length. Off Windows it is the path given to
 * Sim_Unit_Add. On Windows it is the path of a real file that the simulated platform
 * makes in a folder of the process's own under the temporary folder (removed
 * at reset and when the simulated platform unloads): a file of the same length as the
 * given path, but at least as long as the folder's path plus a short name and
 * at most 1024 characters. The file exists while the unit is present or some
 * handle holds it open. */
SIMULATED_API uint32_t Sim_Unit_Path_Get(int32_t unit, char *buffer, uint32_t capacity);

/* Number of units ever added since the last reset. */
SIMULATED_API int32_t Sim_Unit_Total(void);

/* Takes a unit out of the enumeration. Its open handles stay in the ledger;
 * their transfers fail with ERROR_DEVICE_NOT_CONNECTED from now on, and a
 * reply not yet read is lost. */
SIMULATED_API void Sim_Unit_Unplug(int32_t unit);

/* Puts an unplugged unit back at enumeration position `position` (clamped to
 * the end). Handles opened before the unplug stay dead. */
SIMULATED_API void Sim_Unit_Plug(int32_t unit, uint32_t position);

/* Enumeration position of a present unit, or -1 while it is unplugged. */
SIMULATED_API int32_t Sim_Unit_Position(int32_t unit);

typedef struct SimUnitInfo {
    uint8_t idReply;  /* the byte it answers the identification request with */
    int32_t position; /* enumeration position; -1 while unplugged */
    int silent;       /* see Sim_Unit_Silent_Set */
    uint32_t delayUs; /* see Sim_Unit_Delay_Set */
    int32_t holder;   /* process id of the process whose WinUSB handle holds it (this
                         one's own id included); 0 when none does; -1 for a holder
                         of the shared units that cannot be named */
    uint32_t opens;   /* WinUSB handles taken on it since it was made, by every process
                         (a program that only looks at the units should add none) */
} SimUnitInfo;

/* Copies what a unit is now; returns 0 for an unknown unit. */
SIMULATED_API int Sim_Unit_Info_Get(int32_t unit, SimUnitInfo *info);

/* The byte the unit answers the identification request with. */
SIMULATED_API void Sim_Unit_IdReply_Set(int32_t unit, uint8_t idReply);

/* A silent unit accepts no transfer: each waits for its pipe's time-out and
 * fails with ERROR_SEM_TIMEOUT. A transfer that would wait forever (no
 * PIPE_TRANSFER_TIMEOUT set) fails at once and is recorded as a violation. */
SIMULATED_API void Sim_Unit_Silent_Set(int32_t unit, int silent);

/* Every transfer to or from the unit takes this long (0 by default). A delay
 * beyond the pipe's time-out makes the transfer time out (after waiting the
 * time-out); a write that times out does not reach the unit, a read that
 * times out loses the reply.
 *
 * A unit holds at most one reply (and a late one, see Sim_Unit_Reply_Late). A read with no reply to give waits for the
 * time-out as a silent unit does (at once and a violation with none set). A
 * read takes the whole reply, however few bytes it asked for; freeing the
 * WinUSB handle whose request a reply answers drops that reply. */
SIMULATED_API void Sim_Unit_Delay_Set(int32_t unit, uint32_t microseconds);

/* Queues a scripted reply: the next request to this unit whose command byte
 * is `op` (0: any command) is answered with exactly these bytes instead of
 * the unit model's reply, and the model does not see that request. A script
 * shorter than the read asks for gives a short reply; a longer one delivers
 * only what was asked for; an empty one makes the read succeed with no byte.
 * At most 2048 bytes (a longer script is ignored); scripts are used in order,
 * the first that matches answering. */
SIMULATED_API void Sim_Unit_Reply_Script(int32_t unit, uint8_t op, const uint8_t *bytes,
                                       uint32_t length);

/* Scripted replies not yet used. */
SIMULATED_API uint32_t Sim_Unit_Scripts_Pending(int32_t unit);

/* The unit's reply to its next request (the model's or a script's) comes
 * `microseconds` after the request reaches it, as from a unit that is slow
 * for once. A read before then waits for it, up to its pipe's time-out: a
 * read that times out fails with ERROR_SEM_TIMEOUT and the reply is still
 * coming. Until a read takes it, it stays in the IN pipe ahead of the replies
 * to later requests (each later read gets the reply before its own), also
 * when the handle that asked is freed; an unplug drops it. */
SIMULATED_API void Sim_Unit_Reply_Late(int32_t unit, uint64_t microseconds);

/* 1 while a late reply is armed or not yet read. */
SIMULATED_API int Sim_Unit_Late_Pending(int32_t unit);

/* The SetupAPI side hands the unit's path out with no terminator: the size
 * it asks for holds the path's characters only, and the detail call fills
 * it to the last byte. */
SIMULATED_API void Sim_Unit_Path_Unterminated_Set(int32_t unit, int unterminated);

/* ---- Channels of the unit model ----------------------------------------- */

/* Each channel counts a simulated input, a pulse train of its own rate, and
 * works as its mode says. A start latches the mode and the cycle set last
 * (a later mode or cycle set takes effect at the next start) and begins a
 * fresh run: the values read 0 and the FIFO is emptied. One cycle lasts
 * 1 ms, so the sampling period is cycle ms (1 ms to 65.536 s).
 *
 *   mode 0, free counting: the values are one 32-bit count of the pulses
 *     since start, first = low 16 bits, second = high 16 bits; the FIFO is
 *     left alone; the channel runs until stopped.
 *   mode 1, periodic sampling: at the end of every period the pulses of
 *     that period (first, modulo 65536) and the sample's number from 1
 *     (second, modulo 65536) go into the FIFO as one entry, and the values
 *     show the latest sample (0 0 before the first); runs until stopped.
 *   mode 2, one cycle and stop: the values show the pulses so far and 0;
 *     at the end of the one period the count becomes the values and one FIFO
 *     entry, both (pulses, 1), and the channel stops by itself.
 *   (A mode above 2, which the library never sends, counts as mode 0.)
 *
 * Pulses are whole: up to time t after start a channel has counted
 * floor(t * rate / 1 s), so a period of P ms at rate R holds P * R / 1000
 * pulses on average, and the periods of a run add up exactly. Status bit 3
 * is set while the channel runs; bits 0-1 carry the mode set last. The FIFO
 * holds SIM_FIFO_CAPACITY entries; a sample that finds it full is lost and
 * sets the overflow mark (bit 7 of the count reply's first byte). A stop
 * freezes the values and keeps the FIFO; an unfinished period is dropped.
 *
 * The model moves lazily, only when something looks at the channel: a
 * request to it, or one of the functions below. So on the manual clock
 * nothing changes until the clock is advanced; on real time it catches up
 * with whatever time has passed. */

#define SIM_CHANNELS 3
#define SIM_FIFO_CAPACITY 1023 /* the count field of the FIFO has ten bits */
#define SIM_CYCLE_US 1000      /* one cycle of the sampling period */
#define SIM_RATE_MAX 1000000u  /* highest input rate, pulses per second */
/* The input rate of a channel when its unit is added: 1000 pulses/s per
 * channel number from 1, plus 100 per ID the unit answers with (unit ID 2:
 * 1200, 2200 and 3200 pulses/s), so each channel of each unit counts apart. */
#define SIM_RATE_DEFAULT(idReply, channel) (1000u * ((channel) + 1u) + 100u * (idReply))

typedef struct SimChannelState {
    uint8_t mode;      /* last mode set, 0 at start */
    uint32_t cycle;    /* last cycle set (1 to 65536), 1 at start */
    int running;       /* 1 between start and stop (or the end of a mode-2 run) */
    uint16_t first;    /* current first value */
    uint16_t second;   /* current second value */
    uint32_t fifoCount;/* entries in the FIFO, 0 to SIM_FIFO_CAPACITY */
    int fifoOverflow;  /* an entry was lost because the FIFO was full */
    uint32_t rate;     /* pulses per second of the simulated input */
} SimChannelState;

/* In these five, `channel` is the index 0 to 2 (the wire carries it plus 1);
 * an unknown unit or channel changes nothing. Each first lets the channel
 * catch up with the bus clock. */

/* Copies a channel's state; returns 0 for an unknown unit or channel. */
SIMULATED_API int Sim_Channel_Get(int32_t unit, uint8_t channel, SimChannelState *state);
/* Sets the two current values a counter read returns, until the model next
 * changes them (a pulse counted in modes 0 and 2, a sample in mode 1). */
SIMULATED_API void Sim_Channel_Values_Set(int32_t unit, uint8_t channel, uint16_t first,
                                        uint16_t second);
/* Sets the rate of a channel's input, 0 to SIM_RATE_MAX pulses per second,
 * from now on; pulses already counted stay. Returns 0 (nothing changed) for
 * an unknown unit or channel or a rate above SIM_RATE_MAX. */
SIMULATED_API int Sim_Channel_Rate_Set(int32_t unit, uint8_t channel, uint32_t pulsesPerSecond);
/* Appends an entry to a channel's FIFO; returns 0 (and marks the overflow)
 * when the FIFO is full. */
SIMULATED_API int Sim_Fifo_Push(int32_t unit, uint8_t channel, uint16_t first, uint16_t second);
/* Appends `count` entries at one instant, so that no read sees only some of
 * them; returns how many fit (the rest mark the overflow), 0 for an unknown
 * unit or channel. */
SIMULATED_API uint32_t Sim_Fifo_Push_Many(int32_t unit, uint8_t channel, const uint16_t *first,
                                          const uint16_t *second, uint32_t count);
/* Empties a channel's FIFO and clears its overflow mark. */
SIMULATED_API void Sim_Fifo_Clear(int32_t unit, uint8_t channel);

/* ---- Kernel ------------------------------------------------------------- */

/* 1 where the simulated platform serves the kernel calls itself (CreateFileW,
 * CloseHandle, LocalAlloc, LocalFree, GetLastError): off Windows. 0 on
 * Windows, where they are the system's own and the simulated platform cannot see them:
 * they leave no record in the log, a fault armed for one of them is never
 * reached (it stays pending), Sim_Ledger_Live counts no memory blocks, and
 * its count of file handles is that of the units' files some handle holds
 * open. The WinUSB side still finds the unit behind a file handle (by
 * reading the file), and a file closed before its WinUSB handle is freed is
 * recorded when the WinUSB handle is freed. */
SIMULATED_API int Sim_Kernel_Observed(void);

/* ---- Call log ----------------------------------------------------------- */

typedef enum SimCall {
    SimCall_SetupDiGetClassDevsW,
    SimCall_SetupDiEnumDeviceInterfaces,
    SimCall_SetupDiGetDeviceInterfaceDetailW,
    SimCall_SetupDiDestroyDeviceInfoList,
    SimCall_CreateFileW,
    SimCall_CloseHandle,
    SimCall_LocalAlloc,
    SimCall_LocalFree,
    SimCall_GetLastError,
    SimCall_WinUsb_Initialize,
    SimCall_WinUsb_SetPipePolicy,
    SimCall_WinUsb_WritePipe,
    SimCall_WinUsb_ReadPipe,
    SimCall_WinUsb_Free,
    SimCall_Count
} SimCall;

/* The function's Win32 name, e.g. "WinUsb_WritePipe". */
SIMULATED_API const char *Sim_Call_Name(SimCall call);

#define SIM_RECORD_DATA 8

/* One platform call as the simulated platform saw it. Fields a call has no use for are 0. */
typedef struct SimCallRecord {
    SimCall call;
    int ok;               /* the call reported success */
    uint32_t lastError;   /* error set on failure; GetLastError: the value returned */
    int32_t unit;         /* the unit reached through the handle, index or path; -1 for none */
    uint64_t handle;      /* ledger id of the handle passed in, or made (CreateFileW,
                             SetupDiGetClassDevsW, WinUsb_Initialize, LocalAlloc) */
    uint32_t memberIndex; /* SetupDiEnumDeviceInterfaces */
    uint32_t flags;       /* SetupDiGetClassDevsW flags; LocalAlloc flags;
                             CreateFileW flags and attributes */
    uint32_t access;      /* CreateFileW desired access */
    uint32_t shareMode;   /* CreateFileW */
    uint32_t creation;    /* CreateFileW creation disposition */
    int nullsOk;          /* every argument that must be null was null (enumerator,
                             parent, device info, security, template, overlapped);
                             1 for a call that takes no such argument */
    int guidOk;           /* the class GUID passed was the unit interface class */
    uint32_t size;        /* detail buffer size; LocalAlloc bytes; pipe buffer length;
                             SetPipePolicy value */
    uint32_t structSize;  /* cbSize seen: SetupDiEnumDeviceInterfaces: the interface
                             data's; SetupDiGetDeviceInterfaceDetailW: the detail
                             record's, 0 without one */
    uint8_t pipe;         /* pipe calls and SetPipePolicy */
    uint32_t policy;      /* SetPipePolicy policy type */
    uint32_t dataLength;  /* WritePipe: bytes passed, also when the write failed;
                             ReadPipe: bytes delivered */
    uint8_t data[SIM_RECORD_DATA]; /* the first bytes written or delivered */
} SimCallRecord;

/* Logging is on after reset; benchmarks switch it off. The log keeps the
 * first SIM_LOG_CAPACITY records; later calls go unrecorded until it is cleared. */
#define SIM_LOG_CAPACITY 131072u
SIMULATED_API void Sim_Log_Enable(int enabled);
SIMULATED_API void Sim_Log_Clear(void);
SIMULATED_API uint32_t Sim_Log_Count(void);
/* Copies record i (0 is the oldest); returns 0 when i is past the end. */
SIMULATED_API int Sim_Log_Get(uint32_t i, SimCallRecord *record);

/* ---- Fault injection ---------------------------------------------------- */

/* The nth call of `call` from now on (1: the next one) fails: it returns its
 * failure value and sets `lastError`. A failing GetLastError returns
 * `lastError`. Release calls (CloseHandle, LocalFree, WinUsb_Free,
 * SetupDiDestroyDeviceInfoList) report failure but still release. A failing
 * write does not reach the unit; a failing read loses the unit's reply.
 * Faults armed for the same call count independently; when one call reaches
 * several, all are used up and the one armed first decides. An nth of 0 is
 * ignored. */
SIMULATED_API void Sim_Fault_Fail(SimCall call, uint32_t nth, uint32_t lastError);
/* The nth call of `call` from now on reports success without doing anything
 * (a detail size query that does not fail, for one): nothing is released,
 * filled, written to the unit or set; GetLastError returns 0; a read delivers
 * no byte and loses the unit's reply; WinUsb_Initialize leaves the caller's
 * handle variable as it was; SetupDiGetClassDevsW gives a set with no
 * members. CreateFileW and LocalAlloc cannot succeed without making what they
 * return, so for them such a fault is used up and the call runs as usual. */
SIMULATED_API void Sim_Fault_Succeed(SimCall call, uint32_t nth);
/* Just before the nth call of `call` from now on, unplugs `unit` (position
 * below 0) or plugs it in at enumeration position `position`; the call then
 * runs as usual. Lets a test change the set of present units between two
 * platform calls of one library call. Counted and cleared like the faults. */
SIMULATED_API void Sim_Bus_Change_Before(SimCall call, uint32_t nth, int32_t unit,
                                       int32_t position);
/* Just before the nth call of `call` from now on, `unit` starts answering
 * the identification request with `idReply`: as when the unit at its place
 * was swapped for another (a replug on the same port, a reset of the shared
 * units) while its path stayed. Counted and cleared like the faults. */
SIMULATED_API void Sim_Unit_IdReply_Change_Before(SimCall call, uint32_t nth, int32_t unit,
                                                uint8_t idReply);
SIMULATED_API void Sim_Fault_Clear(void);
/* Faults armed but not yet reached. */
SIMULATED_API uint32_t Sim_Fault_Pending(void);

/* ---- Ledger ------------------------------------------------------------- */

typedef enum SimResource {
    SimResource_DeviceInfoSet,
    SimResource_MemoryBlock,
    SimResource_FileHandle,
    SimResource_UsbHandle,
    SimResource_Count
} SimResource;

/* How many resources of a kind are live now (on Windows see Sim_Kernel_Observed).
 * On Windows the file count opens each unit's file exclusively for a moment:
 * do not ask for it while another thread opens units. */
SIMULATED_API uint32_t Sim_Ledger_Live(SimResource kind);
/* Violations seen: use of a released or unknown handle, a double release,
 * CloseHandle on a file whose WinUSB handle is live, a wait with no time-out,
 * a second request written before the first one's reply was read. */
SIMULATED_API uint32_t Sim_Violation_Count(void);
/* Copies the text of violation i into text (always terminated); returns 0
 * when i is past the end. Only the first 64 texts are kept; a later one
 * reads as a placeholder. */
SIMULATED_API int Sim_Violation_Get(uint32_t i, char *text, size_t capacity);

/* ---- Clock -------------------------------------------------------------- */

/* Microseconds on the bus clock. After reset the clock is manual: it moves
 * only by Sim_Clock_Advance and by the waits of transfers (a time-out or a
 * unit's delay advances it at once). Real time makes waits sleep. The shared
 * units run on the system's monotonic clock (the same in every process);
 * there the other two change nothing. */
SIMULATED_API uint64_t Sim_Clock_Now(void);
SIMULATED_API void Sim_Clock_Advance(uint64_t microseconds);
SIMULATED_API void Sim_Clock_RealTime_Set(int realTime);

#ifdef __cplusplus
}
#endif

#endif
