// nuvari.hpp must compile cleanly under the strict warnings users turn on.
#include "nuvari.hpp"

// The values read are added into the result, so none of them counts as unused under the strict
// warnings.
int Hpp_Header_Use() {
    nuvari::Unit unit(0);
    nuvari::FifoBlock<16> block = unit.fifo_read<16>(0);
    int sum = unit.status_read(1) ? 1 : 0;
    for (nuvari::Entry entry : block) {
        sum += entry.first;
    }
    return static_cast<int>(block.size()) + unit.counter_read(0).first + sum;
}

// nuvari_acquire.hpp likewise.
#include "nuvari_acquire.hpp"

int Hpp_Acquire_Header_Use() {
    nuvari::Acquisition acq;
    acq.time_base(0.001).add(0, 1, 1, 10);
    nuvari::Consumer consumer = acq.consumer(64);
    acq.start();
    nuvari::RecordBlock<32> block;
    int entries = 0;
    // One block serves every round, and the loop ends once pull gives a false value.
    while (consumer.pull(block, std::chrono::milliseconds(10))) {
        for (const nuvari::Record &r : block) {
            entries += nuvari::is_entry(r) ? 1 : 0;
        }
    }
    // The result of stop has to convert to int for this sum to compile.
    return entries + acq.stop();
}
