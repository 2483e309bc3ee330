// Heap blocks counted in the benchmark program. malloc and operator new are
// replaced in it, so every block the library, the simulated platform or anything else
// asks for passes through here, and each is put down to the shared object
// whose code asked for it.
#ifndef NUVARI_BENCH_ALLOC_COUNT_H
#define NUVARI_BENCH_ALLOC_COUNT_H

#include <cstdint>

enum AllocOwner {
    AllocOwner_Library, // code in libnuvari.so
    AllocOwner_Simulated, // code in libnuvari_simulated.so (LocalAlloc's blocks among them)
    AllocOwner_Other,   // the benchmark, the standard library, the C library
    AllocOwner_Count
};

struct AllocCounts {
    uint64_t blocks[AllocOwner_Count];
};

// Finds where the library's and the simulated platform's code lie; blocks asked for
// before this count as Other.
void Alloc_Owners_Find();
AllocCounts Alloc_Counts_Get();
// Blocks taken between two readings, by owner.
AllocCounts Alloc_Counts_Between(const AllocCounts &before, const AllocCounts &after);

#endif
