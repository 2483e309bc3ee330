// The Microsoft OS descriptor parsing of the USB platform: what a device
// sends is outside input, so every truncation and every broken length field
// must give "not declared" (or the right answer), never a read past the
// bytes (the sanitized build sees each read).
#include <gtest/gtest.h>

#include <vector>

#include "usb_emulator.h"
#include "usb_platform.h"

namespace {

// Each parse gets a heap copy of exactly `length` bytes.
int Os20_Find(const std::vector<uint8_t> &bytes, size_t length) {
    const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + length);
    return Os20_Set_Unit_Find(exact.data(), exact.size());
}
bool Os10_Declares(const std::vector<uint8_t> &bytes, size_t length) {
    const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + length);
    return Os10_Properties_Declare(exact.data(), exact.size());
}

const uint16_t BrokenLengths[] = {0, 1, 3, 4, 7, 8, 9, 10, 13, 14, 0x7F, 0xFF, 0x7FFF, 0xFFFF};

TEST(OsDescriptors, Os20SetDeclaresTheUnitClassForItsFunctionsInterface) {
    EXPECT_EQ(Os20_Find(Os20_Set_Make(UnitGuidText), Os20_Set_Make(UnitGuidText).size()), 0);
    const std::vector<uint8_t> lower = Os20_Set_Make("{c56fd00d-edc7-4bb5-b4e7-f5fb0aa910de}");
    EXPECT_EQ(Os20_Find(lower, lower.size()), 0) << "letters compare without case";
    const std::vector<uint8_t> other = Os20_Set_Make("{C56FD00D-EDC7-4BB5-B4E7-F5FB0AA910DF}");
    EXPECT_EQ(Os20_Find(other, other.size()), OsNoUnit);
}

TEST(OsDescriptors, Os20SetTruncatedOrWithBrokenLengthsDeclaresNothingAndStaysInBounds) {
    const std::vector<uint8_t> set = Os20_Set_Make(UnitGuidText);
    for (size_t n = 0; n < set.size(); ++n) {
        EXPECT_EQ(Os20_Find(set, n), OsNoUnit) << "cut to " << n;
    }
    for (size_t at = 0; at + 1 < set.size(); ++at) {
        for (uint16_t value : BrokenLengths) {
            std::vector<uint8_t> broken = set;
            broken[at] = static_cast<uint8_t>(value);
            broken[at + 1] = static_cast<uint8_t>(value >> 8);
            // (A changed first-interface byte names another interface.)
            const int found = Os20_Find(broken, broken.size());
            EXPECT_TRUE(found >= OsNoUnit && found <= 0xFF) << at;
        }
    }
}

TEST(OsDescriptors, BosCapabilityNamesTheVendorCodeOnlyWhenWhole) {
    const std::vector<uint8_t> bos = Bos_Make(0x00B2);
    const uint8_t *capability = bos.data() + 5;
    uint8_t code = 0;
    uint16_t length = 0;
    ASSERT_TRUE(Os20_Capability_Parse(capability, 28, &code, &length));
    EXPECT_EQ(code, Os20VendorCode);
    EXPECT_EQ(length, 0x00B2);
    for (size_t n = 0; n < 28; ++n) {
        const std::vector<uint8_t> exact(capability, capability + n);
        EXPECT_FALSE(Os20_Capability_Parse(exact.data(), n, &code, &length)) << n;
    }
    std::vector<uint8_t> otherUuid(capability, capability + 28);
    otherUuid[4] ^= 1;
    EXPECT_FALSE(Os20_Capability_Parse(otherUuid.data(), 28, &code, &length));
}

TEST(OsDescriptors, Os10PropertiesDeclareTheUnitClassAndSurviveBrokenInput) {
    const std::vector<uint8_t> props = Os10_Properties_Make();
    EXPECT_TRUE(Os10_Declares(props, props.size()));
    for (size_t n = 0; n < props.size(); ++n) {
        EXPECT_FALSE(Os10_Declares(props, n)) << "cut to " << n;
    }
    for (size_t at = 0; at + 1 < props.size(); ++at) {
        for (uint16_t value : BrokenLengths) {
            std::vector<uint8_t> broken = props;
            broken[at] = static_cast<uint8_t>(value);
            broken[at + 1] = static_cast<uint8_t>(value >> 8);
            Os10_Declares(broken, broken.size()); // no answer owed, only no stray read
        }
    }
    // Lengths of 32 bits whose sum with the others wraps. Where the data
    // names another class, nothing ends a scan that passes its end.
    const uint32_t wrapping[] = {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFCA, 0xFFFFFFF2, 0x80000000};
    for (const char *guid : {UnitGuidText, OtherGuidText}) {
        const std::vector<uint8_t> named = Os10_Properties_Make(guid);
        for (size_t at = 0; at + 3 < named.size(); ++at) {
            for (uint32_t value : wrapping) {
                std::vector<uint8_t> broken = named;
                for (int i = 0; i < 4; ++i) {
                    broken[at + i] = static_cast<uint8_t>(value >> (8 * i));
                }
                const bool declared = Os10_Declares(broken, broken.size());
                if (at == 60) {
                    EXPECT_FALSE(declared) << "dwPropertyDataLength " << std::hex << value;
                }
            }
        }
    }
}

TEST(OsDescriptors, Os10StringCarriesTheVendorCode) {
    std::vector<uint8_t> string = Os10_String_Make();
    uint8_t code = 0;
    ASSERT_TRUE(Os10_String_Parse(string.data(), string.size(), &code));
    EXPECT_EQ(code, Os10VendorCode);
    string[4] = 'X';
    EXPECT_FALSE(Os10_String_Parse(string.data(), string.size(), &code));
    EXPECT_FALSE(Os10_String_Parse(string.data(), 17, &code));
}

} // namespace
