#include <cstring>

#include "discovery/discovery.h"
#include "platform/interface_list.h"

namespace {

// The detail record's fixed part on 64-bit Windows: cbSize and padding.
constexpr DWORD DetailFixedSize = 8;

// Copies a zero-terminated path as a bounded string copy does: up to
// DevicePathCapacity - 1 characters and a terminator. A longer path leaves
// its truncated start in `buffer` and fails.
bool Path_Copy(WCHAR *buffer, const WCHAR *source) {
    size_t length = 0;
    while (source[length] != 0) {
        if (length == DevicePathCapacity - 1) {
            buffer[length] = 0;
            return false;
        }
        buffer[length] = source[length];
        ++length;
    }
    buffer[length] = 0;
    return true;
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
    return Path_Copy(buffer, detail->DevicePath);
}

} // namespace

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
