// Opens unit 0 through the C++ face and reads channel 0's FIFO count.
#include <iostream>

#include <nuvari.hpp>

int main() {
    try {
        nuvari::Unit unit(0);
        unit.cycle_set(0, 10);
        std::cout << "unit 0 FIFO holds " << unit.fifo_count(0) << " entries\n";
        nuvari::Unit(4);
    } catch (const nuvari::IdOutOfRangeError &e) {
        std::cout << "caught: " << e.what() << "\n";
        return 0;
    } catch (const nuvari::Error &e) {
        std::cerr << e.what() << "\n";
    }
    return 1;
}
