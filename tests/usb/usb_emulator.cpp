/*
 * Plays USB devices behind umockdev device nodes by answering the usbdevfs ioctls a program sends
 * to them. A submitted URB either completes at once or waits in its device's `flying` list;
 * completed ones queue in `done` until the program reaps them. A bulk OUT request makes a reply,
 * and bulk IN transfers take replies in order. Ioctl handlers, late-reply timers and the test's
 * own calls share the device state under one lock. Devices stay allocated until the emulator is
 * destroyed, since handlers and timers hold plain pointers to them.
 */
#include "usb_emulator.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "node_access.h"
#include "nuvari_unit.h"

namespace {

// A steady clock, so that setting the system time cannot move the moment a late reply is due.
uint64_t Now_Us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void Le16_Put(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    // Room for two digits and the terminating zero; 0x0A must give "0a", as a dropped zero would
    // shift all later bytes.
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        s += two;
    }
    return s;
}

} // namespace

struct EmulatedDevice {
    DeviceSpec spec;
    int number = 0;
    // Emptied once the testbed has dropped the device, so it also tells whether that is still to
    // be done.
    std::string sysfs;
    std::string node;
    UMockdevIoctlBase *handler = nullptr;
    DeviceRecord record;
    // Not a reference of its own: the one in `clients` keeps the object alive.
    UMockdevIoctlClient *claimant = nullptr;
    bool removed = false;
    bool silent = false;
    uint32_t readsBeforeUnplug = 0; // 0: none armed
    UnitModel model{};
    // Replies in the IN pipe, in order; a late one may be taken only from its time on.
    struct Reply {
        std::vector<uint8_t> bytes;
        uint64_t readyUs; // 0: at once
    };
    std::deque<Reply> replies;
    uint32_t lateMs = 0; // armed for the next request; 0: none
    uint32_t requestsBeforeIdChange = 0;
    uint8_t idAfterChange = 0;
    std::vector<std::thread> lateTimers; // serve a late reply when it comes
    // One entry answers one request, ahead of the model.
    std::deque<std::vector<uint8_t>> scripts;
    std::vector<UMockdevIoctlClient *> clients; // every file opened on the node
    std::vector<UMockdevIoctlData *> flying; // submitted, not yet complete
    std::deque<UMockdevIoctlData *> done;    // complete, to be reaped
    std::vector<uint8_t> bos, os20Set, os10Props;
};

struct UsbEmulator::Impl {
    UMockdevTestbed *testbed = nullptr;
    std::mutex lock;
    std::vector<std::unique_ptr<EmulatedDevice>> devices;
    UsbEmulator *owner = nullptr;
};

