/*
 * Sets up and tears down the simulated bus that a measurement runs on, and makes the direct WinUSB
 * calls of the bare side. Bench_Bus_Start resets the simulation, adds the units, records their
 * paths and then opens the target through the library or as a raw handle pair. Bench_Bus_Stop
 * closes whichever was opened and resets again. The simulation is shared by the whole process, so
 * a second Start before the Stop would wipe the units of the first.
 */
#include "bench_bus.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nuvari_simulated/simulated_bus.h>

#include "nuvari.h"
#include "nuvari_unit.h"

namespace {

constexpr int16_t TargetId = 0;

// Empty until the folder has been made, which is how Shared_Folder_Use knows that it still has to
// make one.
std::string sharedFolder;

void Shared_Folder_Remove() {
    std::filesystem::remove_all(sharedFolder);
}

// The benchmark's shared units live in a folder of its own, made once.
bool Shared_Folder_Use() {
    if (sharedFolder.empty()) {
        char name[] = "/tmp/nuvari-bench-XXXXXX";
        if (mkdtemp(name) == nullptr) {
            return false;
        }
        sharedFolder = name;
        // Has to happen before Sim_Shared_Use is called, so that the state file lands in this
        // folder and not in the user's.
        setenv("XDG_RUNTIME_DIR", name, 1);
        // Registered after sharedFolder was constructed, so at exit it runs before that string is
        // destroyed.
        std::atexit(Shared_Folder_Remove);
    }
    return true;
}

// Widens byte by byte; the cast keeps bytes above 0x7F from being sign-extended. Longer paths are
// cut at 260 characters to leave room for the terminator.
void Path_Widen(const std::string &path, WCHAR *wide) {
    size_t i = 0;
    for (; i < path.size() && i + 1 < BenchPathCapacity; ++i) {
        wide[i] = static_cast<unsigned char>(path[i]);
    }
    wide[i] = 0;
}

} // namespace

bool Bench_Bus_Start(BenchBus &bus, uint32_t unitCount, uint32_t delayUs, uint32_t entries,
                     BenchHolder holder, bool shared) {
    bus.unitCount = unitCount;
    bus.bare = BareHandles{nullptr, nullptr};
    bus.extra = BareHandles{nullptr, nullptr};
    bus.entries = entries;
    Sim_Reset();
    uint8_t ids[BenchUnitsMax];
    for (uint32_t i = 0; i < unitCount && i < BenchUnitsMax; ++i) {
        // Four units get the IDs 3, 2, 1, 0 in that order.
        ids[i] = static_cast<uint8_t>(unitCount - 1 - i);
        const std::string path = "\\\\?\\usb#bench#unit" + std::to_string(i);
        if (!shared) {
            Sim_Unit_Add(path.c_str(), ids[i]);
        }
    }
    if (shared && !(Shared_Folder_Use() && Sim_Shared_Use() &&
                    Sim_Shared_Reset(ids, unitCount < BenchUnitsMax ? unitCount : BenchUnitsMax))) {
        return false;
    }
    Sim_Log_Enable(0);
    for (int32_t unit = 0; unit < static_cast<int32_t>(unitCount) && unit < Sim_Unit_Total();
         ++unit) {
        char path[BenchPathCapacity];
        Sim_Unit_Path_Get(unit, path, sizeof path);
        Path_Widen(path, bus.paths[unit]);
        Sim_Unit_Delay_Set(unit, delayUs);
        // Overwritten on each pass, so it ends as the last index, the unit with ID 0.
        bus.target = unit;
    }
    Sim_Clock_RealTime_Set(delayUs != 0);
    switch (holder) {
    case BenchHolder::Library: return Nuvari_Device_Open(TargetId) == Ok;
    case BenchHolder::Bare: return Bare_Handles_Open(bus.paths[bus.target], &bus.bare);
    default: return true;
    }
}

bool Bench_Bus_Stop(BenchBus &bus) {
    Nuvari_Device_Close(TargetId);
    Bare_Handles_Close(&bus.bare);
    Bare_Handles_Close(&bus.extra);
    // Read after the closes, so that a violation they cause counts too, and before the reset.
    const bool clean = Sim_Violation_Count() == 0;
    Sim_Reset();
    return clean;
}

void Bench_Fifo_Fill(BenchBus &bus) {
    Sim_Fifo_Clear(bus.target, BenchChannel);
    for (uint32_t i = 0; i < bus.entries; ++i) {
        Sim_Fifo_Push(bus.target, BenchChannel, static_cast<uint16_t>(i),
                      static_cast<uint16_t>(0xFFFF - i));
    }
}

bool Bare_Handles_Open(const WCHAR *path, BareHandles *handles) {
    handles->file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, while Bare_Handles_Close tests for
    // null, so the one is turned into the other.
    if (handles->file == INVALID_HANDLE_VALUE) {
        handles->file = nullptr;
        return false;
    }
    if (!WinUsb_Initialize(handles->file, &handles->usb)) {
        CloseHandle(handles->file);
        *handles = BareHandles{nullptr, nullptr};
        return false;
    }
    ULONG timeout = BenchPipeTimeoutMs;
    WinUsb_SetPipePolicy(handles->usb, NUVARI_UNIT_OUT_PIPE, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    WinUsb_SetPipePolicy(handles->usb, NUVARI_UNIT_IN_PIPE, PIPE_TRANSFER_TIMEOUT, sizeof timeout, &timeout);
    return true;
}

void Bare_Handles_Close(BareHandles *handles) {
    if (handles->file == nullptr) {
        return;
    }
    WinUsb_Free(handles->usb);
    CloseHandle(handles->file);
    *handles = BareHandles{nullptr, nullptr};
}

// The reply overwrites the request in the same buffer, so a caller must write the request anew
// before every exchange. With no OVERLAPPED given, both calls block until done.
bool Bare_Exchange(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, ULONG requestLength,
                   ULONG replyLength) {
    ULONG transferred = 0;
    return WinUsb_WritePipe(usb, NUVARI_UNIT_OUT_PIPE, buffer, requestLength, &transferred, nullptr) &&
           WinUsb_ReadPipe(usb, NUVARI_UNIT_IN_PIPE, buffer, replyLength, &transferred, nullptr);
}
