// Records two channels for a few seconds (the first argument, 2 by default)
// with the C++ face of the acquisition library: unit 0 channel 0 sampling
// every 10 cycles (mode 1) and unit 1 channel 2 likewise every 25. Prints
// each event as it comes and the entries each channel delivered.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "nuvari_acquire.hpp"

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    try {
        nuvari::Acquisition acq;
        acq.time_base(0.001).duration(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
        acq.add(0, 0, 1, 10).add(1, 2, 1, 25);
        nuvari::Consumer consumer = acq.consumer(65536);
        acq.start();
        unsigned long entries[2] = {0, 0};
        int64_t began = 0;
        nuvari::RecordBlock<512> block;
        while (consumer.pull(block, std::chrono::milliseconds(200))) {
            for (const nuvari::Record &r : block) {
                began = began == 0 ? r.monoNs : began;
                if (nuvari::is_entry(r)) {
                    ++entries[r.unit == 0 ? 0 : 1];
                    continue;
                }
                std::printf("%7.3f s  %s", static_cast<double>(r.monoNs - began) / 1e9,
                            Nuvari_Record_Kind_Name(r.kind));
                if (r.unit >= 0) {
                    std::printf(" unit %d channel %d", r.unit, r.channel);
                }
                if (nuvari::kind_of(r) == nuvari::RecordKind::End) {
                    std::printf(": %s", Nuvari_End_Name(r.status));
                }
                std::printf("\n");
            }
        }
        const int left = acq.stop();
        std::printf("unit 0 channel 0: %lu entries, unit 1 channel 2: %lu entries, %lu dropped, "
                    "%d left running\n",
                    entries[0], entries[1],
                    static_cast<unsigned long>(consumer.totals().dropped), left);
        return left == 0 ? 0 : 1;
    } catch (const nuvari::Error &e) {
        std::fprintf(stderr, "acquire_events: %s\n", e.what());
        return 1;
    }
}
