// Which USB devices are units: an interface with bulk OUT 0x02 and bulk IN
// 0x83 on a device whose IDs NUVARI_USB_IDS lists or whose Microsoft OS
// descriptors declare the unit interface class. Only such candidates are
// ever opened, and only those whose descriptors offer the capability get the
// vendor request; no other device is touched.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "nuvari_unit.h"
#include "usb_platform.h"

namespace {

struct UsbId {
    uint16_t vendor;
    uint16_t product;
};

// Parses NUVARI_USB_IDS; false with a description of the first fault.
bool Ids_Parse(const char *text, UsbId *ids, uint32_t *count, char *message, size_t capacity) {
    *count = 0;
    if (text == nullptr || *text == 0) {
        return true;
    }
    const char *p = text;
    while (true) {
        unsigned vendor = 0;
        unsigned product = 0;
        int used = 0;
        const bool pair = std::sscanf(p, "%4x:%4x%n", &vendor, &product, &used) == 2 &&
                          used == 9 && p[4] == ':';
        if (!pair || (p[used] != 0 && p[used] != ',')) {
            std::snprintf(message, capacity,
                          "NUVARI_USB_IDS=\"%s\": expected vvvv:pppp[,vvvv:pppp...] with four "
                          "hexadecimal digits each, at \"%s\"",
                          text, p);
            return false;
        }
        if (*count == USB_IDS_MAX) {
            std::snprintf(message, capacity, "NUVARI_USB_IDS lists more than %d devices",
                          USB_IDS_MAX);
            return false;
        }
        ids[(*count)++] = UsbId{static_cast<uint16_t>(vendor), static_cast<uint16_t>(product)};
        p += used;
        if (*p == 0) {
            return true;
        }
        ++p;
    }
}

bool Ids_Listed(uint16_t vendor, uint16_t product) {
    UsbId ids[USB_IDS_MAX];
    uint32_t count = 0;
    char ignored[1];
    if (!Ids_Parse(std::getenv("NUVARI_USB_IDS"), ids, &count, ignored, sizeof ignored)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i].vendor == vendor && ids[i].product == product) {
            return true;
        }
    }
    return false;
}

// Whether `alt`'s endpoint `address` is there and bulk. The first
// descriptor of an address is the endpoint, as the kernel takes it; a later
// one of the same address is ignored.
bool Bulk_Endpoint_Has(const libusb_interface_descriptor &alt, uint8_t address) {
    for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor &ep = alt.endpoint[e];
        if (ep.bEndpointAddress == address) {
            return (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK;
        }
    }
    return false;
}

