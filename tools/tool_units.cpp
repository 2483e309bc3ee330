/*
 * Tells which units a run drives and matches unit IDs to USB devices. The device listing gives
 * places but no IDs, so an ID is tied to a device by comparing what this process holds before and
 * after an open. Units_Seen_Get keeps such answers in a memory its caller owns, so that a device
 * is not opened again at each look. Who else holds a device is read from /proc. On simulated units
 * the answers come from the Sim_ calls or are empty.
 */
#include "tool_units.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuvari.h"
#include "sim_commands.h"
#include "tool_limits.h"

#include <nuvari_choice/units_choice.h>
#include <nuvari_usb/usb_units.h>

// The last argument overwrites a value already set, so this choice wins over the user's
// NUVARI_UNITS.
void Units_Sim_Choose() { setenv("NUVARI_UNITS", "sim", 1); }

bool Units_Choice_Check() {
    if (Units_Choice_Get() == UnitsChoice_Invalid) {
        std::fprintf(stderr, "nuvari: NUVARI_UNITS=\"%s\" is neither \"usb\" (real units, the "
                             "default) nor \"sim\" (the simulated units)\n",
                     std::getenv("NUVARI_UNITS"));
        return false;
    }
    char message[256];
    // The IDs are checked for real units alone: a bad list does not stop a simulated run.
    if (Units_Choice_Get() == UnitsChoice_Real && !Usb_Ids_Check(message, sizeof message)) {
        std::fprintf(stderr, "nuvari: %s\n", message);
        return false;
    }
    return true;
}

std::string Unit_Usb_Describe(bool json) {
    if (Units_Choice_Get() != UnitsChoice_Real) {
        return "";
    }
    UsbUnitInfo units[8];
    const uint32_t count = Usb_Units_Get(units, 8);
    // The second bound keeps the loop inside the array whatever count the listing returns.
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        const UsbUnitInfo &u = units[i];
        if (!u.held) {
            continue;
        }
        std::string path;
        for (const char *p = u.path; *p != 0; ++p) {
            // A backslash is doubled for JSON, so that a parser reads back the single one of the
            // path.
            path += json && *p == '\\' ? "\\\\" : std::string(1, *p);
        }
        char text[512];
        // Both formats take the same five arguments in the same order. Each brings its own
        // separator in front, a comma or two spaces, so the caller can append the text straight
        // after the ID.
        std::snprintf(text, sizeof text,
                      json ? ",\"bus\":%u,\"address\":%u,\"vendor_id\":\"%04x\","
                             "\"product_id\":\"%04x\",\"path\":\"%s\""
                           : "  bus %u address %u  %04x:%04x  %s",
                      u.bus, u.address, u.vendorId, u.productId, path.c_str());
        return text;
    }
    return "";
}

// Each device refused for lack of permission gets its own message. The general ones follow just
// when there is no device at all, or when there are devices and none was refused, so a permission
// problem is not also put down to another program.
void Units_None_Explain(const char *command) {
    if (Units_Choice_Get() != UnitsChoice_Real) {
        return;
    }
    UsbUnitInfo units[8];
    const uint32_t count = Usb_Units_Get(units, 8);
    bool denied = false;
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        if (units[i].accessDenied) {
            denied = true;
            std::fprintf(stderr,
                         "nuvari %s: %s (unit %04x:%04x on bus %u) cannot be opened: permission "
                         "denied. Give your user access with the udev rule %s (list the unit's "
                         "IDs there, then: sudo udevadm control --reload && sudo udevadm "
                         "trigger)\n",
                         command, units[i].node, units[i].vendorId, units[i].productId,
                         units[i].bus, NUVARI_UDEV_RULES_FILE);
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "nuvari %s: no real unit is plugged in (a unit is found by its IDs "
                             "in NUVARI_USB_IDS or by the interface class its descriptors "
                             "declare); for the simulated units use nuvari --sim %s, or "
                             "NUVARI_UNITS=sim\n",
                     command, command);
    } else if (!denied) {
        std::fprintf(stderr, "nuvari %s: %u real unit%s present, none free that answers with "
                             "this ID (another program may hold it)\n",
                     command, count, count == 1 ? "" : "s");
    }
}

bool Units_Simulated() { return Units_Choice_Get() == UnitsChoice_Simulated; }

// With nothing held before, each held device counts as new and the last one listed is taken, so
// this fits a process that holds one unit.
UnitMeta Unit_Meta_Get(int16_t id) { return Unit_Meta_Opened(id, {}); }