namespace {

// Lets the callbacks and timers, which get only a device, reach the emulator's lock. There is one
// such pointer, so only one emulator may live at a time.
std::mutex *emulatorLock = nullptr;

// The reply of a control request on endpoint 0 for a device, from its setup
// packet; false when the device stalls it.
bool Control_Answer(EmulatedDevice &d, const uint8_t *setup, std::vector<uint8_t> *data) {
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    // Setup fields are little-endian: bytes EE 03 give 0x03EE.
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const uint16_t index = static_cast<uint16_t>(setup[4] | setup[5] << 8);
    ++d.record.controlRequests;
    // Bits 5 and 6 of the request type tell its kind: 0xC0 and 0xC1 both mask to 0x40, vendor,
    // while the standard 0x80 masks to 0.
    if ((type & 0x60) == 0x40) {
        ++d.record.vendorRequests;
    }
    if (type == 0x80 && request == 0x06 && value >> 8 == 0x0F && !d.bos.empty()) {
        *data = d.bos;
        return true;
    }
    if (type == 0x80 && request == 0x06 && value == 0x03EE && d.spec.declares == Declares::Os10) {
        *data = Os10_String_Make();
        return true;
    }
    // Here the recipient is the device (0xC0); the 1.0 properties below are asked of the interface
    // (0xC1). The index picks the descriptor.
    if (type == 0xC0 && request == Os20VendorCode && index == 7 && !d.os20Set.empty()) {
        *data = d.os20Set;
        return true;
    }
    if (type == 0xC1 && request == Os10VendorCode && index == 5 && !d.os10Props.empty()) {
        *data = d.os10Props;
        return true;
    }
    return false;
}

// Records the outcome and hands the URB's reference to `done`. A caller that found it in `flying`
// must take it out there, or the reference would be released twice.
void Urb_Complete(EmulatedDevice &d, UMockdevIoctlData *urbData, int status, int actual) {
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
    urb->status = status;
    urb->actual_length = actual;
    d.done.push_back(urbData);
}

// As the kernel does at an unplug: every transfer under way ends with
// ESHUTDOWN, to be reaped; from then on the node answers ENODEV.
void Device_Disconnect(EmulatedDevice &d) {
    // Called with the lock held. A second call does no harm: `flying` is empty by then, and a
    // removed device accepts no new transfer.
    d.removed = true;
    for (UMockdevIoctlData *urbData : d.flying) {
        Urb_Complete(d, urbData, -ESHUTDOWN, 0);
    }
    d.flying.clear();
}

// Looks at the first reply only, so a late one also holds back those queued behind it.
bool Reply_Ready(const EmulatedDevice &d) {
    return !d.replies.empty() && d.replies.front().readyUs <= Now_Us();
}

// A bulk IN transfer takes the first reply, if the unit has one to give now.
void Reads_Serve(EmulatedDevice &d) {
    // Called with the lock held, whenever a read or a reply may have become available. Each round
    // checks the replies again, so reads are served in the order they were submitted until the
    // ready replies run out.
    for (auto it = d.flying.begin(); it != d.flying.end() && Reply_Ready(d) && !d.silent;) {
        auto *urb = reinterpret_cast<usbdevfs_urb *>((*it)->data);
        if (urb->endpoint != NUVARI_UNIT_IN_PIPE) {
            ++it;
            continue;
        }
        const std::vector<uint8_t> &reply = d.replies.front().bytes;
        // A reply goes to one read only: a 16-byte buffer gets the first 16 bytes of a longer
        // reply, and the rest is dropped with it.
        const int n = std::min<int>(urb->buffer_length, static_cast<int>(reply.size()));
        std::memcpy(urb->buffer, reply.data(), static_cast<size_t>(n));
        d.replies.pop_front();
        Urb_Complete(d, *it, 0, n);
        it = d.flying.erase(it);
    }
}

// The unit's reply to a request: a script's, else the model's, if any.
void Reply_Make(EmulatedDevice &d, const uint8_t *request, int length) {
    // An unread reply goes with the next request, but for a late one: the
    // unit still sends that first.
    while (!d.replies.empty() && d.replies.back().readyUs == 0) {
        // Works from the back and stops at the first late reply, which stays queued even when its
        // time has come.
        d.replies.pop_back();
    }
    std::vector<uint8_t> bytes;
    // A scripted reply bypasses the model, whose state does not see this request. An empty script
    // is still a reply, of zero length.
    if (!d.scripts.empty()) {
        bytes = d.scripts.front();
        d.scripts.pop_front();
    } else {
        uint8_t reply[UnitReplyCapacity];
        uint32_t replyLength = 0;
        if (!Unit_Model_Answer(d.model, Now_Us(), request, static_cast<uint32_t>(length), reply,
                               &replyLength)) {
            // No reply is queued, and `lateMs` stays armed for the next request that gets one.
            return;
        }
        bytes.assign(reply, reply + replyLength);
    }
    uint64_t readyUs = 0;
    if (d.lateMs != 0) {
        // Widened before multiplying: 5,000,000 ms are 5,000,000,000 us, more than 32 bits hold.
        readyUs = Now_Us() + uint64_t{d.lateMs} * 1000;
        d.lateMs = 0;
        EmulatedDevice *device = &d;
        // The timer only wakes the waiting reads; the reply itself is queued below. The caller
        // holds the lock until then, so even a timer that runs at once finds the reply in place.
        d.lateTimers.emplace_back([device, readyUs] {
            const uint64_t now = Now_Us();
            // The times are unsigned: without this test, a time already past would wrap to an
            // enormous sleep.
            if (readyUs > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(readyUs - now));
            }
            std::lock_guard<std::mutex> lock(*emulatorLock);
            Reads_Serve(*device);
        });
    }
    d.replies.push_back({std::move(bytes), readyUs});
}

