// Which platform a program loads: exactly the one NUVARI_UNITS chooses, none
// for a malformed choice. A program on real units must never carry the
// simulator, nor one on simulated units libusb's platform.
// Usage: platform_loads real|simulated|invalid  (NUVARI_UNITS set by the test)
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include <nuvari_choice/units_choice.h>

namespace {

bool Loaded(const char *file) {
    void *library = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (library != nullptr) {
        dlclose(library);
    }
    return library != nullptr;
}

struct Expected {
    const char *name;
    UnitsChoice choice;
    bool usb;
    bool simulated;
};

const Expected Cases[] = {
    {"real", UnitsChoice_Real, true, false},
    {"simulated", UnitsChoice_Simulated, false, true},
    {"invalid", UnitsChoice_Invalid, false, false},
};

} // namespace

int main(int argc, char **argv) {
    for (const Expected &c : Cases) {
        if (argc != 2 || std::strcmp(argv[1], c.name) != 0) {
            continue;
        }
        const UnitsChoice choice = Units_Choice_Get();
        const bool usb = Loaded(USB_FILE);
        const bool simulated = Loaded(SIMULATED_FILE);
        std::printf("choice %d, %s %s, %s %s\n", static_cast<int>(choice), USB_FILE,
                    usb ? "loaded" : "not loaded", SIMULATED_FILE,
                    simulated ? "loaded" : "not loaded");
        return choice == c.choice && usb == c.usb && simulated == c.simulated ? 0 : 1;
    }
    std::fprintf(stderr, "usage: %s real|simulated|invalid\n", argv[0]);
    return 2;
}