std::vector<UnitMeta> Units_Held_Here_Get() {
    std::vector<UnitMeta> held;
    UsbUnitInfo units[8];
    const uint32_t count = Units_Simulated() ? 0 : Usb_Units_Get(units, 8);
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        if (units[i].held) {
            // The listing does not say which ID a device answers with, so just its place is filled
            // in.
            UnitMeta u;
            u.bus = units[i].bus;
            u.address = units[i].address;
            u.path = units[i].path;
            held.push_back(u);
        }
    }
    return held;
}

UnitMeta Unit_Meta_Opened(int16_t id, const std::vector<UnitMeta> &heldBefore) {
    UnitMeta u;
    u.id = id;
    u.simulated = Units_Simulated();
    if (u.simulated) {
        Sim_Unit_Path_Find(id, &u.path);
        return u;
    }
    // The device that is held now but was not in `heldBefore` is the one the open took: with bus 1
    // address 4 held before, and addresses 4 and 7 held now, the unit is at address 7. The earlier
    // list must therefore be taken before the open.
    for (const UnitMeta &now : Units_Held_Here_Get()) {
        bool before = false;
        for (const UnitMeta &b : heldBefore) {
            before = before || (b.bus == now.bus && b.address == now.address);
        }
        if (!before) {
            u.bus = now.bus;
            u.address = now.address;
            u.path = now.path;
        }
    }
    return u;
}

namespace {

// The process that has the device node open, by its open files; 0 when
// none can be seen (another user's processes are not ours to look into).
long Node_Holder_Find(const char *node) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    long found = 0;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps the entries that are wholly a number, which are the processes: for "self" strtol
        // stops at the first letter and the entry is skipped. This process is skipped too, so a
        // holder found is another one.
        if (*end != '\0' || pid <= 0 || pid == static_cast<long>(getpid())) {
            continue;
        }
        const std::string fds = std::string("/proc/") + e->d_name + "/fd";
        DIR *dir = opendir(fds.c_str());
        // A process whose open files may not be listed gives a null `dir`; the loop is then passed
        // over and the search goes on with the next process.
        while (dir != nullptr && found == 0) {
            dirent *fd = readdir(dir);
            if (fd == nullptr) {
                break;
            }
            char target[256];
            const std::string link = fds + "/" + fd->d_name;
            // readlink adds no terminator; one byte is kept back for the 0 written below.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                found = std::strcmp(target, node) == 0 ? pid : 0;
            }
        }
        if (dir != nullptr) {
            closedir(dir);
        }
        if (found != 0) {
            break;
        }
    }
    closedir(proc);
    return found;
}

// A device whose ID is not known, for people: where it is and what it is.
std::string Device_Where(const UsbUnitInfo &u) {
    char where[512];
    std::snprintf(where, sizeof where, "bus %u address %u  %04x:%04x  %s", u.bus, u.address,
                  u.vendorId, u.productId, u.path);
    return where;
}

} // namespace

std::vector<HeldUnit> Units_Held_Get(const std::vector<UnitMeta> &answered) {
    if (Units_Simulated()) {
        return Sim_Units_Held_Get();
    }
    std::vector<HeldUnit> held;
    UsbUnitInfo units[8];
    const uint32_t count = Usb_Units_Get(units, 8);
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        const UsbUnitInfo &u = units[i];
        bool answers = false;
        for (const UnitMeta &a : answered) {
            // Matched by place, as the listing has no IDs to compare with those that answered.
            answers = answers || (a.bus == u.bus && a.address == u.address);
        }
        if (answers || u.accessDenied) {
            continue; // a unit that answered, or one this user may not open (said apart)
        }
        held.push_back(HeldUnit{-1, Device_Where(u), Node_Holder_Find(u.node)});
    }
    return held;
}