// What libusb hands back is the device's word: where it could not read an
// interface's endpoints it keeps their count but no array of them. Such a
// configuration makes no unit at all, whichever interface is broken, since
// libusb's own lookups by endpoint address walk every interface.
bool Configuration_Whole(const libusb_config_descriptor &config) {
    if (config.bNumInterfaces > 0 && config.interface == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface &interface = config.interface[i];
        if (interface.num_altsetting > 0 && interface.altsetting == nullptr) {
            return false;
        }
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor &alt = interface.altsetting[a];
            if (alt.bNumEndpoints > 0 && alt.endpoint == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// The first interface of the active configuration (first alternate setting)
// with the unit's two bulk endpoints, read from the cached descriptors
// without opening the device; -1 if none.
int Unit_Interface_Find(libusb_device *device, uint8_t *configuration) {
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS ||
        config == nullptr) {
        return -1;
    }
    const bool whole = Configuration_Whole(*config);
    int found = -1;
    for (uint8_t i = 0; i < config->bNumInterfaces && whole && found < 0; ++i) {
        if (config->interface[i].num_altsetting < 1) {
            continue;
        }
        const libusb_interface_descriptor &alt = config->interface[i].altsetting[0];
        if (Bulk_Endpoint_Has(alt, NUVARI_UNIT_OUT_PIPE) &&
            Bulk_Endpoint_Has(alt, NUVARI_UNIT_IN_PIPE)) {
            found = alt.bInterfaceNumber;
        }
    }
    *configuration = config->bConfigurationValue;
    libusb_free_config_descriptor(config);
    return found;
}

constexpr unsigned ControlTimeoutMs = 1000;

// MS OS 2.0: the BOS platform capability, then the descriptor set by the
// vendor request it names.
int Os20_Unit_Find(libusb_device_handle *handle) {
    libusb_bos_descriptor *bos = nullptr;
    if (libusb_get_bos_descriptor(handle, &bos) != LIBUSB_SUCCESS || bos == nullptr) {
        return OsNoUnit;
    }
    uint8_t vendorCode = 0;
    uint16_t setLength = 0;
    bool offered = false;
    for (uint8_t i = 0; i < bos->bNumDeviceCaps && !offered; ++i) {
        const libusb_bos_dev_capability_descriptor *cap = bos->dev_capability[i];
        offered = cap != nullptr &&
                  Os20_Capability_Parse(reinterpret_cast<const uint8_t *>(cap), cap->bLength,
                                        &vendorCode, &setLength);
    }
    libusb_free_bos_descriptor(bos);
    if (!offered) {
        return OsNoUnit;
    }
    constexpr uint16_t Os20DescriptorIndex = 0x07;
    std::vector<uint8_t> set(setLength);
    const int got = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE,
        vendorCode, 0, Os20DescriptorIndex, set.data(), setLength, ControlTimeoutMs);
    return got > 0 ? Os20_Set_Unit_Find(set.data(), static_cast<size_t>(got)) : OsNoUnit;
}

// MS OS 1.0: the string descriptor 0xEE, then the interface's extended
// properties by the vendor request it names.
bool Os10_Unit_Declared(libusb_device_handle *handle, uint8_t interfaceNumber) {
    uint8_t string[18];
    const int got = libusb_get_string_descriptor(handle, 0xEE, 0, string, sizeof string);
    uint8_t vendorCode = 0;
    if (got < 0 || !Os10_String_Parse(string, static_cast<size_t>(got), &vendorCode)) {
        return false;
    }
    constexpr uint16_t PropertiesIndex = 0x0005;
    constexpr uint16_t PropertiesMax = 4096;
    std::vector<uint8_t> props(PropertiesMax);
    const int length = libusb_control_transfer(
        handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_INTERFACE,
        vendorCode, static_cast<uint16_t>(interfaceNumber << 8), PropertiesIndex, props.data(),
        PropertiesMax, ControlTimeoutMs);
    return length > 0 && Os10_Properties_Declare(props.data(), static_cast<size_t>(length));
}

// What a device's OS descriptors said, kept while it stays at its address:
// Windows too reads them once per device, and asking again on every
// enumeration would disturb a unit another program is using. A device is
// known by its bus, address, port chain and IDs.
using DeviceKey = std::tuple<uint8_t, uint8_t, std::string, uint16_t, uint16_t>;
std::mutex osCacheLock;
std::map<DeviceKey, bool> osCache;

bool Os_Unit_Declared(libusb_device *device, const DeviceKey &key, uint16_t bcdUsb,
                      uint8_t interfaceNumber) {
    {
        std::lock_guard<std::mutex> lock(osCacheLock);
        const auto known = osCache.find(key);
        if (known != osCache.end()) {
            return known->second;
        }
    }
    libusb_device_handle *handle = nullptr;
    if (libusb_open(device, &handle) != LIBUSB_SUCCESS) {
        return false; // asked again next time: permission may come
    }
    Live_Add(UsbResource_FileHandle, 1);
    bool declared = false;
    constexpr uint16_t BosFirstVersion = 0x0201;
    if (bcdUsb >= BosFirstVersion) {
        const int found = Os20_Unit_Find(handle);
        declared = found == OsWholeDevice || found == interfaceNumber;
    }
    declared = declared || Os10_Unit_Declared(handle, interfaceNumber);
    libusb_close(handle);
    Live_Add(UsbResource_FileHandle, -1);
    std::lock_guard<std::mutex> lock(osCacheLock);
    osCache[key] = declared;
    return declared;
}

// Bus, port chain, then interface: the order stays as long as the cabling does.
bool Unit_Before(const UnitFound &a, const UnitFound &b) {
    return std::lexicographical_compare(a.order, a.order + a.orderLength, b.order,
                                        b.order + b.orderLength);
}

} // namespace

