#include "discovery/discovery.h"
#include "platform/pipe_access.h"

HANDLE Device_File_Open(uint32_t index) {
    WCHAR path[DevicePathCapacity];
    if (!Device_Path_Get(path, index)) {
        return nullptr;
    }
    return File_Path_Open(path);
}
