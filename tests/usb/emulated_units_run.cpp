// Runs a program beside four emulated units (IDs 2, 0, 3, 1 by position;
// two found by NUVARI_USB_IDS, one by MS OS 2.0 and one by MS OS 1.0
// descriptors) and exits as it does: `nuvari list` on units that are not
// there. Under umockdev-wrapper:
//   emulated_units_run [--deny POSITION] [--none] [--broken] -- PROGRAM ARGS...
// --deny makes that unit's node refuse to open; --none adds no unit at all;
// --broken adds a foreign device whose one endpoint descriptor is broken
// (bLength 255), which libusb hands back as a count with no endpoints.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "node_access.h"
#include "usb_emulator.h"

extern char **environ;

int main(int argc, char **argv) {
    int deny = -1;
    bool none = false;
    bool broken = false;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        if (std::strcmp(argv[at], "--deny") == 0 && at + 1 < argc) {
            deny = std::atoi(argv[++at]);
        } else if (std::strcmp(argv[at], "--none") == 0) {
            none = true;
        } else if (std::strcmp(argv[at], "--broken") == 0) {
            broken = true;
        } else {
            at = argc;
        }
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--deny POSITION] [--none] [--broken] -- PROGRAM ARGS...\n",
                     argv[0]);
        return 2;
    }
    UsbEmulator bus;
    if (!none) {
        const struct {
            uint16_t vendor;
            uint16_t product;
            Declares declares;
            int id;
        } units[] = {
            {0x1d50, 0x60c5, Declares::Nothing, 2},
            {0x16c0, 0x05dc, Declares::Os20, 0},
            {0x1d50, 0x60c5, Declares::Nothing, 3},
            {0x16c0, 0x05dd, Declares::Os10, 1},
        };
        uint8_t port = 1;
        for (const auto &unit : units) {
            DeviceSpec spec;
            spec.vendorId = unit.vendor;
            spec.productId = unit.product;
            spec.port = port++;
            spec.declares = unit.declares;
            spec.idReply = unit.id;
            bus.Device_Add(spec);
        }
        if (deny >= 0 && deny < 4) {
            Node_Access_Deny(bus.Node_Get(deny).c_str(), true);
        }
    }
    if (broken) {
        DeviceSpec foreign;
        foreign.vendorId = 0x046d;
        foreign.productId = 0xc077;
        foreign.port = 5;
        foreign.configuration = {9, 0x02, 25, 0, 1, 1, 0, 0x80, 50, 9, 0x04, 0, 0, 1, 3, 1, 2, 0,
                                 255, 0x05, 0x81, 0x03, 4, 0, 10};
        bus.Device_Add(foreign);
    }
    setenv("NUVARI_USB_IDS", "1d50:60c5", 0);
    unsetenv("NUVARI_UNITS");
    // The program's opens go through node_access first, as this one's do.
    const char *preload = std::getenv("LD_PRELOAD");
    setenv("LD_PRELOAD",
           (std::string(NODE_ACCESS_PRELOAD) + (preload ? std::string(":") + preload : ""))
               .c_str(),
           1);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[at + 1], nullptr, nullptr, argv + at + 1, environ) != 0) {
        std::perror(argv[at + 1]);
        return 127;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
