/*
 * Wraps the SetupAPI calls that list unit interfaces, together with the error code and memory
 * block that reading a detail record needs. A list is obtained first, queried for a member's data
 * and then its detail, and destroyed last.
 */
#include "platform/interface_list.h"

#include "nuvari_unit.h"

const GUID UnitInterfaceGuid = NUVARI_UNIT_INTERFACE_GUID;

namespace {
// The cbSize SetupAPI checks: 32 bytes on 64-bit Windows, 28 on 32-bit.
constexpr DWORD SetupDataSize = sizeof(SP_DEVICE_INTERFACE_DATA);
static_assert(SetupDataSize == (sizeof(void *) == 8 ? 32 : 28), "SetupAPI's record layout expected");
} // namespace

HDEVINFO Interface_List_Get() {
    // DIGCF_DEVICEINTERFACE makes the GUID count as an interface class rather than a setup class;
    // DIGCF_PRESENT leaves out units that are no longer connected.
    return SetupDiGetClassDevsW(&UnitInterfaceGuid, nullptr, nullptr,
                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
}

void Interface_List_Destroy(HDEVINFO list) { SetupDiDestroyDeviceInfoList(list); }

bool Interface_Data_Get(HDEVINFO list, uint32_t index, SP_DEVICE_INTERFACE_DATA *data) {
    data->cbSize = SetupDataSize;
    return SetupDiEnumDeviceInterfaces(list, nullptr, &UnitInterfaceGuid, index, data) != FALSE;
}

bool Interface_Detail_Get(HDEVINFO list, SP_DEVICE_INTERFACE_DATA *data,
                          SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail, DWORD detailSize,
                          DWORD *requiredSize) {
    // A size query also ends in false, with ERROR_INSUFFICIENT_BUFFER as the last error and the
    // size in *requiredSize.
    return SetupDiGetDeviceInterfaceDetailW(list, data, detail, detailSize, requiredSize,
                                            nullptr) != FALSE;
}

// Read this straight after the failing call, since a later API call may overwrite the value.
DWORD Error_Last_Get() { return GetLastError(); }

// LMEM_FIXED makes the result a usable pointer, but the bytes are not zeroed.
void *Memory_Block_Alloc(size_t bytes) { return LocalAlloc(LMEM_FIXED, bytes); }

void Memory_Block_Free(void *block) { LocalFree(block); }
