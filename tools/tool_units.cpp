#include "tool_units.h"

#include <cstdio>
#include <cstdlib>

#include <nuvari_choice/units_choice.h>
#include <nuvari_usb/usb_units.h>

void Units_Sim_Choose() { setenv("NUVARI_UNITS", "sim", 1); }

bool Units_Choice_Check() {
    if (Units_Choice_Get() == UnitsChoice_Invalid) {
        std::fprintf(stderr, "nuvari: NUVARI_UNITS=\"%s\" is neither \"usb\" (real units, the "
                             "default) nor \"sim\" (the simulated units)\n",
                     std::getenv("NUVARI_UNITS"));
        return false;
    }
    char message[256];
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
    for (uint32_t i = 0; i < count && i < 8; ++i) {
        const UsbUnitInfo &u = units[i];
        if (!u.held) {
            continue;
        }
        std::string path;
        for (const char *p = u.path; *p != 0; ++p) {
            path += json && *p == '\\' ? "\\\\" : std::string(1, *p);
        }
        char text[512];
        std::snprintf(text, sizeof text,
                      json ? ",\"bus\":%u,\"address\":%u,\"vendor_id\":\"%04x\","
                             "\"product_id\":\"%04x\",\"path\":\"%s\""
                           : "  bus %u address %u  %04x:%04x  %s",
                      u.bus, u.address, u.vendorId, u.productId, path.c_str());
        return text;
    }
    return "";
}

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
