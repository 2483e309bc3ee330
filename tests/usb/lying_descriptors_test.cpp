// Devices whose descriptors lie, each plugged in beside a true unit: the liar
// is never listed nor opened as a unit, nothing crashes or reads astray (the
// sanitized build sees every read), and the true unit is found and opens as
// before. Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <nuvari_usb/usb_units.h>

#include "nuvari.h"
#include "usb_emulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Config(uint8_t interfaces) { return {9, 0x02, 0, 0, interfaces, 1, 0, 0x80, 50}; }
Bytes Interface(uint8_t number, uint8_t endpoints, uint8_t kind = 0xFF) {
    return {9, 0x04, number, 0, endpoints, kind, 0, 0, 0};
}
Bytes Endpoint(uint8_t address, uint8_t attributes, uint8_t length = 7) {
    return {length, 0x05, address, attributes, 0x40, 0x00, 0};
}
const Bytes BulkOut = Endpoint(0x02, 0x02);
const Bytes BulkIn = Endpoint(0x83, 0x02);
const Bytes HidClass = {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x3F, 0};

// The pieces one after another, cut to `cutTo` bytes if given; wTotalLength
// is their whole length unless `total` says otherwise.
Bytes Configuration(std::initializer_list<Bytes> pieces, size_t cutTo = 0, int total = -1) {
    Bytes all;
    for (const Bytes &piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    const size_t length = total >= 0 ? static_cast<size_t>(total) : all.size();
    all[2] = static_cast<uint8_t>(length);
    all[3] = static_cast<uint8_t>(length >> 8);
    if (cutTo != 0) {
        all.resize(cutTo);
    }
    return all;
}

constexpr uint16_t ListedVendor = 0x1d50;
constexpr uint16_t ListedProduct = 0x60c5;

DeviceSpec Liar(bool listed) {
    DeviceSpec spec;
    spec.vendorId = listed ? ListedVendor : 0x16c0;
    spec.productId = listed ? ListedProduct : 0x05e1;
    spec.port = 2;
    spec.idReply = 3; // a unit model behind it, so that a wrong open would answer
    return spec;
}

class LyingDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(unsetenv("NUVARI_UNITS"), 0);
        setenv("NUVARI_USB_IDS", "1d50:60c5", 1);
        DeviceSpec spec;
        spec.port = 1;
        spec.idReply = 0;
        unit = bus.Device_Add(spec);
    }

    void TearDown() override {
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        for (int kind = 0; kind < UsbResource_Count; ++kind) {
            EXPECT_EQ(Usb_Live_Get(static_cast<UsbResource>(kind)), 0u) << "kind " << kind;
        }
    }

    // Plugs the liar in beside the unit, lists and opens, and unplugs it.
    // Whether a device is a candidate shows in its configuration alone, so
    // a liar there is never opened at all (`untouched`); one that lies in
    // its OS descriptors is asked for them, but never sent a request.
    void Liar_Refused(const char *what, const DeviceSpec &spec, bool untouched) {
        SCOPED_TRACE(what);
        const int liar = bus.Device_Add(spec);
        UsbUnitInfo units[4];
        EXPECT_EQ(Usb_Units_Get(units, 4), 1u);
        EXPECT_EQ(units[0].node, bus.Node_Get(unit));
        EXPECT_EQ(Nuvari_Device_Open(3), DeviceNotFound);
        EXPECT_EQ(Nuvari_Device_Open(0), Ok);
        Nuvari_Device_Close(0);
        const DeviceRecord record = bus.Record_Get(liar);
        EXPECT_EQ(record.bulkOut, 0u);
        if (untouched) {
            EXPECT_EQ(record.ioctls, 0u);
        }
        bus.Device_Remove(liar);
    }

    UsbEmulator bus;
    int unit = -1;
};

