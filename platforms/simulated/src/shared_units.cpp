// The state file of the shared units. It lives in $XDG_RUNTIME_DIR (else in
// a folder of the user's own under the temporary folder), mode 0600, and is
// outside input: it is used only when its magic, layout, size, boot and
// contents check out, and is otherwise replaced, by a rename, with a fresh
// file, so that a process still mapping the old one never faults. Creators
// take turns through flock on the file and retry when a replacement moved in
// meanwhile, so two that start at once end up with the same file. A file
// that cannot be opened, is another user's, or whose lock a live process
// keeps is never replaced: that is an error, and there are no units.
//
// A file deleted, replaced or shrunk under a running process takes its units
// with it: the process neither reads a ghost unit nor dies of a page that is
// no longer there. A look at the file (fstat) is a system call, dearer than
// a whole transfer, so a call looks only when the last look is a few
// milliseconds old; a touch of a page past a shrunken file's end (SIGBUS) is
// caught and finds the file shrunk at once.
#include "shared_units.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "state_file.h"

namespace {

constexpr char FileName[] = "nuvari-sim-units";
// Holder locks lie beyond the file's end, never written: a byte per unit and
// plug generation.
constexpr off_t HolderLockBase = off_t{1} << 30;
// A starting program waits this long for the file's lock. Every holder keeps
// it for a moment only; one kept longer is stopped, in a debugger, or dead.
constexpr uint32_t AttachWaitMs = 1000;
constexpr int AttachAttempts = 8;

// How old the last look at the file may be before a call looks again.
constexpr uint64_t FileLookMs = 2;

StateFile *mapped = nullptr;
bool busySaid = false; // said once while the lock stays kept, again after it came back
uint64_t lastLookMs = 0;
// This process's id, asked once: the system call costs as much as a transfer.
int32_t attachedPid = 0;

// The mapping a page fault may hit and its file, for the signal handler
// below; whether one did.
std::atomic<char *> faultable{nullptr};
std::atomic<int> faultableFd{-1};
std::atomic<bool> shrunk{false};
size_t pageBytes = 4096;
static_assert(std::atomic<char *>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "read by a signal handler");
struct sigaction othersBusFault;

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "simulated units: %s\n", text);
}

// No descriptor of ours is 0, 1 or 2: in a program started with a standard
// stream closed, its output would otherwise go into our file.
int Fd_Above_Standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

// The kernel's id of this boot: the bus clock starts again at each boot.
void Boot_Id_Get(char id[StateBootIdLength + 1]) {
    std::memset(id, 0, StateBootIdLength + 1);
    const int fd = Fd_Above_Standard(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (fd >= 0) {
        if (read(fd, id, StateBootIdLength) != static_cast<ssize_t>(StateBootIdLength)) {
            std::memset(id, 0, StateBootIdLength + 1);
        }
        close(fd);
    }
}

// $XDG_RUNTIME_DIR, else a folder of our own under the temporary folder; empty
// (with a message) when the folder is someone else's or cannot be made.
std::string Folder_Get() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return runtime;
    }
    const char *temp = std::getenv("TMPDIR");
    const std::string folder = std::string(temp != nullptr && temp[0] == '/' ? temp : "/tmp") +
                               "/nuvari-sim-" + std::to_string(getuid());
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        Say("cannot make the folder %s: %s; no units", folder.c_str(), std::strerror(errno));
        return "";
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        Say("%s is not a folder of this user's alone; not using it: no units", folder.c_str());
        return "";
    }
    return folder;
}

bool Lock_Init(pthread_mutex_t *lock) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    const bool ok = pthread_mutex_init(lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

// Takes the lock; false when it does not come within waitMs (0: unless it is
// free now). A holder that died leaves it to us: the table is checked, and
// made afresh when the death left it unsound.
bool Lock_Take(StateFile *file, uint32_t waitMs) {
    int taken = pthread_mutex_trylock(&file->lock); // the common case: nobody holds it
    if (taken == EBUSY && waitMs != 0) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += static_cast<time_t>(waitMs / 1000);
        until.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        taken = pthread_mutex_timedlock(&file->lock, &until);
    }
    if (taken == EOWNERDEAD) {
        pthread_mutex_consistent(&file->lock);
        if (!Unit_Table_Sound(file->table)) {
            uint8_t ids[UnitsSharedMax];
            uint32_t count = 0;
            Unit_Ids_From_Env(ids, &count);
            Unit_Table_Fill(file->table, ids, count);
            Say("a program ended while changing the units; they are fresh units now");
        }
        taken = 0;
    }
    if (taken != 0) {
        return false;
    }
    file->lockPid = attachedPid != 0 ? attachedPid : Process_Id_Get();
    return true;
}

