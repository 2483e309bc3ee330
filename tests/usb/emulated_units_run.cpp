// Runs a program beside four emulated units (IDs 2, 0, 3, 1 by position;
// two found by NUVARI_USB_IDS, one by MS OS 2.0 and one by MS OS 1.0
// descriptors) and exits as it does: `nuvari list` on units that are not
// there. Under umockdev-wrapper:
//   emulated_units_run [--deny POSITION] [--none] -- PROGRAM ARGS...
// --deny makes that unit's node refuse to open; --none adds no unit at all.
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
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        if (std::strcmp(argv[at], "--deny") == 0 && at + 1 < argc) {
            deny = std::atoi(argv[++at]);
        } else if (std::strcmp(argv[at], "--none") == 0) {
            none = true;
        } else {
            at = argc;
        }
    }
    if (at + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--deny POSITION] [--none] -- PROGRAM ARGS...\n", argv[0]);
        return 2;
    }
    UsbEmulator bus;
    if (!none) {
        const DeviceSpec units[] = {
            {0x1d50, 0x60c5, 1, true, Declares::Nothing, 2},
            {0x16c0, 0x05dc, 2, true, Declares::Os20, 0},
            {0x1d50, 0x60c5, 3, true, Declares::Nothing, 3},
            {0x16c0, 0x05dd, 4, true, Declares::Os10, 1},
        };
        for (const DeviceSpec &unit : units) {
            bus.Device_Add(unit);
        }
        if (deny >= 0 && deny < 4) {
            Node_Access_Deny(bus.Node_Get(deny).c_str(), true);
        }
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