TEST_F(LyingDevicesTest, BrokenOrTruncatedConfigurationsAreSkipped) {
    // Where libusb keeps an interface whose endpoints it could not read, it
    // leaves bNumEndpoints as the interface said and no endpoint array.
    const struct {
        const char *what;
        bool listed;
        Bytes configuration;
    } cases[] = {
        {"a foreign device's one interrupt endpoint with bLength 255", false,
         Configuration({Config(1), Interface(0, 1, 3), Endpoint(0x81, 0x03, 255)})},
        {"the same behind a class descriptor", false,
         Configuration({Config(1), Interface(0, 1, 3), HidClass, Endpoint(0x81, 0x03, 255)})},
        {"the OUT endpoint with bLength 255", true,
         Configuration({Config(1), Interface(0, 2), Endpoint(0x02, 0x02, 255), BulkIn})},
        {"the IN endpoint with bLength 255", true,
         Configuration({Config(1), Interface(0, 2), BulkOut, Endpoint(0x83, 0x02, 255)})},
        {"a second interface's endpoint with bLength 255", true,
         Configuration({Config(2), Interface(0, 2), BulkOut, BulkIn, Interface(1, 1, 3),
                        Endpoint(0x84, 0x03, 255)})},
        {"an endpoint with bLength 6", true,
         Configuration({Config(1), Interface(0, 2), Endpoint(0x02, 0x02, 6), BulkIn})},
        {"the interface with bLength 255", true,
         Configuration({Config(1), Bytes{255, 0x04, 0, 0, 2, 0xFF, 0, 0, 0}, BulkOut, BulkIn})},
        {"cut inside the interface", true,
         Configuration({Config(1), Interface(0, 2), BulkOut, BulkIn}, 14)},
        {"cut inside the IN endpoint", true,
         Configuration({Config(1), Interface(0, 2), BulkOut, BulkIn}, 29)},
        {"wTotalLength ending inside the IN endpoint", true,
         Configuration({Config(1), Interface(0, 2), BulkOut, BulkIn}, 0, 29)},
        {"three endpoints claimed, two there", true,
         Configuration({Config(1), Interface(0, 3), BulkOut, BulkIn})},
        {"no endpoint claimed, two there", true,
         Configuration({Config(1), Interface(0, 0), BulkOut, BulkIn})},
    };
    for (const auto &c : cases) {
        DeviceSpec spec = Liar(c.listed);
        spec.configuration = c.configuration;
        Liar_Refused(c.what, spec, true);
    }
}

TEST_F(LyingDevicesTest, EndpointsThatAreNotBulkMakeNoUnit) {
    const struct {
        const char *what;
        uint8_t out;
        uint8_t in;
    } types[] = {
        {"OUT interrupt", 0x03, 0x02},     {"IN interrupt", 0x02, 0x03},
        {"both interrupt", 0x03, 0x03},    {"OUT isochronous", 0x01, 0x02},
        {"IN isochronous", 0x02, 0x05},    {"both isochronous", 0x0D, 0x05},
        {"OUT control", 0x00, 0x02},
    };
    for (const auto &t : types) {
        DeviceSpec spec = Liar(true);
        spec.outAttributes = t.out;
        spec.inAttributes = t.in;
        Liar_Refused(t.what, spec, true);
    }
    DeviceSpec declared = Liar(false);
    declared.declares = Declares::Os20;
    declared.outAttributes = 0x03;
    declared.inAttributes = 0x03;
    Liar_Refused("declared by MS OS 2.0, both interrupt", declared, true);
    // As the kernel does, the first descriptor of an address is the endpoint.
    DeviceSpec twice = Liar(true);
    twice.configuration =
        Configuration({Config(1), Interface(0, 3), BulkOut, Endpoint(0x83, 0x03), BulkIn});
    Liar_Refused("IN interrupt, then IN 0x83 again as bulk", twice, true);
}

TEST_F(LyingDevicesTest, Os10PropertiesWithLyingLengthsDeclareNothing) {
    // The answer: a 10-byte header, then one section: dwSize at 10,
    // wPropertyNameLength at 18, the 40-byte name, dwPropertyDataLength at
    // 60, the data at 64. Its 14 + 40 + dwPropertyDataLength wraps to 0 for
    // 0xFFFFFFCA. A data that names another class has nothing to stop a
    // scan that passes its end.
    const struct {
        const char *what;
        const char *guid;
        size_t at;
        int width;
        uint32_t value;
        size_t cutTo;
    } cases[] = {
        {"dwPropertyDataLength 0xFFFFFFCA", OtherGuidText, 60, 4, 0xFFFFFFCA, 0},
        {"dwPropertyDataLength 0xFFFFFFFE", OtherGuidText, 60, 4, 0xFFFFFFFE, 0},
        {"dwPropertyDataLength 0xFFFFFFCA, the unit class first", nullptr, 60, 4, 0xFFFFFFCA, 0},
        {"dwPropertyDataLength 0x80000000", OtherGuidText, 60, 4, 0x80000000, 0},
        {"dwPropertyDataLength one past the section", nullptr, 60, 4, 79, 0},
        {"dwSize 0xFFFFFFFF", nullptr, 10, 4, 0xFFFFFFFF, 0},
        {"dwSize one past the answer", nullptr, 10, 4, 133, 0},
        {"wPropertyNameLength 0xFFFF", nullptr, 18, 2, 0xFFFF, 0},
        {"the answer cut inside dwPropertyDataLength", nullptr, 0, 0, 0, 62},
        {"the answer one byte short", nullptr, 0, 0, 0, 141},
    };
    for (const auto &c : cases) {
        Bytes properties = Os10_Properties_Make(c.guid);
        ASSERT_EQ(properties.size(), 142u);
        for (int i = 0; i < c.width; ++i) {
            properties[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
        }
        if (c.cutTo != 0) {
            properties.resize(c.cutTo);
        }
        DeviceSpec spec = Liar(false);
        spec.declares = Declares::Os10;
        spec.os10Properties = properties;
        Liar_Refused(c.what, spec, false);
    }
}

} // namespace