// The process that keeps the lock we did not get, when it is alive; else 0.
int32_t Lock_Keeper_Get(const StateFile *file) {
    const int32_t pid = file->lockPid;
    return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) ? pid : 0;
}

// A touch of a page past the end of a shrunken state file: those pages are
// replaced with zeroed memory (the interrupted call goes on over zeros, which
// no unit's checks pass) and the file is found shrunk at the next call. The
// pages the file still has stay, so a lock there is let go as usual. A fault
// anywhere else goes to the handler there was before.
extern "C" void Bus_Fault_Catch(int signal, siginfo_t *info, void *context) {
    char *at = faultable.load();
    char *address = static_cast<char *>(info->si_addr);
    const size_t mappedBytes = (sizeof(StateFile) + pageBytes - 1) / pageBytes * pageBytes;
    if (at != nullptr && address >= at && address < at + mappedBytes) {
        struct stat st;
        size_t kept = 0;
        if (fstat(faultableFd.load(), &st) == 0 && st.st_size > 0) {
            kept = (static_cast<size_t>(st.st_size) + pageBytes - 1) / pageBytes * pageBytes;
        }
        if (kept >= mappedBytes || static_cast<size_t>(address - at) < kept ||
            mmap(at + kept, mappedBytes - kept, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            shrunk.store(true);
            return; // the touch is made again, now on memory that is there
        }
    }
    if ((othersBusFault.sa_flags & SA_SIGINFO) != 0 && othersBusFault.sa_sigaction != nullptr) {
        othersBusFault.sa_sigaction(signal, info, context);
    } else if (othersBusFault.sa_handler != SIG_IGN && othersBusFault.sa_handler != SIG_DFL) {
        othersBusFault.sa_handler(signal);
    } else {
        sigaction(SIGBUS, &othersBusFault, nullptr); // the fault comes again, and ends the program
    }
}

void Bus_Fault_Catch_Install() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    pthread_atfork(nullptr, nullptr, [] { attachedPid = 0; }); // a child is another process
    struct sigaction catcher;
    std::memset(&catcher, 0, sizeof catcher);
    catcher.sa_sigaction = Bus_Fault_Catch;
    catcher.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&catcher.sa_mask);
    sigaction(SIGBUS, &catcher, &othersBusFault);
}

uint64_t Coarse_Ms_Now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Whether the open file is still the state file, whole: not deleted or
// replaced (no name left), not shrunk (its pages would fault).
bool File_Whole(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink != 0 &&
           st.st_size >= static_cast<off_t>(sizeof(StateFile));
}

StateFile *Map(int fd) {
    void *at = mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<StateFile *>(at);
}

struct FileProblem {
    bool replace;       // made afresh (said so), or else not used at all
    char text[160];     // what is wrong with it; empty when nothing is
};

// Maps the file when it can be used as it is; else says what is wrong.
FileProblem File_Check(int fd, off_t size, StateFile **out) {
    FileProblem p{true, ""};
    auto say = [&p](const char *text) { std::snprintf(p.text, sizeof p.text, "%s", text); };
    if (size == 0) {
        say("is empty");
        return p;
    }
    if (size != static_cast<off_t>(sizeof(StateFile))) {
        say("has the wrong size (truncated, or not a state file of this version)");
        return p;
    }
    StateFile *file = Map(fd);
    if (file == nullptr) {
        say("cannot be mapped");
        return p;
    }
    char boot[StateBootIdLength + 1];
    Boot_Id_Get(boot);
    if (std::memcmp(file->magic, StateMagic, sizeof StateMagic) != 0) {
        say("is not a state file of simulated units");
    } else if (file->layout != StateLayout || file->bytes != sizeof(StateFile)) {
        say("has the layout of another version");
    } else if (std::memcmp(file->bootId, boot, sizeof boot) != 0) {
        say("is from before the system last started");
    } else if (!Lock_Take(file, AttachWaitMs)) {
        if (const int32_t keeper = Lock_Keeper_Get(file)) {
            p.replace = false;
            std::snprintf(p.text, sizeof p.text,
                          "is locked by process %d, which keeps the lock (stopped, or in a "
                          "debugger?)",
                          static_cast<int>(keeper));
        } else {
            say("has a lock that does not answer");
        }
    } else {
        const bool sound = Unit_Table_Sound(file->table);
        pthread_mutex_unlock(&file->lock);
        if (!sound) {
            say("holds units that cannot be (corrupt)");
        }
    }
    if (p.text[0] != '\0') {
        munmap(file, sizeof(StateFile));
        return p;
    }
    *out = file;
    return p;
}

