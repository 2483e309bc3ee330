// The Win32 subset the library links to on a build with libusb: each call
// goes to the real units over the USB platform, or, with NUVARI_UNITS=sim, to
// the simulated units. The choice is made once, at the first call, and never
// changes by itself: no unit of the other kind is ever offered instead. Only
// the chosen platform is loaded; neither platform knows of the other.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nuvari_choice/units_choice.h"
#include "nuvari_win32/win32.h"

namespace {

// The calls of the subset, once: the table's fields, the refusals and the
// platforms' lookups are all made from this list.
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
#define NUVARI_CALL_FIELD(name) decltype(&::name) name;
    NUVARI_SUBSET_CALLS(NUVARI_CALL_FIELD)
#undef NUVARI_CALL_FIELD
};

// With no units (NUVARI_UNITS malformed, or its platform missing) nothing is
// present: the set is refused, no path opens, every other call fails as on
// a handle that does not exist. No platform is loaded for that.
thread_local DWORD lastError = 0;

template <typename Call> struct Refusal;
template <typename R, typename... Args> struct Refusal<R (*)(Args...)> {
    static R WINAPI Call(Args...) {
        lastError = ERROR_INVALID_HANDLE;
        return R{};
    }
};
HDEVINFO WINAPI Set_Refuse(const GUID *, PCWSTR, HWND, DWORD) {
    lastError = ERROR_INVALID_PARAMETER;
    return INVALID_HANDLE_VALUE;
}
HANDLE File_Refuse(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    lastError = ERROR_FILE_NOT_FOUND;
    return INVALID_HANDLE_VALUE;
}
DWORD Error_Refused_Get(void) { return lastError; }

Win32Calls Calls_Refusing() {
    Win32Calls calls{
#define NUVARI_CALL_REFUSE(name) Refusal<decltype(&::name)>::Call,
        NUVARI_SUBSET_CALLS(NUVARI_CALL_REFUSE)
#undef NUVARI_CALL_REFUSE
    };
    calls.SetupDiGetClassDevsW = Set_Refuse;
    calls.CreateFileW = File_Refuse;
    calls.GetLastError = Error_Refused_Get;
    return calls;
}

template <typename T> bool Call_Find(void *library, const char *name, T *call) {
    *call = reinterpret_cast<T>(dlsym(library, name));
    return *call != nullptr;
}

// A platform's own definitions of the subset, looked up in its library beside
// this one (the same object as a program that linked the platform itself
// has). Each platform exports the Win32 names under a version of its own, so
// its calls inside itself bind to its own definitions, never to ours. The
// library stays loaded for the life of the process.
bool Platform_Load(const char *file, Win32Calls *calls) {
    Dl_info self;
    if (dladdr(reinterpret_cast<void *>(&Platform_Load), &self) == 0 || self.dli_fname == nullptr) {
        return false;
    }
    std::string path = self.dli_fname;
    path.erase(path.find_last_of('/') + 1);
    void *library = dlopen((path + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return false;
    }
    bool found = true;
#define NUVARI_CALL_FIND(name) found = found && Call_Find(library, #name, &calls->name);
    NUVARI_SUBSET_CALLS(NUVARI_CALL_FIND)
#undef NUVARI_CALL_FIND
    return found;
}

struct Choice {
    UnitsChoice kind;
    Win32Calls calls;
};

const Choice &Choice_Get() {
    static const Choice choice = [] {
        Choice made{UnitsChoice_Invalid, {}};
        const char *units = std::getenv("NUVARI_UNITS");
        if (units == nullptr || *units == 0 || std::strcmp(units, "usb") == 0) {
            made.kind = UnitsChoice_Real;
            if (Platform_Load(NUVARI_CHOICE_USB_FILE, &made.calls)) {
                return made;
            }
        } else if (std::strcmp(units, "sim") == 0) {
            made.kind = UnitsChoice_Simulated;
            if (Platform_Load(NUVARI_CHOICE_SIMULATED_FILE, &made.calls)) {
                return made;
            }
        }
        return Choice{UnitsChoice_Invalid, Calls_Refusing()};
    }();
    return choice;
}

const Win32Calls &Calls() { return Choice_Get().calls; }

} // namespace

extern "C" {

UnitsChoice Units_Choice_Get(void) { return Choice_Get().kind; }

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

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE templateFile) {
    return Calls().CreateFileW(fileName, desiredAccess, shareMode, securityAttributes,
                               creationDisposition, flagsAndAttributes, templateFile);
}
BOOL WINAPI CloseHandle(HANDLE object) { return Calls().CloseHandle(object); }
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) { return Calls().LocalAlloc(flags, bytes); }
HLOCAL WINAPI LocalFree(HLOCAL memory) { return Calls().LocalFree(memory); }
DWORD WINAPI GetLastError(void) { return Calls().GetLastError(); }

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
