// Records channel 0's FIFO of the first unit that answers, for a few seconds
// (the first argument; 1 by default), and prints each entry as it arrives.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "nuvari.hpp"

namespace {

// The unit with the lowest ID that is connected and free.
std::optional<nuvari::Unit> First_Unit_Open() {
    for (int16_t id = 0; id < 4; ++id) {
        try {
            return nuvari::Unit(id);
        } catch (const nuvari::DeviceNotFoundError &) {
        }
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    try {
        std::optional<nuvari::Unit> unit = First_Unit_Open();
        if (!unit) {
            std::fprintf(stderr, "no unit answers with an ID from 0 to 3\n");
            return 1;
        }
        const uint8_t channel = 0;
        unit->cycle_set(channel, 100);
        unit->counter_start(channel, 1);
        std::printf("recording unit %d channel %d for %.1f s\n", unit->id(), channel, seconds);

        // One block, reused: the loop allocates nothing.
        nuvari::FifoBlock<512> block;
        long recorded = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unit->fifo_read(channel, block);
            for (std::size_t i = 0; i < block.size(); ++i) {
                std::printf("%ld %ld\n", static_cast<long>(block.first[i]),
                            static_cast<long>(block.second[i]));
            }
            recorded += static_cast<long>(block.size());
        } while (std::chrono::steady_clock::now() < end);
        unit->counter_stop(channel);
        std::printf("recorded %ld entries\n", recorded);
    } catch (const nuvari::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
