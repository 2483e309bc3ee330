// A build without libusb: on Linux only the simulated units, on Windows
// only real ones (through WinUSB, which says nothing of who holds a unit).
#include "tool_units.h"

#include "sim_commands.h"

void Units_Sim_Choose() {}

bool Units_Choice_Check() { return true; }

std::string Unit_Usb_Describe(bool) { return ""; }

void Units_None_Explain(const char *) {}

bool Units_Simulated() { return NUVARI_TOOL_UNITS_SIMULATED != 0; }

UnitMeta Unit_Meta_Get(int16_t id) {
    UnitMeta u;
    u.id = id;
    u.simulated = Units_Simulated();
    if (u.simulated) {
        Sim_Unit_Path_Find(id, &u.path);
    }
    return u;
}

std::vector<UnitMeta> Units_Held_Here_Get() { return {}; }

UnitMeta Unit_Meta_Opened(int16_t id, const std::vector<UnitMeta> &) { return Unit_Meta_Get(id); }

std::vector<HeldUnit> Units_Held_Get(const std::vector<UnitMeta> &) {
    return Units_Simulated() ? Sim_Units_Held_Get() : std::vector<HeldUnit>{};
}

// Real units here have no listing beside the library's own: what answers is
// learnt only by opening it, so they are not looked at.
std::vector<UnitSeen> Units_Seen_Get(UnitsSeenMemory &, const std::vector<int> &) {
    return Units_Simulated() ? Sim_Units_Seen_Get() : std::vector<UnitSeen>{};
}
