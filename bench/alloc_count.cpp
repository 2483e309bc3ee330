/*
 * Counts the heap blocks the process asks for, sorted by which shared object asked. The C
 * allocation functions and operator new are replaced here; each takes its return address, looks it
 * up in a table of code ranges, adds one to that owner's counter and forwards to glibc.
 * Alloc_Owners_Find fills the table from the loaded objects, so it must run after the libraries
 * are loaded and before the stretch to be measured; until then every block counts as
 * AllocOwner_Other. Counters only grow and frees are not counted, so a measurement is the
 * difference between two snapshots.
 */
#include "alloc_count.h"

#include <link.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

// glibc's allocator under its own names: the replacements below forward here.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);
extern "C" void __libc_free(void *block);

namespace {

struct CodeRange {
    uintptr_t start;
    uintptr_t end;
    AllocOwner owner;
};

constexpr int CodeRangesMax = 8;
// A fixed array, because it is searched inside malloc: a container that allocated would call back
// into the replacements.
CodeRange codeRanges[CodeRangesMax];
std::atomic<int> codeRangeCount{0};
// Zero before any constructor runs, which matters since malloc is already called during program
// startup.
std::atomic<uint64_t> blockCounts[AllocOwner_Count];

AllocOwner Owner_Of_Object(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    // Matched by prefix, so a version suffix such as libnuvari.so.1 still counts. The main
    // program, which the loader reports with an empty name, falls to Other.
    if (std::strncmp(name, "libnuvari_simulated.so", 20) == 0) {
        return AllocOwner_Simulated;
    }
    if (std::strncmp(name, "libnuvari.so", 12) == 0) {
        return AllocOwner_Library;
    }
    return AllocOwner_Other;
}

// Called by dl_iterate_phdr for each loaded object; returning 0 carries the walk on to the next.
int Object_Code_Note(struct dl_phdr_info *info, size_t, void *) {
    const AllocOwner owner = Owner_Of_Object(info->dlpi_name != nullptr ? info->dlpi_name : "");
    if (owner == AllocOwner_Other) {
        return 0;
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        const int n = codeRangeCount.load(std::memory_order_relaxed);
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0 && n < CodeRangesMax) {
            // Segment addresses are relative to where the object was loaded: base 0x10000 with
            // p_vaddr 0x1000 and p_memsz 0x500 gives 0x11000 up to but not including 0x11500.
            const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
            codeRanges[n] = CodeRange{start, start + segment.p_memsz, owner};
            // Published with release after the entry is written, so a thread that loads the new
            // count with acquire also sees a complete entry.
            codeRangeCount.store(n + 1, std::memory_order_release);
        }
    }
    return 0;
}

// Judges the immediate caller only. A block that libstdc++'s own code asks for on behalf of the
// library counts as Other.
AllocOwner Owner_Of_Caller(const void *caller) {
    const auto address = reinterpret_cast<uintptr_t>(caller);
    const int n = codeRangeCount.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i) {
        if (address >= codeRanges[i].start && address < codeRanges[i].end) {
            return codeRanges[i].owner;
        }
    }
    return AllocOwner_Other;
}

void Block_Note(const void *caller) {
    blockCounts[Owner_Of_Caller(caller)].fetch_add(1, std::memory_order_relaxed);
}

// The caller's address is passed in because a return address taken here would point into operator
// new in this file. Going to __libc_malloc rather than malloc keeps each block from being counted
// twice.
__attribute__((noinline)) void *New_Block(size_t size, const void *caller) {
    Block_Note(caller);
    // operator new must return a non-null pointer even for size 0, so one byte is asked for.
    void *block = __libc_malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

__attribute__((noinline)) void *New_Aligned_Block(size_t size, std::align_val_t alignment,
                                                  const void *caller) {
    Block_Note(caller);
    void *block = __libc_memalign(static_cast<size_t>(alignment), size != 0 ? size : 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void Alloc_Owners_Find() {
    // A filled table is left alone, so repeated calls add no duplicate ranges. The test is not a
    // lock: make the first call from one thread.
    if (codeRangeCount.load() == 0) {
        dl_iterate_phdr(Object_Code_Note, nullptr);
    }
}

AllocCounts Alloc_Counts_Get() {
    AllocCounts counts{};
    for (int owner = 0; owner < AllocOwner_Count; ++owner) {
        // Each counter is read on its own, so the snapshot is exact only while no other thread
        // allocates.
        counts.blocks[owner] = blockCounts[owner].load(std::memory_order_relaxed);
    }
    return counts;
}

// BEFORE must be the earlier snapshot: 100 then 120 blocks gives 20.
AllocCounts Alloc_Counts_Between(const AllocCounts &before, const AllocCounts &after) {
    AllocCounts taken{};
    for (int owner = 0; owner < AllocOwner_Count; ++owner) {
        taken.blocks[owner] = after.blocks[owner] - before.blocks[owner];
    }
    return taken;
}

// ---- The replacements. Each notes the code that called it. ----

extern "C" void *malloc(size_t size) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_calloc(count, size);
}

// Counts one for each call, whether the block moves, grows in place or shrinks.
extern "C" void *realloc(void *block, size_t size) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_realloc(block, size);
}

extern "C" void *memalign(size_t alignment, size_t size) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    Block_Note(__builtin_return_address(0));
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr) {
        // The error is the return value, and *out is left untouched.
        return ENOMEM;
    }
    *out = block;
    return 0;
}

extern "C" void free(void *block) noexcept { __libc_free(block); }

void *operator new(size_t size) { return New_Block(size, __builtin_return_address(0)); }
void *operator new[](size_t size) { return New_Block(size, __builtin_return_address(0)); }
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_malloc(size != 0 ? size : 1);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept {
    Block_Note(__builtin_return_address(0));
    return __libc_malloc(size != 0 ? size : 1);
}
void *operator new(size_t size, std::align_val_t alignment) {
    return New_Aligned_Block(size, alignment, __builtin_return_address(0));
}
void *operator new[](size_t size, std::align_val_t alignment) {
    return New_Aligned_Block(size, alignment, __builtin_return_address(0));
}

// Every form of delete can end in the same call, since plain and aligned blocks alike come from
// glibc's allocator; the size and alignment are not needed.
void operator delete(void *block) noexcept { __libc_free(block); }
void operator delete[](void *block) noexcept { __libc_free(block); }
void operator delete(void *block, size_t) noexcept { __libc_free(block); }
void operator delete[](void *block, size_t) noexcept { __libc_free(block); }
void operator delete(void *block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void *block, std::align_val_t) noexcept { __libc_free(block); }
void operator delete(void *block, size_t, std::align_val_t) noexcept { __libc_free(block); }
void operator delete[](void *block, size_t, std::align_val_t) noexcept { __libc_free(block); }
