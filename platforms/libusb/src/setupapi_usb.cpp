// SetupAPI over libusb: a set is the units present when it was made, each
// with its interface path as UTF-16.
#include <cstring>
#include <mutex>
#include <set>

#include "nuvari_unit.h"
#include "usb_platform.h"

namespace {

// Holds copies of the unit records and no libusb device reference, so a set stays usable after its
// context is released. Units plugged in later do not appear in it.
struct DeviceSet {
    std::vector<UsbUnitInfo> units;
};

// Guards the registry and the sets in it. Callers keep it from lookup to last use, so a set cannot
// be deleted while another thread reads it.
std::mutex setsLock;
std::set<DeviceSet *> sets;

constexpr DWORD InterfaceDataSize = 32; // SP_DEVICE_INTERFACE_DATA on 64-bit Windows
constexpr DWORD DetailFixedSize = 8;    // SP_DEVICE_INTERFACE_DETAIL_DATA_W's fixed part

bool Guid_IsUnit(const GUID *guid) {
    const GUID unit = NUVARI_UNIT_INTERFACE_GUID;
    return guid != nullptr && std::memcmp(guid, &unit, sizeof unit) == 0;
}

// The set behind a handle, or null (error set) for one this platform did not make.
DeviceSet *Set_Find(HDEVINFO handle) {
    // The cast pointer is only compared with the registered ones, not dereferenced, so any handle
    // value may be passed. The caller must hold setsLock.
    auto *set = static_cast<DeviceSet *>(handle);
    if (sets.count(set) == 0) {
        Error_Last_Put(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

BOOL Fail(DWORD error) {
    Error_Last_Put(error);
    return FALSE;
}

} // namespace

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                     DWORD flags) {
    if (!Guid_IsUnit(classGuid) || enumerator != nullptr || parent != nullptr ||
        flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
        Error_Last_Put(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    libusb_context *context = Context_Acquire();
    if (context == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    std::vector<UnitFound> found;
    const bool listed = Units_Enumerate(context, found);
    // A failed enumeration returns before it adds a unit, so the loop below has nothing to copy
    // when set is null. No units present still gives a valid, empty set.
    auto *set = listed ? new DeviceSet : nullptr;
    for (const UnitFound &unit : found) {
        set->units.push_back(unit.info);
    }
    // The device references go back while the context is still held.
    Units_Free(found);
    Context_Release();
    if (set == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    // Locked only now, since enumerating may open devices and wait on control transfers, which
    // would stall calls on other sets.
    std::lock_guard<std::mutex> lock(setsLock);
    sets.insert(set);
    Live_Add(UsbResource_DeviceSet, 1);
    return set;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA deviceInfo,
                                        const GUID *classGuid, DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    std::lock_guard<std::mutex> lock(setsLock);
    const DeviceSet *set = Set_Find(handle);
    if (set == nullptr) {
        return FALSE;
    }
    if (deviceInfo != nullptr || !Guid_IsUnit(classGuid) || data == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (data->cbSize != InterfaceDataSize) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // With two units, indexes 0 and 1 succeed and 2 ends the caller's loop; an empty set ends it
    // at 0.
    if (memberIndex >= set->units.size()) {
        return Fail(ERROR_NO_MORE_ITEMS);
    }
    data->InterfaceClassGuid = NUVARI_UNIT_INTERFACE_GUID;
    data->Flags = 1; // SPINT_ACTIVE
    // The detail call finds the unit again by this index, so data belongs with the set that filled
    // it.
    data->Reserved = memberIndex;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfo) {
    std::lock_guard<std::mutex> lock(setsLock);
    const DeviceSet *set = Set_Find(handle);
    if (set == nullptr) {
        return FALSE;
    }
    if (data == nullptr || data->cbSize != InterfaceDataSize || deviceInfo != nullptr ||
        data->Reserved >= set->units.size()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const char *path = set->units[data->Reserved].path;
    const size_t length = std::strlen(path);
    // In bytes, terminator included: a path of 80 characters needs 8 + 81 * 2 = 170.
    const DWORD needed = static_cast<DWORD>(DetailFixedSize + (length + 1) * sizeof(WCHAR));
    // Written before the size check, so a first call with null detail and size 0 fails but learns
    // how much to allocate.
    if (requiredSize != nullptr) {
        *requiredSize = needed;
    }
    if (detail == nullptr || detailSize < needed) {
        return Fail(detail == nullptr && detailSize != 0 ? ERROR_INVALID_USER_BUFFER
                                                         : ERROR_INSUFFICIENT_BUFFER);
    }
    // Read only once detailSize is known to cover the structure.
    if (detail->cbSize != DetailFixedSize) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    // Runs through length itself to copy the terminator.
    for (size_t i = 0; i <= length; ++i) {
        detail->DevicePath[i] = static_cast<WCHAR>(static_cast<unsigned char>(path[i]));
    }
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    std::lock_guard<std::mutex> lock(setsLock);
    DeviceSet *set = Set_Find(handle);
    if (set == nullptr) {
        return FALSE;
    }
    // Lookup, erase and delete share one lock, so two threads destroying the same handle cannot
    // both delete it.
    sets.erase(set);
    delete set;
    Live_Add(UsbResource_DeviceSet, -1);
    return TRUE;
}

