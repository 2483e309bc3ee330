// SetupAPI and local memory, as discovery uses them: the present interfaces
// of the unit interface class, their detail records, and the detail block.
#ifndef NUVARI_PLATFORM_INTERFACE_LIST_H
#define NUVARI_PLATFORM_INTERFACE_LIST_H

#include <cstdint>

#include "platform/platform.h"

// The device interface class under which units are enumerated.
extern const GUID UnitInterfaceGuid;

// A set of the unit interfaces present now; INVALID_HANDLE_VALUE on failure.
HDEVINFO Interface_List_Get();
void Interface_List_Destroy(HDEVINFO list);

// Fills `data` (cbSize set here) for member `index` of the list; false when
// there is no such member or the call fails.
bool Interface_Data_Get(HDEVINFO list, uint32_t index, SP_DEVICE_INTERFACE_DATA *data);

// The detail record call: with a null detail and size 0 it is the size query.
bool Interface_Detail_Get(HDEVINFO list, SP_DEVICE_INTERFACE_DATA *data,
                          SP_DEVICE_INTERFACE_DETAIL_DATA_W *detail, DWORD detailSize,
                          DWORD *requiredSize);

DWORD Error_Last_Get();

// A fixed local memory block, or null.
void *Memory_Block_Alloc(size_t bytes);
void Memory_Block_Free(void *block);

#endif
