// libFuzzer target: the USB platform's parsers of Microsoft OS descriptors,
// which read what any device plugged in sends. The first byte picks the
// parser, the rest is the descriptor, ending where libFuzzer's buffer ends,
// so that a read past it is the sanitizer's finding. Each answer must also
// be one the parser may give.
#include <cstdlib>

#include "os_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t *descriptor = data + 1;
    const size_t length = size - 1;
    uint8_t vendorCode = 0;
    uint16_t setLength = 0;
    switch (data[0] % 4) {
    case 0: {
        const int found = Os20_Set_Unit_Find(descriptor, length);
        if (found < OsNoUnit || found > 0xFF) {
            std::abort();
        }
        break;
    }
    case 1:
        // A set shorter than its own header cannot be asked for.
        if (Os20_Capability_Parse(descriptor, length, &vendorCode, &setLength) && setLength < 10) {
            std::abort();
        }
        break;
    case 2:
        Os10_String_Parse(descriptor, length, &vendorCode);
        break;
    default:
        Os10_Properties_Declare(descriptor, length);
        break;
    }
    return 0;
}
