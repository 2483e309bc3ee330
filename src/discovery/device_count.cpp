/*
 * Counts present unit interfaces by probing a fresh list from index 0 until a lookup fails or
 * MaxEnumeratedInterfaces is reached.
 */
#include "discovery/discovery.h"
#include "platform/interface_list.h"

uint32_t Device_Count() {
    const HDEVINFO list = Interface_List_Get();
    if (list == INVALID_HANDLE_VALUE) {
        return 0;
    }
    uint32_t count = 0;
    SP_DEVICE_INTERFACE_DATA data;
    // With 3 interfaces, indices 0 to 2 succeed and 3 fails, leaving count at 3.
    while (count < MaxEnumeratedInterfaces && Interface_Data_Get(list, count, &data)) {
        ++count;
    }
    Interface_List_Destroy(list);
    return count;
}
