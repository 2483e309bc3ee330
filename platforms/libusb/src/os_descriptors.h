// Microsoft OS descriptors as a device sends them (os_descriptors.cpp). Each
// parser takes any bytes whatever and reads none past `length`; they need
// nothing of libusb, so the fuzzer takes them as they are.
#ifndef NUVARI_USB_OS_DESCRIPTORS_H
#define NUVARI_USB_OS_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>

// {C56FD00D-EDC7-4BB5-B4E7-F5FB0AA910DE}, braces included; lowercase as
// interface paths write it, else as registry values do.
const char *Unit_Guid_Text(bool lower);

// What a device's Microsoft OS descriptors say about the unit interface class.
constexpr int OsNoUnit = -2;      // nothing declares it
constexpr int OsWholeDevice = -1; // declared for the device as a whole
// Parses an MS OS 2.0 descriptor set: the interface the unit class GUID is
// declared for (its function's first interface), OsWholeDevice, or OsNoUnit.
// Anything malformed counts as not declared.
int Os20_Set_Unit_Find(const uint8_t *set, size_t length);
// The vendor code of a BOS platform capability for MS OS 2.0 descriptors and
// the set's length; false when the capability is not this one.
bool Os20_Capability_Parse(const uint8_t *capability, size_t length, uint8_t *vendorCode,
                           uint16_t *setLength);
// The vendor code of an MS OS 1.0 string descriptor (index 0xEE); false when
// the descriptor is not one.
bool Os10_String_Parse(const uint8_t *descriptor, size_t length, uint8_t *vendorCode);
// True when an MS OS 1.0 extended properties descriptor declares the unit
// class GUID.
bool Os10_Properties_Declare(const uint8_t *descriptor, size_t length);

#endif
