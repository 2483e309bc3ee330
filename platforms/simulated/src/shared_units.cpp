// The state file of the shared units. It lives in $XDG_RUNTIME_DIR (else in
// a folder of the user's own under the temporary folder), mode 0600, and is
// outside input: it is used only when its magic, layout, size, boot and
// contents check out, and is otherwise replaced, by a rename, with a fresh
// file, so that a process still mapping the old one never faults. Creators
// take turns through flock on the file and retry when a replacement moved in
// meanwhile, so two that start at once end up with the same file.
#include "shared_units.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr char Magic[8] = {'N', 'V', 'R', 'S', 'I', 'M', 'U', 'N'};
constexpr uint32_t Layout = 1; // moves on with any change of StateFile or what it holds
constexpr char FileName[] = "nuvari-sim-units";
constexpr size_t BootIdLength = 36;
// Holder locks lie beyond the file's end, never written: a byte per unit and
// plug generation.
constexpr off_t HolderLockBase = off_t{1} << 30;
// A lock held longer than this is not one of ours: every holder keeps it for one call.
constexpr time_t LockWaitSeconds = 2;
constexpr int AttachAttempts = 8;

struct StateFile {
    char magic[sizeof Magic];
    uint32_t layout;
    uint32_t bytes;
    char bootId[BootIdLength + 1];
    pthread_mutex_t lock;
    UnitTable table;
};

StateFile *mapped = nullptr;

void Say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "simulated units: %s\n", text);
}

// The kernel's id of this boot: the bus clock starts again at each boot.
void Boot_Id_Get(char id[BootIdLength + 1]) {
    std::memset(id, 0, BootIdLength + 1);
    if (FILE *f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
        if (std::fread(id, 1, BootIdLength, f) != BootIdLength) {
            std::memset(id, 0, BootIdLength + 1);
        }
        std::fclose(f);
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
        Say("cannot make the folder %s: %s", folder.c_str(), std::strerror(errno));
        return "";
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0) {
        Say("%s is not a folder of this user's alone; not using it", folder.c_str());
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

// Takes the lock; false when it does not come within LockWaitSeconds. A
// holder that died leaves it to us: the table is checked, and made afresh
// when the death left it unsound.
bool Lock_Take(StateFile *file) {
    int taken = pthread_mutex_trylock(&file->lock); // the common case: nobody holds it
    if (taken == EBUSY) {
        timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += LockWaitSeconds;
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
        return true;
    }
    return taken == 0;
}

StateFile *Map(int fd) {
    void *at = mmap(nullptr, sizeof(StateFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<StateFile *>(at);
}

// Maps the file when it can be used as it is; else says why not.
const char *File_Check(int fd, off_t size, StateFile **out) {
    if (size == 0) {
        return "is empty";
    }
    if (size != static_cast<off_t>(sizeof(StateFile))) {
        return "has the wrong size (truncated, or not a state file of this version)";
    }
    StateFile *file = Map(fd);
    if (file == nullptr) {
        return "cannot be mapped";
    }
    char boot[BootIdLength + 1];
    Boot_Id_Get(boot);
    const char *problem = nullptr;
    if (std::memcmp(file->magic, Magic, sizeof Magic) != 0) {
        problem = "is not a state file of simulated units";
    } else if (file->layout != Layout || file->bytes != sizeof(StateFile)) {
        problem = "has the layout of another version";
    } else if (std::memcmp(file->bootId, boot, sizeof boot) != 0) {
        problem = "is from before the system last started";
    } else if (!Lock_Take(file)) {
        problem = "has a lock that does not answer";
    } else {
        const bool sound = Unit_Table_Sound(file->table);
        pthread_mutex_unlock(&file->lock);
        problem = sound ? nullptr : "holds units that cannot be (corrupt)";
    }
    if (problem != nullptr) {
        munmap(file, sizeof(StateFile));
        return problem;
    }
    *out = file;
    return nullptr;
}

// A fresh state file, complete before it is renamed onto `path`; its
// descriptor, or -1 (with a message).
int File_Make(const std::string &folder, const std::string &path, const uint8_t *ids,
              uint32_t count, StateFile **out) {
    std::string name = folder + "/." + FileName + ".XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0) {
        Say("cannot make a state file in %s: %s", folder.c_str(), std::strerror(errno));
        return -1;
    }
    StateFile *file = nullptr;
    if (ftruncate(fd, sizeof(StateFile)) != 0 || (file = Map(fd)) == nullptr ||
        !Lock_Init(&file->lock)) {
        Say("cannot make a state file in %s: %s", folder.c_str(), std::strerror(errno));
    } else {
        std::memcpy(file->magic, Magic, sizeof Magic);
        file->layout = Layout;
        file->bytes = sizeof(StateFile);
        Boot_Id_Get(file->bootId);
        Unit_Table_Fill(file->table, ids, count);
        if (rename(name.c_str(), path.c_str()) == 0) {
            *out = file;
            return fd;
        }
        Say("cannot put the state file at %s: %s", path.c_str(), std::strerror(errno));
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
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        Say("cannot open the state file %s: %s", path.c_str(), std::strerror(errno));
        return -2;
    }
    struct stat held;
    struct stat named;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0) {
        Say("cannot lock the state file %s: %s", path.c_str(), std::strerror(errno));
        close(fd);
        return -2;
    }
    if (stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
        close(fd);
        return -1;
    }
    if (!S_ISREG(held.st_mode) || held.st_uid != getuid()) {
        Say("%s is not a file of this user's; not using it", path.c_str());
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

bool Shared_Attach(BusState &s, const uint8_t *ids, uint32_t count) {
    const std::string folder = Folder_Get();
    if (folder.empty()) {
        return false;
    }
    const std::string path = folder + "/" + FileName;
    for (int attempt = 0; attempt < AttachAttempts; ++attempt) {
        int fd = File_Open_Locked(path);
        if (fd == -2) {
            return false;
        }
        if (fd == -1) {
            continue;
        }
        struct stat held;
        fstat(fd, &held);
        StateFile *file = nullptr;
        if (const char *problem = File_Check(fd, held.st_size, &file)) {
            if (held.st_size != 0) {
                Say("the state file %s %s; it now holds fresh units", path.c_str(), problem);
            }
            const int fresh = File_Make(folder, path, ids, count, &file);
            close(fd); // its flock goes with it
            if (fresh < 0) {
                return false;
            }
            fd = fresh;
        } else {
            flock(fd, LOCK_UN);
        }
        mapped = file;
        s.shared = &file->table;
        s.sharedFd = fd;
        s.sharedPath = path;
        s.sharedSeen = 0;
        return true;
    }
    Say("the state file %s kept being replaced; not using it", path.c_str());
    return false;
}

void Shared_Detach(BusState &s) {
    if (mapped == nullptr) {
        return;
    }
    for (int32_t &holder : mapped->table.holderPid) {
        if (holder == Process_Id_Get()) {
            holder = 0;
        }
    }
    munmap(mapped, sizeof(StateFile));
    close(s.sharedFd); // drops every holder lock this process had
    mapped = nullptr;
    s.shared = nullptr;
    s.sharedFd = -1;
    s.sharedPath.clear();
}

void Shared_Lock(BusState &) {
    // A lock that never comes is a file gone wrong under us: carry on unlocked
    // rather than hang the program; the next start of a program replaces it.
    if (!Lock_Take(mapped)) {
        Say("the state file's lock does not answer");
    }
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
    if (s.shared->holderPid[unit] == Process_Id_Get() &&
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