bool Units_Enumerate(libusb_context *context, std::vector<UnitFound> &units) {
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        Error_Last_Put(ERROR_GEN_FAILURE);
        return false;
    }
    Live_Add(UsbResource_DeviceList, 1);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = list[i];
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS) {
            continue;
        }
        uint8_t configuration = 0;
        const int interfaceNumber = Unit_Interface_Find(device, &configuration);
        if (interfaceNumber < 0) {
            continue;
        }
        uint8_t ports[8];
        const int portCount = std::max(0, libusb_get_port_numbers(device, ports, sizeof ports));
        char port[32];
        int used = std::snprintf(port, sizeof port, "%u", libusb_get_bus_number(device));
        for (int p = 0; p < portCount && used < static_cast<int>(sizeof port); ++p) {
            used += std::snprintf(port + used, sizeof port - used, p == 0 ? "-%u" : ".%u",
                                  ports[p]);
        }
        UnitFound unit{};
        UsbUnitInfo &info = unit.info;
        info.bus = libusb_get_bus_number(device);
        info.address = libusb_get_device_address(device);
        info.vendorId = desc.idVendor;
        info.productId = desc.idProduct;
        info.interfaceNumber = static_cast<uint8_t>(interfaceNumber);
        const bool listed = Ids_Listed(desc.idVendor, desc.idProduct);
        const DeviceKey key{info.bus, info.address, port, desc.idVendor, desc.idProduct};
        if (!listed && !Os_Unit_Declared(device, key, desc.bcdUSB, info.interfaceNumber)) {
            continue;
        }
        info.byOsDescriptor = listed ? 0 : 1;
        // Windows' own form of an interface path, with Linux's name of the
        // interface (bus-ports:configuration.interface) as the instance.
        std::snprintf(info.path, sizeof info.path, "\\\\?\\usb#vid_%04x&pid_%04x#%s:%u.%u#%s",
                      desc.idVendor, desc.idProduct, port, configuration, info.interfaceNumber,
                      Unit_Guid_Text(true));
        std::snprintf(info.node, sizeof info.node, "/dev/bus/usb/%03u/%03u", info.bus,
                      info.address);
        Path_State_Get(info.path, &info.held, &info.accessDenied);
        unit.order[0] = info.bus;
        for (int p = 0; p < portCount; ++p) {
            unit.order[1 + p] = ports[p];
        }
        unit.order[1 + portCount] = info.interfaceNumber;
        unit.orderLength = 2 + portCount;
        unit.device = libusb_ref_device(device);
        units.push_back(unit);
    }
    libusb_free_device_list(list, 1);
    Live_Add(UsbResource_DeviceList, -1);
    std::sort(units.begin(), units.end(), Unit_Before);
    return true;
}

void Units_Free(std::vector<UnitFound> &units) {
    for (UnitFound &unit : units) {
        libusb_unref_device(unit.device);
    }
    units.clear();
}

extern "C" int Usb_Ids_Check(char *message, size_t capacity) {
    UsbId ids[USB_IDS_MAX];
    uint32_t count = 0;
    char text[256] = "";
    const bool ok = Ids_Parse(std::getenv("NUVARI_USB_IDS"), ids, &count, text, sizeof text);
    if (message != nullptr && capacity > 0) {
        std::snprintf(message, capacity, "%s", ok ? "" : text);
    }
    return ok ? 1 : 0;
}

extern "C" uint32_t Usb_Units_Get(UsbUnitInfo *units, uint32_t capacity) {
    libusb_context *context = Context_Acquire();
    if (context == nullptr) {
        return 0;
    }
    std::vector<UnitFound> found;
    Units_Enumerate(context, found);
    for (uint32_t i = 0; i < found.size() && i < capacity && units != nullptr; ++i) {
        units[i] = found[i].info;
    }
    const auto count = static_cast<uint32_t>(found.size());
    Units_Free(found);
    Context_Release();
    return count;
}
