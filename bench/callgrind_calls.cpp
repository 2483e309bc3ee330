// The calls bench/callgrind.sh counts instructions of: "counter N" makes N
// Nuvari_Counter_Read calls, "fifo N" N Nuvari_Fifo_Read calls of 512
// entries, the FIFO filled before each outside the function, "open N" N
// opens of ID 0 among four units (it stands last), each closed again after,
// and "shared N" N Nuvari_Counter_Read calls on shared units.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_bus.h"
#include "nuvari.h"

int main(int argc, char **argv) {
    const char *mode = argc == 3 ? argv[1] : "";
    const bool fifo = std::strcmp(mode, "fifo") == 0;
    const bool open = std::strcmp(mode, "open") == 0;
    const bool shared = std::strcmp(mode, "shared") == 0;
    if (!fifo && !open && !shared && std::strcmp(mode, "counter") != 0) {
        std::fprintf(stderr, "usage: %s counter|fifo|open|shared CALLS\n", argv[0]);
        return 2;
    }
    const long calls = std::strtol(argv[2], nullptr, 10);
    BenchBus bus;
    bool ok = Bench_Bus_Start(bus, open ? BenchUnitsMax : 1, 0, FifoEntriesMax,
                              BenchHolder::Library, shared);
    for (long i = 0; ok && i < calls; ++i) {
        if (open) {
            Nuvari_Device_Close(0);
            ok = Nuvari_Device_Open(0) == Ok;
        } else if (fifo) {
            Bench_Fifo_Fill(bus);
            int16_t count = FifoEntriesMax;
            ok = Nuvari_Fifo_Read(0, BenchChannel, &count, bus.firstValues, bus.secondValues) ==
                     Ok &&
                 count == static_cast<int16_t>(FifoEntriesMax);
        } else {
            int32_t first = 0;
            int32_t second = 0;
            ok = Nuvari_Counter_Read(0, BenchChannel, &first, &second) == Ok;
        }
    }
    ok = Bench_Bus_Stop(bus) && ok;
    if (!ok) {
        std::fprintf(stderr, "%s: a call failed\n", argv[0]);
    }
    return ok ? 0 : 1;
}
