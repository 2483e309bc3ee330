// The enumeration of unit interfaces: how many are present, and the path of
// the one at an index. The detail record comes from the platform, so its
// reported size and contents are checked before they are used.
#include <cstddef>
#include <cstring>

#include "discovery/discovery.h"
#include "platform/interface_list.h"

namespace {

// The detail record's fixed part, the cbSize SetupAPI expects: 8 on 64-bit
// Windows (cbSize and padding), 6 on 32-bit, where its records are packed.
constexpr DWORD DetailFixedSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
constexpr size_t DetailPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
// The largest detail a path that fits our buffer can need.
constexpr DWORD DetailSizeMax =
    static_cast<DWORD>(DetailPathOffset + DevicePathCapacity * sizeof(WCHAR));

// Copies a zero-terminated path as a bounded string copy does: up to
// DevicePathCapacity - 1 characters and a terminator. A longer path leaves
// its truncated start in `buffer` and fails. `sourceCapacity` bounds the
// read to the detail block: a path the platform left unterminated fails.
bool Path_Copy(WCHAR *buffer, const WCHAR *source, size_t sourceCapacity) {
    size_t length = 0;
    while (length < sourceCapacity && source[length] != 0) {
        if (length == DevicePathCapacity - 1) {
            buffer[length] = 0;
            return false;
        }
        buffer[length] = source[length];
        ++length;
    }
    buffer[length] = 0;
    return length < sourceCapacity;
}

// The steps that need the list; *block receives the detail block, if any,
// for the caller to free after the list is destroyed.
bool Path_Lookup(HDEVINFO list, uint32_t index, WCHAR *buffer, void **block) {
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    if (!Interface_Data_Get(list, index, &data)) {
        return false;
    }
    DWORD required = 0;
    if (Interface_Detail_Get(list, &data, nullptr, 0, &required) ||
        Error_Last_Get() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    // Below the fixed part, writing cbSize would overrun the block; above the
    // largest path we accept, the path cannot fit, so nothing is allocated.
    if (required < DetailFixedSize || required > DetailSizeMax) {
        return false;
    }
    *block = Memory_Block_Alloc(required);
    if (*block == nullptr) {
        return false;
    }
    std::memset(*block, 0, required);
    auto *detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(*block);
    detail->cbSize = DetailFixedSize;
    if (!Interface_Detail_Get(list, &data, detail, required, nullptr)) {
        return false;
    }
    return Path_Copy(buffer, detail->DevicePath, (required - DetailPathOffset) / sizeof(WCHAR));
}

} // namespace

uint32_t Device_Count() {
    const HDEVINFO list = Interface_List_Get();
    if (list == INVALID_HANDLE_VALUE) {
        return 0;
    }
    uint32_t count = 0;
    SP_DEVICE_INTERFACE_DATA data;
    while (count < MaxEnumeratedInterfaces && Interface_Data_Get(list, count, &data)) {
        ++count;
    }
    Interface_List_Destroy(list);
    return count;
}

bool Device_Path_Get(WCHAR *buffer, uint32_t index) {
    const HDEVINFO list = Interface_List_Get();
    if (list == INVALID_HANDLE_VALUE) {
        return false;
    }
    void *block = nullptr;
    const bool found = Path_Lookup(list, index, buffer, &block);
    Interface_List_Destroy(list);
    if (block != nullptr) {
        Memory_Block_Free(block);
    }
    return found;
}