// A fresh state file, complete before it is renamed onto `path`; its
// descriptor, or -1 (with a message).
int File_Make(const std::string &folder, const std::string &path, const uint8_t *ids,
              uint32_t count, StateFile **out) {
    std::string name = folder + "/." + FileName + ".XXXXXX";
    const int fd = Fd_Above_Standard(mkostemp(&name[0], O_CLOEXEC));
    if (fd < 0) {
        Say("cannot make a state file in %s: %s; no units", folder.c_str(), std::strerror(errno));
        unlink(name.c_str());
        return -1;
    }
    StateFile *file = nullptr;
    if (ftruncate(fd, sizeof(StateFile)) != 0 || (file = Map(fd)) == nullptr ||
        !Lock_Init(&file->lock)) {
        Say("cannot make a state file in %s: %s; no units", folder.c_str(), std::strerror(errno));
    } else {
        std::memcpy(file->magic, StateMagic, sizeof StateMagic);
        file->layout = StateLayout;
        file->bytes = sizeof(StateFile);
        Boot_Id_Get(file->bootId);
        Unit_Table_Fill(file->table, ids, count);
        if (rename(name.c_str(), path.c_str()) == 0) {
            *out = file;
            return fd;
        }
        Say("cannot put the state file at %s: %s; no units", path.c_str(), std::strerror(errno));
    }
    if (file != nullptr) {
        munmap(file, sizeof(StateFile));
    }
    unlink(name.c_str());
    close(fd);
    return -1;
}

// The file at `path` locked against other creators, or -1 to try again
// (a replacement moved in while we waited), or -2 (said why) to give up.
int File_Open_Locked(const std::string &path) {
    const int fd =
        Fd_Above_Standard(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd < 0) {
        Say("cannot open the state file %s: %s; no units (remove it, or mend it if it is "
            "yours)",
            path.c_str(), std::strerror(errno));
        return -2;
    }
    struct stat held;
    struct stat named;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0) {
        Say("cannot lock the state file %s: %s; no units", path.c_str(), std::strerror(errno));
        close(fd);
        return -2;
    }
    if (stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(held.st_mode) || held.st_uid != getuid()) {
        Say("%s is not a file of this user's; not using it: no units (set XDG_RUNTIME_DIR to "
            "a folder of your own)",
            path.c_str());
        close(fd);
        return -2;
    }
    if ((held.st_mode & 0777) != 0600) {
        fchmod(fd, 0600);
    }
    return fd;
}

bool Holder_Lock(int fd, int32_t unit, uint32_t generation, short type, int command,
                 struct flock *lock) {
    std::memset(lock, 0, sizeof *lock);
    lock->l_type = type;
    lock->l_whence = SEEK_SET;
    lock->l_start = HolderLockBase + (static_cast<off_t>(unit) << 32) + generation;
    lock->l_len = 1;
    return fcntl(fd, command, lock) == 0;
}

} // namespace

SharedAttach Shared_Attach(BusState &s, const uint8_t *ids, uint32_t count) {
    const std::string folder = Folder_Get();
    if (folder.empty()) {
        return SharedAttach::Failed;
    }
    const std::string path = folder + "/" + FileName;
    for (int attempt = 0; attempt < AttachAttempts; ++attempt) {
        int fd = File_Open_Locked(path);
        if (fd == -2) {
            return SharedAttach::Failed;
        }
        if (fd == -1) {
            continue;
        }
        struct stat held;
        fstat(fd, &held);
        StateFile *file = nullptr;
        const FileProblem problem = File_Check(fd, held.st_size, &file);
        if (!problem.replace) {
            Say("the state file %s %s; not using it: no units", path.c_str(), problem.text);
            close(fd);
            return SharedAttach::Failed;
        }
        if (problem.text[0] != '\0') {
            if (held.st_size != 0) {
                Say("the state file %s %s; it now holds fresh units", path.c_str(), problem.text);
            }
            const int fresh = File_Make(folder, path, ids, count, &file);
            close(fd); // its flock goes with it
            if (fresh < 0) {
                return SharedAttach::Failed;
            }
            fd = fresh;
        } else {
            flock(fd, LOCK_UN);
        }
        mapped = file;
        attachedPid = Process_Id_Get();
        Bus_Fault_Catch_Install();
        shrunk.store(false);
        faultableFd.store(fd);
        faultable.store(reinterpret_cast<char *>(file));
        lastLookMs = Coarse_Ms_Now();
        busySaid = false;
        s.shared = &file->table;
        s.sharedFd = fd;
        s.sharedPath = path;
        s.sharedSeen = 0;
        return SharedAttach::Attached;
    }
    Say("the state file %s kept being replaced; not using it: no units", path.c_str());
    return SharedAttach::Failed;
}

