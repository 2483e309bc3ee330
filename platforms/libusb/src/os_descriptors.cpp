// Microsoft OS descriptors, as a WinUSB device uses them to name its device
// interface class to Windows: read from the device, so outside input, checked
// byte by byte. Every length a descriptor states is checked against what
// remains of the bytes around it, by subtraction: a sum of stated lengths
// could wrap and pass.
#include "os_descriptors.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "nuvari_unit.h"
#include "nuvari_win32/win32_types.h"

namespace {

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Whether UTF-16LE `text` of `units` code units (an optional terminator
// included) is `ascii`; letters compare without case.
bool Utf16_Equals(const uint8_t *text, size_t units, const char *ascii) {
    const size_t n = std::strlen(ascii);
    if (units == n + 1 && Le16(text + 2 * n) == 0) {
        units = n;
    }
    if (units != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint16_t c = Le16(text + 2 * i);
        if (c > 0x7F || std::tolower(c) != std::tolower(static_cast<unsigned char>(ascii[i]))) {
            return false;
        }
    }
    return true;
}

// A registry value of DeviceInterfaceGUID (REG_SZ) or DeviceInterfaceGUIDs
// (REG_MULTI_SZ): true when one of its strings is the unit class GUID.
bool Guid_Property_Declares(const uint8_t *name, size_t nameBytes, uint32_t type,
                            const uint8_t *data, size_t dataBytes) {
    constexpr uint32_t RegSz = 1;
    constexpr uint32_t RegMultiSz = 7;
    const bool single = type == RegSz && Utf16_Equals(name, nameBytes / 2, "DeviceInterfaceGUID");
    const bool multi =
        type == RegMultiSz && Utf16_Equals(name, nameBytes / 2, "DeviceInterfaceGUIDs");
    if ((!single && !multi) || nameBytes % 2 != 0 || dataBytes % 2 != 0) {
        return false;
    }
    const size_t units = dataBytes / 2;
    size_t start = 0;
    for (size_t i = 0; i <= units; ++i) {
        if (i == units || Le16(data + 2 * i) == 0) {
            if (i > start && Utf16_Equals(data + 2 * start, i - start, Unit_Guid_Text(false))) {
                return true;
            }
            start = i + 1;
        }
    }
    return false;
}

} // namespace

const char *Unit_Guid_Text(bool lower) {
    struct GuidText {
        char text[2][39];
        GuidText() {
            const GUID g = NUVARI_UNIT_INTERFACE_GUID;
            const char *const forms[2] = {"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                          "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}"};
            for (int i = 0; i < 2; ++i) {
                std::snprintf(text[i], sizeof text[i], forms[i], g.Data1, g.Data2, g.Data3,
                              g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                              g.Data4[5], g.Data4[6], g.Data4[7]);
            }
        }
    };
    static const GuidText guid; // made once, thread-safely
    return guid.text[lower ? 1 : 0];
}

bool Os20_Capability_Parse(const uint8_t *capability, size_t length, uint8_t *vendorCode,
                           uint16_t *setLength) {
    // {D8DD60DF-4589-4CC7-9CD2-659D9E648A9F} as the descriptor carries it.
    static const uint8_t Os20Uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                         0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
    constexpr uint8_t PlatformCapability = 0x05;
    // bLength, bDescriptorType, bDevCapabilityType, bReserved, UUID,
    // dwWindowsVersion, wMSOSDescriptorSetTotalLength, bMS_VendorCode, bAltEnumCode.
    if (length < 28 || capability[0] < 28 || capability[2] != PlatformCapability ||
        std::memcmp(capability + 4, Os20Uuid, sizeof Os20Uuid) != 0) {
        return false;
    }
    *setLength = Le16(capability + 24);
    *vendorCode = capability[26];
    return *setLength >= 10;
}

int Os20_Set_Unit_Find(const uint8_t *set, size_t length) {
    constexpr uint16_t SetHeader = 0x00;
    constexpr uint16_t FunctionSubset = 0x02;
    constexpr uint16_t RegistryProperty = 0x04;
    // wLength, wDescriptorType, dwWindowsVersion, wTotalLength.
    constexpr size_t HeaderBytes = 10;
    if (length < HeaderBytes || Le16(set) != HeaderBytes || Le16(set + 2) != SetHeader) {
        return OsNoUnit;
    }
    length = Le16(set + 8) < length ? Le16(set + 8) : length;
    if (length < HeaderBytes) {
        return OsNoUnit;
    }
    int function = OsWholeDevice;
    for (size_t at = HeaderBytes; length - at >= 4;) {
        const uint8_t *d = set + at;
        const uint16_t size = Le16(d);
        const uint16_t type = Le16(d + 2);
        if (size < 4 || size > length - at) {
            return OsNoUnit;
        }
        if (type == FunctionSubset && size >= 8) {
            function = d[4];
        } else if (type == RegistryProperty && size >= 10) {
            // wLength, wDescriptorType, wPropertyDataType, wPropertyNameLength,
            // the name, wPropertyDataLength, the data.
            size_t rest = size - 8u;
            const uint16_t nameBytes = Le16(d + 6);
            if (nameBytes <= rest && rest - nameBytes >= 2) {
                rest -= nameBytes + 2u;
                const uint16_t dataBytes = Le16(d + 8 + nameBytes);
                if (dataBytes <= rest &&
                    Guid_Property_Declares(d + 8, nameBytes, Le16(d + 4), d + 10 + nameBytes,
                                           dataBytes)) {
                    return function;
                }
            }
        }
        at += size;
    }
    return OsNoUnit;
}

bool Os10_String_Parse(const uint8_t *descriptor, size_t length, uint8_t *vendorCode) {
    constexpr uint8_t StringDescriptor = 0x03;
    if (length < 18 || descriptor[0] < 18 || descriptor[1] != StringDescriptor ||
        !Utf16_Equals(descriptor + 2, 7, "MSFT100")) {
        return false;
    }
    *vendorCode = descriptor[16];
    return true;
}

bool Os10_Properties_Declare(const uint8_t *descriptor, size_t length) {
    constexpr uint16_t PropertiesIndex = 0x0005;
    // dwLength, bcdVersion, wIndex, wCount.
    constexpr size_t HeaderBytes = 10;
    // A section's dwSize, dwPropertyDataType, wPropertyNameLength and
    // dwPropertyDataLength; the name comes before the last, the data after.
    constexpr size_t SectionFixedBytes = 14;
    if (length < HeaderBytes || Le16(descriptor + 6) != PropertiesIndex) {
        return false;
    }
    length = Le32(descriptor) < length ? Le32(descriptor) : length;
    if (length < HeaderBytes) {
        return false;
    }
    const uint16_t count = Le16(descriptor + 8);
    size_t at = HeaderBytes;
    for (uint16_t i = 0; i < count && length - at >= SectionFixedBytes; ++i) {
        const uint8_t *d = descriptor + at;
        const uint32_t size = Le32(d);
        if (size < SectionFixedBytes || size > length - at) {
            return false;
        }
        size_t rest = size - SectionFixedBytes;
        const uint16_t nameBytes = Le16(d + 8);
        if (nameBytes > rest) {
            return false;
        }
        rest -= nameBytes;
        const uint32_t dataBytes = Le32(d + 10 + nameBytes);
        if (dataBytes > rest) {
            return false;
        }
        if (Guid_Property_Declares(d + 10, nameBytes, Le32(d + 4), d + 14 + nameBytes,
                                   dataBytes)) {
            return true;
        }
        at += size;
    }
    return false;
}