// Runs for each ioctl on the node. TRUE means the client has been given its answer, which must
// happen exactly once on every such path.
gboolean Ioctl_Handle(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &d = *static_cast<EmulatedDevice *>(user);
    std::lock_guard<std::mutex> lock(*emulatorLock);
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    ++d.record.ioctls;
    // A device gone answers nothing but the reaping of what it ended.
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    // Reaping goes on until `done` is empty, so the program still learns how its transfers ended;
    // after that it gets ENODEV too.
    if (d.removed && !(reap && !d.done.empty())) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        *reinterpret_cast<uint32_t *>(caps->data) =
            USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
            USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        umockdev_ioctl_data_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
        // The kernel releases what a closed file held.
        if (d.claimant != nullptr && !umockdev_ioctl_client_get_connected(d.claimant)) {
            d.claimant = nullptr;
        }
        // The same file may claim again. The interface number is not looked at: one claim stands
        // for the whole device.
        if (d.claimant != nullptr && d.claimant != client) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        }
        d.claimant = client;
        d.record.claimed = true;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_RELEASEINTERFACE:
        // A release by a file that does not hold the claim succeeds but changes nothing.
        if (d.claimant == client) {
            d.claimant = nullptr;
            d.record.claimed = false;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData *urbData =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto *urb = reinterpret_cast<usbdevfs_urb *>(urbData->data);
        // Resolving the buffer makes `urb->buffer` point to memory this process can read and
        // write; until then it holds the program's own address.
        UMockdevIoctlData *buffer = umockdev_ioctl_data_resolve(
            urbData, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(urb->buffer_length),
            nullptr);
        umockdev_ioctl_data_unref(buffer); // the URB keeps it
        // The submit itself succeeds whatever becomes of the transfer; a stall shows only in the
        // status of the reaped URB.
        umockdev_ioctl_client_complete(client, 0, 0);
        auto *bytes = static_cast<uint8_t *>(urb->buffer);
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            std::vector<uint8_t> data;
            if (!Control_Answer(d, bytes, &data)) {
                Urb_Complete(d, urbData, -EPIPE, 0);
                return TRUE;
            }
            // The buffer starts with the 8-byte setup packet, and the data follows it. A 13-byte
            // buffer has room for 5, so it gets just the header of a 33-byte BOS. The actual
            // length leaves out the setup packet.
            const int room = urb->buffer_length - 8;
            const int n = std::min<int>(room, static_cast<int>(data.size()));
            std::memcpy(bytes + 8, data.data(), static_cast<size_t>(n));
            Urb_Complete(d, urbData, 0, n);
        } else if (urb->endpoint == NUVARI_UNIT_OUT_PIPE && d.spec.idReply >= 0) {
            if (d.silent) {
                // It stays here until it is discarded or the device goes, and is not counted in
                // `bulkOut`.
                d.flying.push_back(urbData); // taken in, never acknowledged
                return TRUE;
            }
            ++d.record.bulkOut;
            Reply_Make(d, bytes, urb->buffer_length);
            // Counted after the reply is made: with a count of 1 this request is still answered
            // with the old id, and the next one with the new.
            if (d.requestsBeforeIdChange != 0 && --d.requestsBeforeIdChange == 0) {
                d.model.idReply = d.idAfterChange;
            }
            // The request completes before any read it feeds, so it is also reaped first.
            Urb_Complete(d, urbData, 0, urb->buffer_length);
            Reads_Serve(d);
        } else if (urb->endpoint == NUVARI_UNIT_IN_PIPE && d.spec.idReply >= 0) {
            ++d.record.bulkIn;
            // Queued before the unplug check, so that the read which uses up the count is itself
            // ended with ESHUTDOWN, even if a reply was waiting.
            d.flying.push_back(urbData);
            if (d.readsBeforeUnplug != 0 && --d.readsBeforeUnplug == 0) {
                Device_Disconnect(d); // gone while this read is under way
                return TRUE;
            }
            Reads_Serve(d);
        } else {
            // Any other endpoint stalls, and so do both unit pipes on a device whose `idReply` is
            // negative.
            Urb_Complete(d, urbData, -EPIPE, 0);
        }
        return TRUE;
    }
    case USBDEVFS_DISCARDURB: {
        // The program names the URB by its own address, which is matched against `client_addr`.
        // One already complete is not found and gives EINVAL; it is still there to be reaped.
        const auto address = reinterpret_cast<gulong>(*reinterpret_cast<void **>(arg->data));
        for (auto it = d.flying.begin(); it != d.flying.end(); ++it) {
            if ((*it)->client_addr == address) {
                UMockdevIoctlData *urbData = *it;
                d.flying.erase(it);
                Urb_Complete(d, urbData, -ENOENT, 0);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        if (d.done.empty()) {
            // Both reap requests answer at once; USBDEVFS_REAPURB does not wait here.
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        UMockdevIoctlData *urbData = d.done.front();
        d.done.pop_front();
        UMockdevIoctlData *pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
        umockdev_ioctl_data_set_ptr(pointer, 0, urbData);
        umockdev_ioctl_data_unref(pointer);
        // The reference the queue held is given up only after the URB has been put into the
        // program's pointer.
        umockdev_ioctl_data_unref(urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    default:
        // Leaves the request unhandled by this handler.
        return FALSE;
    }
}

// Every file opened on the node, to tell later which are still open.
void Client_Connected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &d = *static_cast<EmulatedDevice *>(user);
    std::lock_guard<std::mutex> lock(*emulatorLock);
    // The reference allows asking whether the file is still connected after the program has closed
    // it. The destructor releases it.
    d.clients.push_back(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
}

} // namespace

UsbEmulator::UsbEmulator() : impl(new Impl) {
    impl->testbed = umockdev_testbed_new();
    emulatorLock = &impl->lock;
}

UsbEmulator::~UsbEmulator() {
    // Timers are joined first, and without the lock, which they need in order to finish. They use
    // the devices and `emulatorLock`, so both must outlast them.
    for (auto &d : impl->devices) {
        for (std::thread &timer : d->lateTimers) {
            timer.join();
        }
    }
    for (auto &d : impl->devices) {
        // A device unplugged by its read count is marked removed but still has its sysfs path, so
        // the testbed must still drop it.
        if (!d->removed || !d->sysfs.empty()) {
            Device_Remove(d->number);
        }
    }
    for (auto &d : impl->devices) {
        // These transfers were never reaped, so their references are still held here.
        for (UMockdevIoctlData *urb : d->flying) {
            umockdev_ioctl_data_unref(urb);
        }
        for (UMockdevIoctlData *urb : d->done) {
            umockdev_ioctl_data_unref(urb);
        }
        for (UMockdevIoctlClient *client : d->clients) {
            g_object_unref(client);
        }
        g_clear_object(&d->handler);
        // Denials live in the process and its environment, not in this object, and would otherwise
        // hit a later device that gets the same node.
        Access_Deny(d->number, false);
    }
    g_clear_object(&impl->testbed);
    emulatorLock = nullptr;
}

int UsbEmulator::Device_Add(const DeviceSpec &spec) {
    auto d = std::make_unique<EmulatedDevice>();
    d->spec = spec;
    // The number is the index in `devices`; it stays valid because entries are never erased.
    d->number = static_cast<int>(impl->devices.size());
    // Shared by all emulators of the process, so a device plugged in again gets another node.
    // Addresses run from 2 to 127 and then start at 2 again.
    static int lastAddress = 1;
    lastAddress = lastAddress == 127 ? 2 : lastAddress + 1;
    const int address = lastAddress;
    char text[64];
    std::snprintf(text, sizeof text, "/sys/devices/usb1/1-%u", spec.port);
    d->sysfs = text;
    std::snprintf(text, sizeof text, "/dev/bus/usb/001/%03d", address);
    d->node = text;
    if (spec.idReply >= 0) {
        Unit_Model_Reset(d->model, static_cast<uint8_t>(spec.idReply));
    }
    if (spec.declares == Declares::Os20 || spec.declares == Declares::OtherGuid ||
        spec.declares == Declares::Malformed) {
        d->os20Set =
            Os20_Set_Make(spec.declares == Declares::OtherGuid ? OtherGuidText : UnitGuidText);
        if (spec.declares == Declares::Malformed) {
            // The property starts at 10 + 8 + 8 = 26. Its low length byte turns from 0x84 (132,
            // all that is left of the set) to 0xF0 (240).
            d->os20Set[26] = 0xF0; // the property's wLength, far past the set's end
        }
        // Made after the set, whose size it announces.
        d->bos = Bos_Make(static_cast<uint16_t>(d->os20Set.size()));
    }
    if (spec.declares == Declares::Os10) {
        d->os10Props = spec.os10Properties.empty() ? Os10_Properties_Make() : spec.os10Properties;
    }
    const uint8_t out = spec.unitEndpoints ? NUVARI_UNIT_OUT_PIPE : 0x01;
    const uint8_t in = spec.unitEndpoints ? NUVARI_UNIT_IN_PIPE : 0x81;
    std::vector<uint8_t> desc = {18, 0x01};
    // A device with a BOS must report a USB version above 2.00, as hosts do not ask older ones for
    // it.
    Le16_Put(desc, d->bos.empty() ? 0x0200 : 0x0210);
    desc.insert(desc.end(), {0x00, 0x00, 0x00, 64});
    Le16_Put(desc, spec.vendorId);
    Le16_Put(desc, spec.productId);
    Le16_Put(desc, 0x0100);
    desc.insert(desc.end(), {0, 0, 0, 1});
    if (spec.configuration.empty()) {
        // 32 is the total of the four descriptors: 9 + 9 + 7 + 7. The bytes 00 02 in the endpoints
        // are 512, the bulk packet size at the 480 speed given below.
        desc.insert(desc.end(), {9, 0x02, 32, 0, 1, 1, 0, 0x80, 50});
        desc.insert(desc.end(), {9, 0x04, 0, 0, 2, 0xFF, 0, 0, 0});
        desc.insert(desc.end(), {7, 0x05, out, spec.outAttributes, 0x00, 0x02, 0});
        desc.insert(desc.end(), {7, 0x05, in, spec.inAttributes, 0x00, 0x02, 0});
    } else {
        desc.insert(desc.end(), spec.configuration.begin(), spec.configuration.end());
    }

    // The object stays where it is when its owner moves into the vector, so the signal handlers
    // can keep this pointer.
    EmulatedDevice *raw = d.get();
    {
        std::lock_guard<std::mutex> lock(impl->lock);
        impl->devices.push_back(std::move(d));
    }
    raw->handler = umockdev_ioctl_base_new();
    g_signal_connect(raw->handler, "handle-ioctl", G_CALLBACK(Ioctl_Handle), raw);
    g_signal_connect(raw->handler, "client-connected", G_CALLBACK(Client_Connected), raw);
    // Attached before the record below makes the device visible, so that a program opening it at
    // once finds its handler.
    umockdev_testbed_attach_ioctl(impl->testbed, raw->node.c_str(), raw->handler, nullptr);
    char entry[512];
    // The path in a record leaves out "/sys", hence the + 4: "/sys/devices/usb1/1-3" becomes
    // "/devices/usb1/1-3".
    std::snprintf(entry, sizeof entry,
                  "P: %s\nN: bus/usb/001/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                  "E: DRIVER=usb\nE: BUSNUM=001\nE: DEVNUM=%03d\nE: DEVNAME=%s\n"
                  "A: busnum=1\\n\nA: devnum=%d\\n\nA: bConfigurationValue=1\\n\n"
                  "A: speed=480\\n\nH: descriptors=",
                  raw->sysfs.c_str() + 4, address, address, raw->node.c_str(), address);
    // The descriptors may be long: a lying configuration is served whole.
    const std::string record = entry + Hex(desc) + "\n";
    umockdev_testbed_add_from_string(impl->testbed, record.c_str(), nullptr);
    return raw->number;
}

// Ends the transfers first, then announces the removal while the testbed still has the device,
// then drops it. A second call finds `sysfs` empty and skips the testbed. An unknown number
// throws, from at().
void UsbEmulator::Device_Remove(int device) {
    EmulatedDevice &d = *impl->devices.at(static_cast<size_t>(device));
    {
        std::lock_guard<std::mutex> lock(impl->lock);
        Device_Disconnect(d);
    }
    if (!d.sysfs.empty()) {
        umockdev_testbed_uevent(impl->testbed, d.sysfs.c_str(), "remove");
        umockdev_testbed_remove_device(impl->testbed, d.sysfs.c_str());
        d.sysfs.clear();
    }
}

// Counts reads submitted from now on: 1 unplugs at the next one, 0 disarms.
void UsbEmulator::Unplug_After_Reads(int device, uint32_t count) {
    std::lock_guard<std::mutex> lock(impl->lock);
    impl->devices.at(static_cast<size_t>(device))->readsBeforeUnplug = count;
}

// Ending the silence serves nothing by itself; waiting reads are looked at again at the next bulk
// transfer or late timer.
void UsbEmulator::Silent_Set(int device, bool silent) {
    std::lock_guard<std::mutex> lock(impl->lock);
    impl->devices.at(static_cast<size_t>(device))->silent = silent;
}

void UsbEmulator::Reply_Script(int device, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(impl->lock);
    impl->devices.at(static_cast<size_t>(device))->scripts.push_back(std::move(bytes));
}

void UsbEmulator::Reply_Late(int device, uint32_t ms) {
    std::lock_guard<std::mutex> lock(impl->lock);
    impl->devices.at(static_cast<size_t>(device))->lateMs = ms;
}

// With a count of 2, two more requests see the old id and the third the new one. Scripted requests
// count as well; 0 disarms.
void UsbEmulator::Id_Change_After_Requests(int device, uint32_t count, uint8_t idReply) {
    std::lock_guard<std::mutex> lock(impl->lock);
    EmulatedDevice &d = *impl->devices.at(static_cast<size_t>(device));
    d.requestsBeforeIdChange = count;
    d.idAfterChange = idReply;
}

// Affects only later opens; files already open keep working.
void UsbEmulator::Access_Deny(int device, bool denied) {
    Node_Access_Deny(impl->devices.at(static_cast<size_t>(device))->node.c_str(), denied);
}

DeviceRecord UsbEmulator::Record_Get(int device) {
    std::lock_guard<std::mutex> lock(impl->lock);
    const EmulatedDevice &d = *impl->devices.at(static_cast<size_t>(device));
    DeviceRecord record = d.record;
    for (UMockdevIoctlClient *client : d.clients) {
        // Counted in the returned copy, so repeated calls do not add up.
        record.openFiles += umockdev_ioctl_client_get_connected(client) ? 1 : 0;
    }
    // Worked out anew, because the stored flag stays set when a file is closed without releasing
    // its claim.
    record.claimed = d.claimant != nullptr && umockdev_ioctl_client_get_connected(d.claimant);
    return record;
}

std::string UsbEmulator::Node_Get(int device) const {
    return impl->devices.at(static_cast<size_t>(device))->node;
}

UnitModel &UsbEmulator::Model_Get(int device) {
    // The reference stays valid until the emulator is destroyed, but the lock does not cover its
    // use: change the model only while no request is under way.
    return impl->devices.at(static_cast<size_t>(device))->model;
}
