// Every Windows test program ends only once none of its threads is still
// starting. 32-bit Wine (8.0) kills the whole process with SIGSEGV when the
// process ends while a thread is still being set up: the signal that ends
// the thread is handled before Wine has saved the thread's libc segment, and
// the handler faults on it (docs/windows.md). GoogleTest starts such a thread
// late: the first SCOPED_TRACE of a thread makes a watcher thread for it, so
// a test that passed, with a trace near its end, could crash as it exits.
//
// A thread counts as started once the loader has called it in with
// DLL_THREAD_ATTACH; the program's end waits (at most WaitMostMs) until every
// other thread of the process has started or ended. Compiled into every
// program that links GoogleTest's main (cmake/windows.cmake).
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

namespace {

constexpr DWORD WaitMostMs = 5000;

// Statically made: threads may attach before any constructor of ours runs.
SRWLOCK startedLock = SRWLOCK_INIT;

struct Started_Hold {
    Started_Hold() { AcquireSRWLockExclusive(&startedLock); }
    ~Started_Hold() { ReleaseSRWLockExclusive(&startedLock); }
    Started_Hold(const Started_Hold &) = delete;
    Started_Hold &operator=(const Started_Hold &) = delete;
};

// Threads running now that the loader has called in; made on first use.
std::unordered_set<DWORD> &Started() {
    static std::unordered_set<DWORD> *started = new std::unordered_set<DWORD>;
    return *started;
}

void NTAPI Thread_Notify(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_DETACH) {
        return;
    }
    const Started_Hold hold;
    if (reason != DLL_THREAD_DETACH) { // the main thread comes in with the process
        Started().insert(GetCurrentThreadId());
    } else {
        Started().erase(GetCurrentThreadId()); // its ID may be handed out again
    }
}

bool Thread_Ended(DWORD id) {
    HANDLE thread = OpenThread(SYNCHRONIZE, FALSE, id);
    if (thread == nullptr) {
        return true; // gone already
    }
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// A thread of this process that is neither started nor ended, or 0.
DWORD Thread_Starting() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const DWORD process = GetCurrentProcessId();
    const DWORD self = GetCurrentThreadId();
    DWORD starting = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more && starting == 0;
         more = Thread32Next(snapshot, &entry)) {
        const DWORD id = entry.th32ThreadID;
        if (entry.th32OwnerProcessID != process || id == self) {
            continue;
        }
        bool started = false;
        {
            const Started_Hold hold;
            started = Started().count(id) != 0;
        }
        if (!started && !Thread_Ended(id)) {
            starting = id;
        }
    }
    CloseHandle(snapshot);
    return starting;
}

void Threads_Started_Wait() {
    const ULONGLONG until = GetTickCount64() + WaitMostMs;
    DWORD starting;
    while ((starting = Thread_Starting()) != 0) {
        if (GetTickCount64() >= until) {
            std::fprintf(stderr, "thread %lu still not started after %lu ms; ending anyway\n",
                         static_cast<unsigned long>(starting),
                         static_cast<unsigned long>(WaitMostMs));
            return;
        }
        Sleep(1);
    }
}

// Before the exit reaches ExitProcess, which ends the other threads.
const int registered = std::atexit(Threads_Started_Wait);

} // namespace

// The loader calls the callbacks the C runtime lists between its markers.
extern "C" __attribute__((section(".CRT$XLF"), used))
const PIMAGE_TLS_CALLBACK nuvariThreadStartNotify = Thread_Notify;