namespace {

bool Device_Same(const UsbDeviceSeen &d, const UsbUnitInfo &u) {
    return d.bus == u.bus && d.address == u.address && d.path == u.path;
}

// Notes what a device answered, in place of what it answered before.
void Device_Note(UnitsSeenMemory &memory, const UsbUnitInfo &u, int id, long holder) {
    // Removing the old record first keeps one record per device, so the first match
    // Device_Remembered finds is the current one.
    memory.devices.erase(std::remove_if(memory.devices.begin(), memory.devices.end(),
                                        [&](const UsbDeviceSeen &d) { return Device_Same(d, u); }),
                         memory.devices.end());
    memory.devices.push_back(UsbDeviceSeen{u.bus, u.address, u.path, u.node, id, holder});
}

// The result points into memory.devices: it is invalid once Device_Note or an erase changes the
// vector, so look it up again after either.
const UsbDeviceSeen *Device_Remembered(const UnitsSeenMemory &memory, const UsbUnitInfo &u) {
    for (const UsbDeviceSeen &d : memory.devices) {
        if (Device_Same(d, u)) {
            return &d;
        }
    }
    return nullptr;
}

// Whether a device must be asked: one the listing has not shown before, or
// one that did not answer while a program held it, which has let it go.
bool Device_Unasked(const UnitsSeenMemory &memory, const UsbUnitInfo &u) {
    if (u.held) {
        return false; // ours: the caller knows its ID
    }
    const UsbDeviceSeen *d = Device_Remembered(memory, u);
    // A device that answered, or stayed silent with no holder seen, is not asked again while it
    // stays plugged in. The search through /proc comes last because it is the costly test.
    return d == nullptr || (d->id < 0 && d->holder > 0 && Node_Holder_Find(u.node) == 0);
}

// Opens each ID that no listed device is known to answer with (nor this
// process holds), closes it at once, and notes which device answered: the
// one whose listing says held only after the open.
void Device_Ids_Ask(UnitsSeenMemory &memory, const std::vector<int> &heldHere) {
    UsbUnitInfo before[8], after[8];
    const uint32_t count = std::min<uint32_t>(Usb_Units_Get(before, 8), 8);
    for (int id = UnitIdLeast; id <= UnitIdMost; ++id) {
        bool known = std::find(heldHere.begin(), heldHere.end(), id) != heldHere.end();
        for (uint32_t i = 0; i < count && !known; ++i) {
            const UsbDeviceSeen *d = Device_Remembered(memory, before[i]);
            known = d != nullptr && d->id == id;
        }
        // `known` is tested first, so an ID that is already accounted for is not opened, which
        // would get in the way of another program's open at that moment.
        if (known || Nuvari_Device_Open(static_cast<int16_t>(id)) != Ok) {
            continue;
        }
        // The listing must be read while the unit is still open: after the close below, nothing
        // would mark the device that answered.
        const uint32_t now = std::min<uint32_t>(Usb_Units_Get(after, 8), 8);
        for (uint32_t i = 0; i < now; ++i) {
            bool heldBefore = false;
            for (uint32_t k = 0; k < count; ++k) {
                heldBefore = heldBefore || (before[k].bus == after[i].bus &&
                                            before[k].address == after[i].address && before[k].held);
            }
            if (after[i].held && !heldBefore) {
                // Holder 0, as it was this process that had the device open.
                Device_Note(memory, after[i], id, 0);
            }
        }
        Nuvari_Device_Close(static_cast<int16_t>(id));
    }
    // The rest did not answer: held elsewhere, not ours to open, or silent.
    for (uint32_t i = 0; i < count; ++i) {
        // Devices noted in the loop above now have a record and are passed over. The others get ID
        // -1 and their present holder, so the next look does not open IDs for them again until
        // that holder lets go.
        if (Device_Unasked(memory, before[i])) {
            Device_Note(memory, before[i], -1, Node_Holder_Find(before[i].node));
        }
    }
}

} // namespace

std::vector<UnitSeen> Units_Seen_Get(UnitsSeenMemory &memory, const std::vector<int> &heldHere) {
    if (Units_Simulated()) {
        return Sim_Units_Seen_Get();
    }
    UsbUnitInfo units[8];
    uint32_t count = std::min<uint32_t>(Usb_Units_Get(units, 8), 8);
    // Forget the devices that have gone: one that comes back is asked again.
    memory.devices.erase(std::remove_if(memory.devices.begin(), memory.devices.end(),
                                        [&](const UsbDeviceSeen &d) {
                                            for (uint32_t i = 0; i < count; ++i) {
                                                if (Device_Same(d, units[i])) {
                                                    return false;
                                                }
                                            }
                                            return true;
                                        }),
                         memory.devices.end());
    bool unasked = false;
    for (uint32_t i = 0; i < count; ++i) {
        unasked = unasked || Device_Unasked(memory, units[i]);
    }
    if (unasked) {
        Device_Ids_Ask(memory, heldHere);
        // Asking takes time, so the listing is read again for the present state. A device that
        // arrived meanwhile has no record yet; it is left out here and asked at the next call.
        count = std::min<uint32_t>(Usb_Units_Get(units, 8), 8);
    }
    std::vector<UnitSeen> seen;
    for (uint32_t i = 0; i < count; ++i) {
        const UsbDeviceSeen *d = Device_Remembered(memory, units[i]);
        if (units[i].held || units[i].accessDenied || d == nullptr) {
            continue; // ours, one this user may not open (said apart), or one come since
        }
        const long pid = Node_Holder_Find(units[i].node);
        if (d->id >= 0) {
            seen.push_back(UnitSeen{d->id, d->path, pid});
        } else {
            // With no ID to show, the text carries the bus, address and USB IDs as well. A holder
            // that was not found (0) becomes -1, while a process ID such as 4321 is passed on as
            // it is.
            seen.push_back(UnitSeen{-1, Device_Where(units[i]), pid > 0 ? pid : -1});
        }
    }
    return seen;
}
