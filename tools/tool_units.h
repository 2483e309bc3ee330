// Which units the tool drives: real ones through the USB platform, or the
// simulated ones (--sim, NUVARI_UNITS=sim), and what the tool can say about
// a real unit beyond the public header: which USB device it is, and why one
// cannot be opened.
#ifndef NUVARI_TOOLS_TOOL_UNITS_H
#define NUVARI_TOOLS_TOOL_UNITS_H

#include <string>
#include <vector>

#include "recording_meta.h"

// Picks the simulated units for this run (before any library call).
void Units_Sim_Choose();
// Checks NUVARI_UNITS and NUVARI_USB_IDS; false after saying on stderr
// what is wrong with them.
bool Units_Choice_Check();
// The USB device of the one unit this process holds open now, as text for
// the list (" bus 1 address 4 1d50:60c5 PATH") or as JSON members
// (",\"bus\":1,..."); empty on simulated units.
std::string Unit_Usb_Describe(bool json);
// Whether the units this run drives are the simulated ones.
bool Units_Simulated();
// What the tool knows of unit `id`, which this process holds open now:
// simulated or real, and where it is. Where it holds several real units,
// see Unit_Meta_Opened.
UnitMeta Unit_Meta_Get(int16_t id);
// The USB devices this process holds now (none on simulated units): taken
// just before unit `id` is opened, it lets Unit_Meta_Opened tell which
// device that open took while others are held.
std::vector<UnitMeta> Units_Held_Here_Get();
UnitMeta Unit_Meta_Opened(int16_t id, const std::vector<UnitMeta> &heldBefore);

// A unit that is there but held by another program, where the platform
// can tell: its ID (-1 where a held unit cannot be asked), where it is,
// and the holder's process ID (0 when not known).
struct HeldUnit {
    int id;
    std::string where;
    long pid;
};
// The held units present now, beside the IDs that answered (`answered`:
// each answering unit as Unit_Meta_Get described it).
std::vector<HeldUnit> Units_Held_Get(const std::vector<UnitMeta> &answered);

// A unit present now as it can be told without opening it (an open, however
// brief, refuses another program's open at that instant): the ID it answers
// with (-1 where that is not known), where it is, and who holds it: 0 none
// that can be seen, a process ID, or -1 another program that cannot be named.
// Units this process holds are not among them.
struct UnitSeen {
    int id;
    std::string where;
    long holder;
};
// What a USB device answered when it was last asked, kept between looks:
// a device is known by where it is, and asked again only once it has gone
// and come back (or the program that held it when asked has let it go).
struct UsbDeviceSeen {
    unsigned bus, address;
    std::string path, node;
    int id;      // -1: it did not answer (held elsewhere, no permission, silent)
    long holder; // who held it when it was asked
};
struct UnitsSeenMemory {
    std::vector<UsbDeviceSeen> devices;
};
// The units present now. Simulated units are told by their shared state;
// USB devices by the device listing, and a device the listing shows for the
// first time is asked its ID by opening the IDs no device is known to
// answer with (`heldHere`: the IDs this process holds, never opened), once.
std::vector<UnitSeen> Units_Seen_Get(UnitsSeenMemory &memory, const std::vector<int> &heldHere);

// After no unit answered: what a user can do, on stderr (the USB devices
// that refused to open for lack of permission, with the rules file; or, with
// no real unit at all, how to pick the simulated ones).
void Units_None_Explain(const char *command);

#endif