void Shared_Detach(BusState &s) {
    if (mapped == nullptr) {
        return;
    }
    faultable.store(nullptr);
    // The holder ids are a note for `sim show`; the holder locks say who
    // holds. Without the lock now, or on a file gone wrong, they stay.
    if (!shrunk.load() && File_Whole(s.sharedFd) && Lock_Take(mapped, 0)) {
        for (int32_t &holder : mapped->table.holderPid) {
            if (holder == Process_Id_Get()) {
                holder = 0;
            }
        }
        pthread_mutex_unlock(&mapped->lock);
    }
    // Memory that replaced a shrunken file's pages stays: the thread's list
    // of robust locks may still lead through the lock that was there.
    if (!shrunk.load()) {
        munmap(mapped, sizeof(StateFile));
    }
    close(s.sharedFd); // drops every holder lock this process had
    faultableFd.store(-1);
    mapped = nullptr;
    s.shared = nullptr;
    s.sharedFd = -1;
    s.sharedPath.clear();
}

// Whether the file is whole, as far as a look a few milliseconds old (or a
// fault) tells.
bool File_Seen_Whole(int fd) {
    if (shrunk.load()) {
        return false;
    }
    const uint64_t now = Coarse_Ms_Now();
    if (now - lastLookMs < FileLookMs) {
        return true;
    }
    lastLookMs = now;
    return File_Whole(fd);
}

SharedLock Shared_Lock(BusState &s, uint32_t waitMs) {
    if (!File_Seen_Whole(s.sharedFd)) {
        Say("the state file %s was deleted, replaced or shrunk under this program: its units "
            "are gone until it starts again (nuvari sim reset, not deleting the file, resets "
            "units)",
            s.sharedPath.c_str());
        return SharedLock::Gone;
    }
    if (Lock_Take(mapped, 0)) {
        if (shrunk.load()) { // the lock itself was past the end
            pthread_mutex_unlock(&mapped->lock);
            return Shared_Lock(s, 0);
        }
        busySaid = false;
        return SharedLock::Taken;
    }
    // Contended: the file may change while we wait, so it is looked at again.
    const bool taken = waitMs != 0 && Lock_Take(mapped, waitMs);
    lastLookMs = 0;
    if (!File_Seen_Whole(s.sharedFd)) {
        if (taken) {
            pthread_mutex_unlock(&mapped->lock);
        }
        lastLookMs = 0;
        return Shared_Lock(s, 0); // says it, and finds it gone
    }
    if (taken) {
        busySaid = false;
        return SharedLock::Taken;
    }
    if (waitMs != 0 && !busySaid) {
        busySaid = true;
        Say("process %d keeps the lock of the state file %s (stopped, or in a debugger?): "
            "calls to the units fail until it lets go",
            static_cast<int>(Lock_Keeper_Get(mapped)), s.sharedPath.c_str());
    }
    return SharedLock::Busy;
}

void Shared_Unlock(BusState &) { pthread_mutex_unlock(&mapped->lock); }

bool Shared_Unit_Take(BusState &s, int32_t unit, uint32_t generation) {
    struct flock lock;
    if (!Holder_Lock(s.sharedFd, unit, generation, F_WRLCK, F_OFD_SETLK, &lock)) {
        return false;
    }
    s.shared->holderPid[unit] = Process_Id_Get();
    return true;
}

void Shared_Unit_Let_Go(BusState &s, int32_t unit, uint32_t generation) {
    struct flock lock;
    Holder_Lock(s.sharedFd, unit, generation, F_UNLCK, F_OFD_SETLK, &lock);
    // Let go without the table's lock (another process keeps it): the holder id stays as a note.
    if (s.unitsError == 0 && s.shared->holderPid[unit] == Process_Id_Get() &&
        s.shared->units[unit].generation == generation) {
        s.shared->holderPid[unit] = 0;
    }
}

int32_t Shared_Unit_Holder_Get(BusState &s, int32_t unit) {
    struct flock lock;
    if (!Holder_Lock(s.sharedFd, unit, s.shared->units[unit].generation, F_WRLCK, F_OFD_GETLK,
                     &lock) ||
        lock.l_type == F_UNLCK) {
        return 0;
    }
    const int32_t pid = s.shared->holderPid[unit];
    return pid > 0 ? pid : -1; // held, by a process that has not yet said who it is
}

int32_t Process_Id_Get() { return static_cast<int32_t>(getpid()); }
