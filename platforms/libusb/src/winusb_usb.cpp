// Files and WinUSB over libusb: CreateFileW opens the USB device behind an
// interface path, WinUsb_Initialize claims its interface (one holder, as
// WinUSB allows), the pipes are bulk transfers with the time-out the pipe's
// policy sets.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "nuvari_unit.h"
#include "usb_platform.h"

namespace {

// Turns Win32 file, memory and WinUSB calls into libusb ones, and keeps a set of the live objects
// of each kind. CreateFileW finds the unit by path and opens it, WinUsb_Initialize claims the
// interface on that file, and the pipe calls then transfer through the resulting handle. A handle
// is a plain pointer that is looked up in its set before it is dereferenced, so a null or unknown
// one is refused without its memory being read. An open file also holds the libusb context until
// CloseHandle gives it back.
struct UsbHandle;

// Owns the open libusb device and one hold on the context. The unit's info is a copy, because the
// enumeration it came from is freed before CreateFileW returns.
struct FileHandle {
    libusb_device_handle *device;
    UsbUnitInfo info;
    UsbHandle *usb; // the WinUSB handle on this file, if any
};

// One claimed interface. The file is not owned: it outlives this handle, since CloseHandle
// releases the interface before deleting the file.
struct UsbHandle {
    FileHandle *file;
    unsigned timeoutMs[2]; // OUT pipe, IN pipe; 0 waits forever, as on Windows
    // 0 when libusb could not tell the size; reads are then not rounded up to whole packets.
    int inPacketSize;
};

// Guards the four sets below and the fields of the objects in them. It is not recursive, so a
// helper called with it held must not take it again.
std::mutex handlesLock;
std::set<FileHandle *> files;
std::set<UsbHandle *> usbs;
std::set<std::string> deniedPaths; // the last open of these lacked permission
std::set<void *> blocks;

// Returns FALSE so that a caller can set the error and leave in one statement; it serves the bool
// helpers as well.
BOOL Fail(DWORD error) {
    Error_Last_Put(error);
    return FALSE;
}

// Call only with a failed status: success would fall into the default and read as a general
// failure.
DWORD Transfer_Error(int status) {
    switch (status) {
    case LIBUSB_ERROR_TIMEOUT:
        return ERROR_SEM_TIMEOUT;
    case LIBUSB_ERROR_NO_DEVICE:
        return ERROR_DEVICE_NOT_CONNECTED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The interface path as ASCII; false for a null, non-ASCII or overlong one.
bool Path_Ascii(LPCWSTR wide, char (&path)[USB_PATH_CAPACITY]) {
    if (wide == nullptr) {
        return false;
    }
    // The terminator has to fall inside the array, so the longest path accepted has
    // USB_PATH_CAPACITY - 1 characters.
    for (size_t i = 0; i < USB_PATH_CAPACITY; ++i) {
        if (wide[i] > 0x7F) {
            return false;
        }
        path[i] = static_cast<char>(wide[i]);
        if (wide[i] == 0) {
            return true;
        }
    }
    return false;
}

// What a pipe call needs of its handle, copied out under the lock so that
// the transfer itself runs unlocked (slots transfer at the same time).
struct PipeTarget {
    libusb_device_handle *device;
    unsigned timeoutMs;
    int inPacketSize;
};

// Any pipe other than the IN pipe picks the OUT time-out here; Pipe_Call_Begin refuses a wrong
// pipe right afterwards, before the value is used.
bool Pipe_Target_Get(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, PipeTarget *target) {
    std::lock_guard<std::mutex> lock(handlesLock);
    auto *usb = static_cast<UsbHandle *>(handle);
    if (usbs.count(usb) == 0) {
        Error_Last_Put(ERROR_INVALID_HANDLE);
        return false;
    }
    *target = PipeTarget{usb->file->device, usb->timeoutMs[pipe == NUVARI_UNIT_IN_PIPE ? 1 : 0],
                         usb->inPacketSize};
    return true;
}

// The checks a read and a write share: nothing transferred yet, a live
// handle, then the pipe of the call's direction, no overlap, a buffer.
bool Pipe_Call_Begin(WINUSB_INTERFACE_HANDLE handle, UCHAR pipe, UCHAR directionPipe,
                     PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                     LPOVERLAPPED overlapped, PipeTarget *target) {
    if (lengthTransferred != nullptr) {
        *lengthTransferred = 0;
    }
    if (!Pipe_Target_Get(handle, pipe, target)) {
        return false;
    }
    // Comes after the handle lookup, so a dead handle reports ERROR_INVALID_HANDLE even when other
    // arguments are wrong too. A null buffer passes when its length is 0.
    if (pipe != directionPipe || overlapped != nullptr || (buffer == nullptr && bufferLength > 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return true;
}

// The caller holds handlesLock. Clearing the file's pointer lets WinUsb_Initialize claim the
// interface again on the same file; the handle is gone after this call.
void Interface_Release(UsbHandle *usb) {
    libusb_release_interface(usb->file->device, usb->file->info.interfaceNumber);
    usb->file->usb = nullptr;
    usbs.erase(usb);
    delete usb;
    Live_Add(UsbResource_UsbHandle, -1);
}

} // namespace

void Path_State_Get(const char *path, int *held, int *accessDenied) {
    std::lock_guard<std::mutex> lock(handlesLock);
    *held = 0;
    // Only claimed interfaces count: a file opened without WinUsb_Initialize does not make its
    // path held.
    for (const UsbHandle *usb : usbs) {
        *held = *held || std::strcmp(usb->file->info.path, path) == 0;
    }
    *accessDenied = deniedPaths.count(path) != 0 ? 1 : 0;
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE templateFile) {
    char path[USB_PATH_CAPACITY];
    // Both read and write access must be asked for; further access bits are ignored, as are the
    // share mode, the security attributes and the flags.
    if (creationDisposition != OPEN_EXISTING || templateFile != nullptr ||
        (desiredAccess & (GENERIC_READ | GENERIC_WRITE)) != (GENERIC_READ | GENERIC_WRITE)) {
        Error_Last_Put(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (!Path_Ascii(fileName, path)) {
        Error_Last_Put(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    libusb_context *context = Context_Acquire();
    if (context == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    std::vector<UnitFound> units;
    // Stays in force when the enumeration works but no unit has this path.
    DWORD error = ERROR_FILE_NOT_FOUND;
    FileHandle *file = nullptr;
    if (Units_Enumerate(context, units)) {
        for (const UnitFound &unit : units) {
            if (std::strcmp(unit.info.path, path) != 0) {
                continue;
            }
            libusb_device_handle *device = nullptr;
            const int status = libusb_open(unit.device, &device);
            // Taken after the open, so other threads' calls do not wait for the device to open.
            std::lock_guard<std::mutex> lock(handlesLock);
            if (status == LIBUSB_ERROR_ACCESS) {
                deniedPaths.insert(path);
                error = ERROR_ACCESS_DENIED;
            } else if (status != LIBUSB_SUCCESS) {
                error = status == LIBUSB_ERROR_NO_DEVICE ? ERROR_FILE_NOT_FOUND
                                                         : ERROR_GEN_FAILURE;
            } else {
                // A successful open ends an earlier refusal, so Path_State_Get reports only the
                // latest outcome.
                deniedPaths.erase(path);
                file = new FileHandle{device, unit.info, nullptr};
                files.insert(file);
                Live_Add(UsbResource_FileHandle, 1);
            }
            break;
        }
    } else {
        // Saved now because the clean-up below runs before the error is set for the caller.
        error = Error_Last_Take();
    }
    // The opened device survives this: libusb_open takes a reference of its own.
    Units_Free(units);
    if (file == nullptr) {
        Context_Release();
        // Set last, so nothing in the clean-up can replace the error the caller reads.
        Error_Last_Put(error);
        return INVALID_HANDLE_VALUE;
    }
    return file; // keeps its hold on the context until CloseHandle
}

BOOL CloseHandle(HANDLE object) {
    {
        std::lock_guard<std::mutex> lock(handlesLock);
        auto *file = static_cast<FileHandle *>(object);
        if (files.count(file) == 0) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        // Windows keeps the interface while a WinUSB handle is live; a file
        // closed first takes it along here, so nothing stays claimed.
        if (file->usb != nullptr) {
            Interface_Release(file->usb);
        }
        // The interface must be released before this, as libusb needs the open device for it.
        libusb_close(file->device);
        files.erase(file);
        delete file;
        Live_Add(UsbResource_FileHandle, -1);
    }
    // Runs after the device is closed, since the last release ends libusb, and outside the block
    // above, so handlesLock is not held meanwhile.
    Context_Release();
    return TRUE;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
    // malloc(0) may return null, which would read as out of memory, so an empty request gets one
    // byte. Flags other than LMEM_FIXED allocate nothing.
    void *block = flags == LMEM_FIXED ? std::malloc(bytes == 0 ? 1 : bytes) : nullptr;
    if (block == nullptr) {
        Error_Last_Put(flags == LMEM_FIXED ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(handlesLock);
    blocks.insert(block);
    Live_Add(UsbResource_MemoryBlock, 1);
    return block;
}

// Follows the Win32 convention: null means freed, and the same pointer back means failure.
HLOCAL LocalFree(HLOCAL memory) {
    if (memory == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(handlesLock);
    // Erasing is also the check: a block freed twice or not made by LocalAlloc is not in the set
    // and never reaches free.
    if (blocks.erase(memory) == 0) {
        Error_Last_Put(ERROR_INVALID_HANDLE);
        return memory;
    }
    std::free(memory);
    Live_Add(UsbResource_MemoryBlock, -1);
    return nullptr;
}

DWORD GetLastError(void) { return Error_Last_Take(); }

BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    std::lock_guard<std::mutex> lock(handlesLock);
    auto *file = static_cast<FileHandle *>(deviceHandle);
    if (files.count(file) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // One WinUSB handle per file. A second file on the same unit gets past this and is refused by
    // the claim below.
    if (interfaceHandle == nullptr || file->usb != nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const int status = libusb_claim_interface(file->device, file->info.interfaceNumber);
    if (status != LIBUSB_SUCCESS) {
        // Another holder (this process's or another's) has the interface.
        return Fail(status == LIBUSB_ERROR_BUSY        ? ERROR_ACCESS_DENIED
                    : status == LIBUSB_ERROR_NO_DEVICE ? ERROR_DEVICE_NOT_CONNECTED
                                                       : ERROR_GEN_FAILURE);
    }
    // libusb returns a negative code when it cannot find the endpoint; that is stored as 0 below.
    const int packet = libusb_get_max_packet_size(libusb_get_device(file->device),
                                                  NUVARI_UNIT_IN_PIPE);
    auto *usb = new UsbHandle{file, {0, 0}, packet > 0 ? packet : 0};
    file->usb = usb;
    usbs.insert(usb);
    Live_Add(UsbResource_UsbHandle, 1);
    *interfaceHandle = usb;
    return TRUE;
}

// Leaves the file open, so it can be initialized again or closed.
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    std::lock_guard<std::mutex> lock(handlesLock);
    auto *usb = static_cast<UsbHandle *>(interfaceHandle);
    if (usbs.count(usb) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    Interface_Release(usb);
    return TRUE;
}

BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 ULONG policyType, ULONG valueLength, PVOID value) {
    std::lock_guard<std::mutex> lock(handlesLock);
    auto *usb = static_cast<UsbHandle *>(interfaceHandle);
    if (usbs.count(usb) == 0) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The time-out is the only policy supported, given as one ULONG for one of the unit's two
    // pipes.
    if (policyType != PIPE_TRANSFER_TIMEOUT || valueLength != sizeof(ULONG) || value == nullptr ||
        (pipeId != NUVARI_UNIT_OUT_PIPE && pipeId != NUVARI_UNIT_IN_PIPE)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    ULONG timeoutMs = 0;
    // Copied bytewise because the caller's pointer is untyped and need not be aligned for a ULONG.
    std::memcpy(&timeoutMs, value, sizeof timeoutMs);
    // Pipe calls copy the time-out when they begin, so a transfer already running keeps the old
    // one.
    usb->timeoutMs[pipeId == NUVARI_UNIT_IN_PIPE ? 1 : 0] = timeoutMs;
    return TRUE;
}

BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                             ULONG bufferLength, PULONG lengthTransferred,
                             LPOVERLAPPED overlapped) {
    PipeTarget target;
    if (!Pipe_Call_Begin(interfaceHandle, pipeId, NUVARI_UNIT_OUT_PIPE, buffer, bufferLength,
                         lengthTransferred, overlapped, &target)) {
        return FALSE;
    }
    int sent = 0;
    const int status = libusb_bulk_transfer(target.device, pipeId, buffer,
                                            static_cast<int>(bufferLength), &sent,
                                            target.timeoutMs);
    // Set on failure too: a write that times out may have sent part of its data.
    if (lengthTransferred != nullptr) {
        *lengthTransferred = static_cast<ULONG>(sent);
    }
    return status == LIBUSB_SUCCESS ? TRUE : Fail(Transfer_Error(status));
}

BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId, PUCHAR buffer,
                            ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED overlapped) {
    PipeTarget target;
    if (!Pipe_Call_Begin(interfaceHandle, pipeId, NUVARI_UNIT_IN_PIPE, buffer, bufferLength,
                         lengthTransferred, overlapped, &target)) {
        return FALSE;
    }
    // A unit may send more than was asked for; the read asks for whole
    // packets so that libusb does not fail it as an overflow, and delivers
    // what fits, as WinUSB does.
    uint8_t bounce[4096];
    const ULONG packet = static_cast<ULONG>(target.inPacketSize);
    // Rounds up to a multiple of the packet size: 100 bytes with 64-byte packets gives 163 / 64 *
    // 64 = 128, while 128 stays 128.
    const ULONG whole =
        packet == 0 ? bufferLength : (bufferLength + packet - 1) / packet * packet;
    // The 100-byte read above goes through the bounce buffer. With 512-byte packets, 5000 rounds
    // to 5120, more than the 4096 available, so that read goes straight into the caller's buffer
    // at its own length.
    const bool bounced = whole > bufferLength && whole <= sizeof bounce;
    int got = 0;
    const int status = libusb_bulk_transfer(target.device, pipeId, bounced ? bounce : buffer,
                                            static_cast<int>(bounced ? whole : bufferLength),
                                            &got, target.timeoutMs);
    // If 128 bytes arrive for a 100-byte buffer, 100 are delivered and 28 dropped; they are not
    // kept for the next read.
    ULONG delivered = static_cast<ULONG>(got) < bufferLength ? static_cast<ULONG>(got) : bufferLength;
    // Does not depend on the status, so bytes that arrived before a time-out still reach the
    // caller, along with their count.
    if (bounced && delivered > 0) {
        std::memcpy(buffer, bounce, delivered);
    }
    if (lengthTransferred != nullptr) {
        *lengthTransferred = delivered;
    }
    return status == LIBUSB_SUCCESS ? TRUE : Fail(Transfer_Error(status));
}
