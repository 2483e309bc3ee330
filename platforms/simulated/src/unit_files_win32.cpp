// Each unit's file lies in a folder of the process's own and holds the bus
// reset and the unit's number, so that the WinUSB side can tell from a file
// handle which unit it stands for. A file goes when its unit is unplugged,
// unless some handle still holds it; the folder goes at reset and at unload.
#include "unit_files_win32.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_link.h"
#include "ledger.h"

namespace {

constexpr size_t PathLengthMax = 1024;
constexpr size_t NameLengthMax = 200; // a name may have 255
constexpr char FileMagic[] = "nuvari-sim";

uint32_t resetNumber = 0;
std::wstring folder; // made on first use; kept for the removal at unload

const std::wstring &Folder() {
    if (folder.empty()) {
        WCHAR temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        folder = L"\\\\?\\" + std::wstring(temp, length <= MAX_PATH ? length : 0) +
                 L"nuvari-sim-" + std::to_wstring(GetCurrentProcessId());
    }
    return folder;
}

void Tree_Remove(const std::wstring &dir, bool removeDir) {
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring path = dir + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                Tree_Remove(path, true);
            } else {
                DeleteFileW(path.c_str()); // a file some handle holds stays
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (removeDir) {
        RemoveDirectoryW(dir.c_str());
    }
}

struct FolderRemoval {
    ~FolderRemoval() {
        if (!folder.empty()) {
            Tree_Remove(folder, true);
        }
    }
} folderRemoval;

// A path of `wanted` characters where the folder allows: a name unique to
// the reset and unit, padded, cut into folders where a name grows too long.
std::wstring Path_Build(size_t wanted, int32_t unit, std::vector<std::wstring> *dirs) {
    std::wstring path =
        Folder() + L"\\r" + std::to_wstring(resetNumber) + L"u" + std::to_wstring(unit);
    size_t nameLength = path.size() - Folder().size() - 1;
    wanted = std::min(wanted, PathLengthMax);
    while (path.size() < wanted) {
        if (nameLength >= NameLengthMax && path.size() + 1 < wanted) {
            dirs->push_back(path);
            path += L'\\';
            nameLength = 0;
        } else {
            path += L'p';
            ++nameLength;
        }
    }
    return path;
}

std::wstring Path_Of(const SimUnit &u) {
    return std::wstring(u.interfacePath.begin(), u.interfacePath.end());
}

bool File_Write(const std::wstring &path, int32_t unit) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%s %u %d\n", FileMagic,
                                     static_cast<unsigned>(resetNumber), static_cast<int>(unit));
    DWORD written = 0;
    const BOOL ok = WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
    return ok && written == static_cast<DWORD>(length);
}

} // namespace

void Unit_Path_Make(BusState &s, int32_t unit) {
    SimUnit &u = s.units[static_cast<size_t>(unit)];
    std::vector<std::wstring> dirs;
    const std::wstring path = Path_Build(u.path.size(), unit, &dirs);
    CreateDirectoryW(Folder().c_str(), nullptr);
    for (const std::wstring &dir : dirs) {
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    u.interfacePath.assign(path.begin(), path.end());
    if (u.facts->present && !File_Write(path, unit)) {
        Violation_Record(s, "simulated platform: cannot make the file of unit %d (error %u)", unit,
                         static_cast<unsigned>(GetLastError()));
    }
}

void Unit_Presence_Note(BusState &s, int32_t unit) {
    const SimUnit &u = s.units[static_cast<size_t>(unit)];
    if (!u.facts->present) {
        DeleteFileW(Path_Of(u).c_str());
    } else if (!File_Write(Path_Of(u), unit)) {
        Violation_Record(s, "simulated platform: cannot make the file of unit %d again (error %u)", unit,
                         static_cast<unsigned>(GetLastError()));
    }
}

// An exclusive open fails with a sharing violation while any handle holds the file.
uint32_t File_Live_Count(BusState &s) {
    uint32_t held = 0;
    for (const SimUnit &u : s.units) {
        const HANDLE probe = CreateFileW(Path_Of(u).c_str(), GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            ++held;
        }
    }
    return held;
}

bool Unit_File_Read(HANDLE file, int32_t *unit) {
    // The library opens its files for overlapped use: read at offset 0 and wait.
    OVERLAPPED at;
    std::memset(&at, 0, sizeof at);
    at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (at.hEvent == nullptr) {
        return false;
    }
    char text[64] = {};
    DWORD got = 0;
    BOOL ok = ReadFile(file, text, sizeof text - 1, nullptr, &at);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        ok = TRUE;
    }
    ok = ok && GetOverlappedResult(file, &at, &got, TRUE);
    CloseHandle(at.hEvent);
    if (!ok || got >= sizeof text) {
        return false;
    }
    text[got] = '\0';
    char magic[16];
    unsigned reset = 0;
    int number = -1;
    if (std::sscanf(text, "%15s %u %d", magic, &reset, &number) != 3 ||
        std::strcmp(magic, FileMagic) != 0 || reset != resetNumber || number < 0) {
        return false;
    }
    *unit = number;
    return true;
}

void Unit_Files_Clear() {
    ++resetNumber;
    Tree_Remove(Folder(), false);
}
