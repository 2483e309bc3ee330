// Microsoft OS descriptors as a device declaring the unit interface class
// sends them: for the emulated devices, the parsers' tests and the seeds of
// the parsers' fuzzer. Nothing here needs umockdev.
#ifndef NUVARI_TESTS_USB_OS_DESCRIPTORS_MAKE_H
#define NUVARI_TESTS_USB_OS_DESCRIPTORS_MAKE_H

#include <cstdint>
#include <vector>

constexpr const char *UnitGuidText = "{C56FD00D-EDC7-4BB5-B4E7-F5FB0AA910DE}";
constexpr const char *OtherGuidText = "{0B6C2A8E-1F0A-4B39-9E4C-5D8A6F1E2C3B}";
constexpr uint8_t Os20VendorCode = 0x21;
constexpr uint8_t Os10VendorCode = 0x22;

// An MS OS 2.0 descriptor set naming `guid` (braces included) for
// interface 0; the BOS that points to a set of that length.
std::vector<uint8_t> Os20_Set_Make(const char *guid);
std::vector<uint8_t> Bos_Make(uint16_t setLength);
// The MS OS 1.0 string descriptor (index 0xEE) with Os10VendorCode; its
// extended properties naming `guid` (the unit interface class unless told).
std::vector<uint8_t> Os10_String_Make();
std::vector<uint8_t> Os10_Properties_Make(const char *guid = nullptr);

#endif
