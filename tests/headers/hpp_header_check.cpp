// nuvari.hpp must compile cleanly under the strict warnings users turn on.
#include "nuvari.hpp"

int Hpp_Header_Use() {
    nuvari::Unit unit(0);
    nuvari::FifoBlock<16> block = unit.fifo_read<16>(0);
    int sum = unit.status_read(1) ? 1 : 0;
    for (nuvari::Entry entry : block) {
        sum += entry.first;
    }
    return static_cast<int>(block.size()) + unit.counter_read(0).first + sum;
}
