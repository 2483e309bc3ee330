// The Win32 subset the library links to on a build with libusb: each call
// goes to the real units over libusb, or, with NUVARI_UNITS=sim, to the
// simulated units. The choice is made once, at the first call, and never
// changes by itself: no unit of the other kind is ever offered instead.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nuvari_simulated/simulated_bus.h"
#include "usb_calls.h"

namespace {

// The calls of the subset, once: the table's fields, the USB platform's
// entries and the simulated units' lookups are all made from this list.
#define NUVARI_SUBSET_CALLS(X)                                                                 \
    X(SetupDiGetClassDevsW)                                                                    \
    X(SetupDiEnumDeviceInterfaces)                                                             \
    X(SetupDiGetDeviceInterfaceDetailW)                                                        \
    X(SetupDiDestroyDeviceInfoList)                                                            \
    X(CreateFileW)                                                                             \
    X(CloseHandle)                                                                             \
    X(LocalAlloc)                                                                              \
    X(LocalFree)                                                                               \
    X(GetLastError)                                                                            \
    X(WinUsb_Initialize)                                                                       \
    X(WinUsb_Free)                                                                             \
    X(WinUsb_SetPipePolicy)                                                                    \
    X(WinUsb_WritePipe)                                                                        \
    X(WinUsb_ReadPipe)

// One implementation of the subset.
struct Win32Calls {
#define NUVARI_CALL_FIELD(name) decltype(&usb::name) name;
    NUVARI_SUBSET_CALLS(NUVARI_CALL_FIELD)
#undef NUVARI_CALL_FIELD
};

const Win32Calls UsbCalls = {
#define NUVARI_CALL_USB(name) usb::name,
    NUVARI_SUBSET_CALLS(NUVARI_CALL_USB)
#undef NUVARI_CALL_USB
};

// With NUVARI_UNITS malformed nothing is present: the set is refused and no
// path opens; the rest is the USB platform's (it holds nothing then).
HDEVINFO Set_Refuse(const GUID *, PCWSTR, HWND, DWORD) {
    Error_Last_Put(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}
HANDLE File_Refuse(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    Error_Last_Put(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

template <typename T> bool Call_Find(void *library, const char *name, T *call) {
    *call = reinterpret_cast<T>(dlsym(library, name));
    return *call != nullptr;
}

// The simulated units' own definitions, looked up in their library (which
// also exports these names; the library's calls are bound to ours by
// version, so both can be loaded at once).
bool Sim_Calls_Find(Win32Calls *calls) {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&Sim_Reset), &info) == 0) {
        return false;
    }
    void *library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    bool found = true;
#define NUVARI_CALL_SIM(name) found = found && Call_Find(library, #name, &calls->name);
    NUVARI_SUBSET_CALLS(NUVARI_CALL_SIM)
#undef NUVARI_CALL_SIM
    dlclose(library); // only drops the count this lookup added; it stays loaded
    return found;
}

struct Choice {
    UsbUnitsChoice kind;
    Win32Calls calls;
};

const Choice &Choice_Get() {
    static const Choice choice = [] {
        Choice made{UsbUnits_Real, UsbCalls};
        const char *units = std::getenv("NUVARI_UNITS");
        if (units == nullptr || *units == 0 || std::strcmp(units, "usb") == 0) {
            return made;
        }
        if (std::strcmp(units, "sim") == 0 && Sim_Calls_Find(&made.calls)) {
            made.kind = UsbUnits_Simulated;
            return made;
        }
        made = Choice{UsbUnits_Invalid, UsbCalls};
        made.calls.SetupDiGetClassDevsW = Set_Refuse;
        made.calls.CreateFileW = File_Refuse;
        return made;
    }();
    return choice;
}

const Win32Calls &Calls() { return Choice_Get().calls; }

} // namespace

extern "C" {

UsbUnitsChoice Usb_Units_Choice(void) { return Choice_Get().kind; }

uint32_t Usb_Units_Get(UsbUnitInfo *units, uint32_t capacity) {
    if (Choice_Get().kind != UsbUnits_Real) {
        return 0;
    }
    libusb_context *context = Context_Acquire();
    if (context == nullptr) {
        return 0;
    }
    std::vector<UnitFound> found;
    Units_Enumerate(context, found);
    for (uint32_t i = 0; i < found.size() && i < capacity && units != nullptr; ++i) {
        units[i] = found[i].info;
    }
    const auto count = static_cast<uint32_t>(found.size());
    Units_Free(found);
    Context_Release();
    return count;
}

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *classGuid, PCWSTR enumerator, HWND parent,
                                     DWORD flags) {
    return Calls().SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
}
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfo,
                                        const GUID *classGuid, DWORD memberIndex,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    return Calls().SetupDiEnumDeviceInterfaces(set, deviceInfo, classGuid, memberIndex, data);
}
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA deviceInfo) {
    return Calls().SetupDiGetDeviceInterfaceDetailW(set, data, detail, detailSize, requiredSize,
                                                    deviceInfo);
}
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    return Calls().SetupDiDestroyDeviceInfoList(set);
}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
    return Calls().CreateFileW(fileName, desiredAccess, shareMode, securityAttributes,
                               creationDisposition, flagsAndAttributes, templateFile);
}
BOOL CloseHandle(HANDLE object) { return Calls().CloseHandle(object); }
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) { return Calls().LocalAlloc(flags, bytes); }
HLOCAL LocalFree(HLOCAL memory) { return Calls().LocalFree(memory); }
DWORD GetLastError(void) { return Calls().GetLastError(); }

BOOL WINAPI WinUsb_Initialize(HANDLE deviceHandle, PWINUSB_INTERFACE_HANDLE interfaceHandle) {
    return Calls().WinUsb_Initialize(deviceHandle, interfaceHandle);
}
BOOL WINAPI WinUsb_Free(WINUSB_INTERFACE_HANDLE interfaceHandle) {
    return Calls().WinUsb_Free(interfaceHandle);
}
BOOL WINAPI WinUsb_SetPipePolicy(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                                 ULONG policyType, ULONG valueLength, PVOID value) {
    return Calls().WinUsb_SetPipePolicy(interfaceHandle, pipeId, policyType, valueLength, value);
}
BOOL WINAPI WinUsb_WritePipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                             PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                             LPOVERLAPPED overlapped) {
    return Calls().WinUsb_WritePipe(interfaceHandle, pipeId, buffer, bufferLength,
                                    lengthTransferred, overlapped);
}
BOOL WINAPI WinUsb_ReadPipe(WINUSB_INTERFACE_HANDLE interfaceHandle, UCHAR pipeId,
                            PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                            LPOVERLAPPED overlapped) {
    return Calls().WinUsb_ReadPipe(interfaceHandle, pipeId, buffer, bufferLength,
                                   lengthTransferred, overlapped);
}

} // extern "C"
