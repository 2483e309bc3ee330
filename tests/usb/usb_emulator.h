// Emulated USB devices in a umockdev testbed: sysfs entries with their
// descriptors, and a handler that answers the usbdevfs requests libusb makes
// on each device node. Units answer with the simulated unit model; other
// devices record whatever reaches them. The program must run under
// umockdev-wrapper (LD_PRELOAD of libumockdev-preload).
#ifndef NUVARI_TESTS_USB_EMULATOR_H
#define NUVARI_TESTS_USB_EMULATOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os_descriptors_make.h"
#include "unit_model.h"

// How a device says what it is.
enum class Declares {
    Nothing,    // no OS descriptor: a unit only by NUVARI_USB_IDS
    Os20,       // MS OS 2.0 descriptor set through the BOS platform capability
    Os10,       // MS OS 1.0 string 0xEE and extended properties
    OtherGuid,  // MS OS 2.0 naming another interface class
    Malformed,  // MS OS 2.0 whose property runs past the set
};

struct DeviceSpec {
    uint16_t vendorId = 0x1d50;
    uint16_t productId = 0x60c5;
    uint8_t port = 1;              // on bus 1, hence sysfs name 1-<port>
    bool unitEndpoints = true;     // OUT 0x02 and IN 0x83; else 0x01/0x81
    Declares declares = Declares::Nothing;
    int idReply = -1;              // unit model answering with this ID; -1: not a unit
    // The two endpoints' bmAttributes: 0x02 bulk, 0x03 interrupt, 0x01 isochronous.
    uint8_t outAttributes = 0x02;
    uint8_t inAttributes = 0x02;
    // When not empty, the configuration descriptor (with all that follows
    // it) exactly as served, however it lies; else one interface with the
    // two endpoints above.
    std::vector<uint8_t> configuration;
    // When not empty, the MS OS 1.0 extended properties answer as served
    // (with Declares::Os10); else Os10_Properties_Make's.
    std::vector<uint8_t> os10Properties;
};

// What reached one device, and how it behaves.
struct DeviceRecord {
    uint32_t ioctls = 0;         // any usbdevfs request (libusb opening it makes one)
    uint32_t controlRequests = 0;
    uint32_t vendorRequests = 0;
    uint32_t bulkOut = 0;        // bulk OUT transfers that reached it
    uint32_t bulkIn = 0;
    bool claimed = false;        // its interface is claimed now
    int openFiles = 0;           // files open on its node now
};

class UsbEmulator {
public:
    UsbEmulator();
    ~UsbEmulator();
    UsbEmulator(const UsbEmulator &) = delete;
    UsbEmulator &operator=(const UsbEmulator &) = delete;

    // Adds a device on bus 1 at a fresh address (as the kernel gives each
    // device plugged in); returns its number.
    int Device_Add(const DeviceSpec &spec);
    // Takes a device off the bus: its node answers ENODEV from now on and
    // its sysfs entry goes.
    void Device_Remove(int device);
    // After `count` more bulk IN transfers are submitted, the device is
    // unplugged: that transfer and everything after fails as disconnected.
    void Unplug_After_Reads(int device, uint32_t count);
    // A silent unit takes requests but never answers.
    void Silent_Set(int device, bool silent);
    // The next reply is exactly these bytes instead of the model's.
    void Reply_Script(int device, std::vector<uint8_t> bytes);
    // The reply to the next request comes `ms` after the request, as from a
    // unit slow for once: a read that times out before then leaves it coming,
    // and it stays ahead of the replies to later requests until a read takes it.
    void Reply_Late(int device, uint32_t ms);
    // After `count` more requests reached it, the unit answers the
    // identification request with `idReply`: as another unit plugged in at
    // the same port.
    void Id_Change_After_Requests(int device, uint32_t count, uint8_t idReply);
    // The device node refuses to open, as for a user without permission.
    void Access_Deny(int device, bool denied);

    DeviceRecord Record_Get(int device);
    std::string Node_Get(int device) const;
    // The unit model behind a unit, to set up or look at its channels; only
    // while no transfer is under way.
    UnitModel &Model_Get(int device);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

#endif
