// An open as the platform sees it, made directly: the same SetupAPI, file,
// local memory and WinUSB calls in the same order as the library's open of
// the unit reporting ID 0, with nothing of the library around them.
#include <cstring>

#include "bench_bus.h"
#include "nuvari_unit.h"

namespace {

const GUID UnitGuid = NUVARI_UNIT_INTERFACE_GUID;
constexpr DWORD PresentInterfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

uint32_t Bare_Count() {
    HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, PresentInterfaces);
    SP_DEVICE_INTERFACE_DATA data;
    uint32_t count = 0;
    for (;;) {
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &UnitGuid, count, &data)) {
            break;
        }
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}

// Size query, a block of that size, the detail call, and the path out of it.
bool Bare_Path_Get(uint32_t index, WCHAR *path) {
    HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, PresentInterfaces);
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    DWORD size = 0;
    bool found = SetupDiEnumDeviceInterfaces(set, nullptr, &UnitGuid, index, &data) &&
                 !SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &size, nullptr) &&
                 GetLastError() == ERROR_INSUFFICIENT_BUFFER;
    auto *detail = found ? static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(
                               LocalAlloc(LMEM_FIXED, size))
                         : nullptr;
    if (detail != nullptr) {
        std::memset(detail, 0, size);
        detail->cbSize = 8;
        found = SetupDiGetDeviceInterfaceDetailW(set, &data, detail, size, nullptr, nullptr);
        uint32_t n = 0;
        for (; found && detail->DevicePath[n] != 0 && n + 1 < BenchPathCapacity; ++n) {
            path[n] = detail->DevicePath[n];
        }
        path[n] = 0;
    }
    SetupDiDestroyDeviceInfoList(set);
    if (detail != nullptr) {
        LocalFree(detail);
    }
    return found && detail != nullptr;
}

bool Bare_Index_Open(uint32_t index, BareHandles *handles) {
    WCHAR path[BenchPathCapacity];
    return Bare_Path_Get(index, path) && Bare_Handles_Open(path, handles);
}

} // namespace

bool Bare_Open(BenchBus &bus, BareHandles *opened) {
    const uint32_t count = Bare_Count();
    for (uint32_t index = 0; index < count; ++index) {
        BareHandles asked{nullptr, nullptr};
        if (!Bare_Index_Open(index, &asked)) {
            continue;
        }
        bus.buffer[0] = Op_IdRead;
        const bool answered = Bare_Exchange(asked.usb, bus.buffer, 1, IdReplyLength);
        Bare_Handles_Close(&asked);
        if (answered && bus.buffer[0] == 0) {
            return Bare_Index_Open(index, opened);
        }
    }
    return false;
}
