// The calls bench/callgrind.sh counts (given a USB build) instructions of: "counter N" makes
// N Nuvari_Counter_Read calls on one unit emulated in a umockdev testbed,
// reached through the USB platform and the real libusb. Runs under
// umockdev-wrapper.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nuvari.h"
#include "usb_emulator.h"

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[1], "counter") != 0) {
        std::fprintf(stderr, "usage: %s counter CALLS\n", argv[0]);
        return 2;
    }
    const long calls = std::strtol(argv[2], nullptr, 10);
    unsetenv("NUVARI_UNITS");
    setenv("NUVARI_USB_IDS", "1d50:60c5", 1);
    UsbEmulator bus;
    DeviceSpec unit;
    unit.idReply = 0;
    bus.Device_Add(unit);
    bool ok = Nuvari_Device_Open(0) == Ok;
    for (long i = 0; ok && i < calls; ++i) {
        int32_t first = 0;
        int32_t second = 0;
        ok = Nuvari_Counter_Read(0, 0, &first, &second) == Ok;
    }
    Nuvari_Device_Close(0);
    if (!ok) {
        std::fprintf(stderr, "%s: a call failed\n", argv[0]);
    }
    return ok ? 0 : 1;
}
