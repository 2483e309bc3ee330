// The simulated bus a measurement runs on, and the platform calls made
// directly on it with no library around them (the bare side).
#ifndef NUVARI_BENCH_BENCH_BUS_H
#define NUVARI_BENCH_BENCH_BUS_H

#include <cstddef>
#include <cstdint>

#include <nuvari_win32/win32.h>

#include "nuvari.h"
#include "protocol/command_bytes.h"

constexpr uint32_t BenchUnitsMax = 4;
constexpr uint32_t BenchPathCapacity = 261; // wide characters, terminator included
constexpr size_t FifoEntriesMax = NUVARI_FIFO_READ_MAX;
constexpr size_t FifoChunkEntries = FifoChunkMax;
constexpr size_t ExchangeBytesMax = ExchangeBufferMax;
// The channel every command goes to: index 1, channel byte 0x02 on the wire.
constexpr uint8_t BenchChannel = 1;
constexpr uint8_t BenchChannelByte = BenchChannel + 1;
// The library's pipe time-out, set on our own handles too so that both
// sides make the same calls and wait alike.
constexpr ULONG BenchPipeTimeoutMs = NUVARI_TRANSFER_TIMEOUT_MS;

struct BareHandles {
    HANDLE file;
    WINUSB_INTERFACE_HANDLE usb;
};

// Which side holds the target while a case runs. WinUSB lets one handle hold
// a unit, so the library's slot and our own pair never hold it at once.
enum class BenchHolder { Library, Bare, None };

// Units 0 to unitCount - 1 report IDs unitCount - 1 down to 0, so the unit
// reporting ID 0 (the target) stands last and an open asks every unit. The
// library holds the target in slot 0, or `bare`, a handle pair of our own, does.
struct BenchBus {
    uint32_t unitCount;
    int32_t target;
    WCHAR paths[BenchUnitsMax][BenchPathCapacity];
    BareHandles bare;
    BareHandles extra; // opened and released by the open and close cases
    uint32_t entries;  // FIFO entries a read case asks for
    int32_t firstValues[FifoEntriesMax];
    int32_t secondValues[FifoEntriesMax];
    uint8_t buffer[ExchangeBytesMax];
};

// A fresh bus: the units, every transfer taking `delayUs` (on a real-time
// clock when not 0, else a manual one that never waits), the call log off,
// and the target held as `holder` says. False when any of that failed.
// With `shared`, the units are shared ones, in a state file of the
// benchmark's own (never the user's).
bool Bench_Bus_Start(BenchBus &bus, uint32_t unitCount, uint32_t delayUs, uint32_t entries,
                     BenchHolder holder, bool shared = false);
// Closes what Start opened; false when the simulated platform saw a violation.
bool Bench_Bus_Stop(BenchBus &bus);
// Fills the target's FIFO on the benchmark channel with exactly bus.entries entries.
void Bench_Fifo_Fill(BenchBus &bus);

// CreateFileW and WinUsb_Initialize on a path, with the library's pipe time-out.
bool Bare_Handles_Open(const WCHAR *path, BareHandles *handles);
// Frees the WinUSB handle, then closes the file; a pair not open is left alone.
void Bare_Handles_Close(BareHandles *handles);
// One request of `requestLength` bytes from `buffer`, and a reply of
// `replyLength` bytes read into it.
bool Bare_Exchange(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, ULONG requestLength,
                   ULONG replyLength);
// The platform calls of an open of device ID 0 with no library: the count's
// enumeration, for each index a path lookup, handles, the ID exchange and
// their release until the unit reporting 0, then its lookup and handles again.
bool Bare_Open(BenchBus &bus, BareHandles *opened);

#endif
