/*
 * Builds byte images of Microsoft OS descriptors, version 2.0 and 1.0, in little-endian order.
 * Inner blocks such as names and data are made first, because the length fields in front of them
 * are derived from their sizes. A set's size then goes to Bos_Make, so that the capability
 * announces the length really served.
 */
#include "os_descriptors_make.h"

namespace {

void Le16_Put(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Le32_Put(std::vector<uint8_t> &v, uint32_t x) {
    Le16_Put(v, static_cast<uint16_t>(x));
    Le16_Put(v, static_cast<uint16_t>(x >> 16));
}
// Widens each byte to one 16-bit unit, which is right for ASCII text only. The terminator adds two
// bytes.
void Utf16_Put(std::vector<uint8_t> &v, const char *ascii, bool terminated) {
    for (const char *p = ascii; *p != 0; ++p) {
        Le16_Put(v, static_cast<uint8_t>(*p));
    }
    if (terminated) {
        Le16_Put(v, 0);
    }
}

} // namespace

// An MS OS 2.0 descriptor set: header, one function subset for interface 0
// with its DeviceInterfaceGUIDs (REG_MULTI_SZ).
std::vector<uint8_t> Os20_Set_Make(const char *guid) {
    std::vector<uint8_t> name, data;
    Utf16_Put(name, "DeviceInterfaceGUIDs", true);
    Utf16_Put(data, guid, true);
    // A second terminator ends the string list: a 38-character GUID gives 76 + 2 + 2 = 80 bytes.
    Le16_Put(data, 0);
    std::vector<uint8_t> prop;
    // The 10 counts the five 16-bit fields; with a 42-byte name and 80 bytes of data this is 132.
    Le16_Put(prop, static_cast<uint16_t>(10 + name.size() + data.size()));
    Le16_Put(prop, 0x04);
    Le16_Put(prop, 7);
    Le16_Put(prop, static_cast<uint16_t>(name.size()));
    prop.insert(prop.end(), name.begin(), name.end());
    Le16_Put(prop, static_cast<uint16_t>(data.size()));
    prop.insert(prop.end(), data.begin(), data.end());
    std::vector<uint8_t> set;
    // Each length covers its own header and all that follows: with a 132-byte property, 158 in
    // all, 148 for the configuration subset, 140 for the function subset.
    const auto total = static_cast<uint16_t>(10 + 8 + 8 + prop.size());
    Le16_Put(set, 10), Le16_Put(set, 0x00), Le32_Put(set, 0x06030000), Le16_Put(set, total);
    Le16_Put(set, 8), Le16_Put(set, 0x01), set.push_back(1), set.push_back(0);
    Le16_Put(set, static_cast<uint16_t>(total - 10));
    Le16_Put(set, 8), Le16_Put(set, 0x02), set.push_back(0), set.push_back(0);
    Le16_Put(set, static_cast<uint16_t>(8 + prop.size()));
    set.insert(set.end(), prop.begin(), prop.end());
    return set;
}

// The BOS with one platform capability for MS OS 2.0 descriptors.
std::vector<uint8_t> Bos_Make(uint16_t setLength) {
    static const uint8_t uuid[16] = {0xDF, 0x60, 0xDD, 0xD8, 0x89, 0x45, 0xC7, 0x4C,
                                     0x9C, 0xD2, 0x65, 0x9D, 0x9E, 0x64, 0x8A, 0x9F};
    std::vector<uint8_t> bos = {5, 0x0F};
    // The total counts the 5-byte header and the one 28-byte capability: 33.
    Le16_Put(bos, 5 + 28);
    bos.push_back(1);
    bos.insert(bos.end(), {28, 0x10, 0x05, 0});
    bos.insert(bos.end(), uuid, uuid + 16);
    Le32_Put(bos, 0x06030000);
    Le16_Put(bos, setLength);
    bos.push_back(Os20VendorCode);
    bos.push_back(0);
    return bos;
}

std::vector<uint8_t> Os10_String_Make() {
    // 18 is 2 header bytes, 14 of text, the vendor code and a pad byte.
    std::vector<uint8_t> string = {18, 0x03};
    Utf16_Put(string, "MSFT100", false);
    string.push_back(Os10VendorCode);
    string.push_back(0);
    return string;
}

// MS OS 1.0 extended properties with DeviceInterfaceGUID (REG_SZ).
std::vector<uint8_t> Os10_Properties_Make(const char *guid) {
    std::vector<uint8_t> name, data;
    Utf16_Put(name, "DeviceInterfaceGUID", true);
    Utf16_Put(data, guid != nullptr ? guid : UnitGuidText, true);
    std::vector<uint8_t> d;
    // The 14 counts the section's fixed fields (4 + 4 + 2 + 4). With a 40-byte name and 78 bytes
    // of data the section is 132, the whole 142.
    const auto section = static_cast<uint32_t>(14 + name.size() + data.size());
    Le32_Put(d, 10 + section), Le16_Put(d, 0x0100), Le16_Put(d, 5), Le16_Put(d, 1);
    Le32_Put(d, section), Le32_Put(d, 1), Le16_Put(d, static_cast<uint16_t>(name.size()));
    d.insert(d.end(), name.begin(), name.end());
    Le32_Put(d, static_cast<uint32_t>(data.size()));
    d.insert(d.end(), data.begin(), data.end());
    return d;
}
