// The library over the USB platform over the real libusb, against units
// emulated in a umockdev testbed. Runs under umockdev-wrapper.
#include <gtest/gtest.h>

#include <libusb.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nuvari_usb/usb_units.h>
#include <nuvari_win32/win32.h>

#include "nuvari.h"
#include "nuvari_unit.h"
#include "usb_emulator.h"

namespace {

// Real units: this program must not inherit a choice of simulated ones.
const int RealUnitsChosen = unsetenv("NUVARI_UNITS");

// SetUp puts this list into NUVARI_USB_IDS, so a device with either pair can be a unit without any
// OS descriptor. Tests that need a unit known by its descriptors alone give it 16c0 IDs, which are
// not listed here.
constexpr const char *UnitIds = "1d50:60c5,1209:0001";

// An ID of -1 makes a device that is no unit. The endpoints keep the spec's defaults, 0x02 and
// 0x83, so a test that wants others changes the returned spec before adding it.
DeviceSpec Unit(uint8_t port, int id, Declares declares = Declares::Nothing,
                uint16_t vendor = 0x1d50, uint16_t product = 0x60c5) {
    DeviceSpec spec;
    spec.port = port;
    spec.idReply = id;
    spec.declares = declares;
    spec.vendorId = vendor;
    spec.productId = product;
    return spec;
}

// Each test gets a fresh, empty bus. Devices must be added through Add and not on the bus
// directly, since TearDown checks only those that Add counted.
class UsbUnitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // unsetenv returns 0 on success, and it ran while the program's globals were initialized,
        // before any test could open a unit.
        ASSERT_EQ(RealUnitsChosen, 0);
        setenv("NUVARI_USB_IDS", UnitIds, 1);
    }

    // Nothing of libusb or of the platform is left, and no device is held
    // or has a file open on it.
    void TearDown() override {
        // IDs 0 to 3 are the ones these tests open. All four are closed whatever the test did, so
        // a test that an ASSERT ended early does not leave its unit open for the next one.
        for (int16_t id = 0; id < 4; ++id) {
            Nuvari_Device_Close(id);
        }
        // This comes after the closes, because a unit still open would rightly count as live.
        for (int kind = 0; kind < UsbResource_Count; ++kind) {
            EXPECT_EQ(Usb_Live_Get(static_cast<UsbResource>(kind)), 0u) << "kind " << kind;
        }
        // Device numbers are taken to run from 0 in the order of adding. The wait is at most 100
        // times 10 ms, about one second for each device, and ends as soon as no file is open.
        for (int d = 0; d < devices; ++d) {
            // umockdev sees a closed file a moment later, on its own thread.
            for (int wait = 0; wait < 100 && bus.Record_Get(d).openFiles > 0; ++wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const DeviceRecord r = bus.Record_Get(d);
            EXPECT_FALSE(r.claimed) << "device " << d;
            EXPECT_EQ(r.openFiles, 0) << "device " << d;
        }
    }

    int Add(const DeviceSpec &spec) {
        ++devices;
        return bus.Device_Add(spec);
    }

    // The USB device this process holds now (exactly one expected).
    UsbUnitInfo Held() {
        // The second bound in the loop keeps it inside the array should the returned count exceed
        // eight. With no unit held the result is all zero, and with several it is the last one;
        // both also fail the test through the count check.
        UsbUnitInfo units[8];
        const uint32_t n = Usb_Units_Get(units, 8);
        UsbUnitInfo held{};
        int count = 0;
        for (uint32_t i = 0; i < n && i < 8; ++i) {
            if (units[i].held) {
                held = units[i];
                ++count;
            }
        }
        EXPECT_EQ(count, 1);
        return held;
    }

    UsbEmulator bus;
    int devices = 0;
};

TEST_F(UsbUnitsTest, UnitsFoundByIdsAndByOsDescriptorsOtherDevicesUntouched) {
    // Four units whose IDs differ from their order, found in three ways, and
    // devices that are not units: one with other endpoints whose IDs are even
    // listed, one naming another class, one with nothing to say, one whose
    // descriptor set is malformed.
    const int byIds = Add(Unit(1, 2));
    // Neither this pair of IDs nor the 16c0 ones below are in UnitIds, so only the OS descriptors
    // can make these devices units.
    const int byOs20 = Add(Unit(2, 0, Declares::Os20, 0x16c0, 0x05dc));
    const int byOs10 = Add(Unit(3, 3, Declares::Os10, 0x16c0, 0x05dd));
    const int byIds2 = Add(Unit(4, 1, Declares::Nothing, 0x1209, 0x0001));
    // This device carries the listed 1d50:60c5 but has endpoints 0x01 and 0x81. The check for zero
    // ioctls further down means it has to be ruled out without its node being opened.
    DeviceSpec other = Unit(5, -1);
    other.unitEndpoints = false;
    const int otherKind = Add(other);
    const int otherClass = Add(Unit(6, -1, Declares::OtherGuid, 0x16c0, 0x05de));
    const int silentAboutClass = Add(Unit(7, -1, Declares::Nothing, 0x16c0, 0x05df));
    const int malformed = Add(Unit(8, -1, Declares::Malformed, 0x16c0, 0x05e0));

    UsbUnitInfo units[8];
    // The array has room for all eight devices, so one wrongly taken for a unit would show in the
    // count.
    ASSERT_EQ(Usb_Units_Get(units, 8), 4u);
    const int expected[4] = {byIds, byOs20, byOs10, byIds2}; // by port
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(units[i].node, bus.Node_Get(expected[i])) << i;
        EXPECT_EQ(units[i].bus, 1);
        EXPECT_EQ(units[i].byOsDescriptor, i == 1 || i == 2) << i;
    }
    // The path is put together from the vendor and product IDs, the interface's sysfs name and the
    // interface class GUID. Bus 1 and port 1 give the device name 1-1, and 1.0 stands for
    // configuration 1, interface 0.
    EXPECT_STREQ(units[0].path,
                 "\\\\?\\usb#vid_1d50&pid_60c5#1-1:1.0#{c56fd00d-edc7-4bb5-b4e7-f5fb0aa910de}");

    const struct {
        int16_t id;
        int device;
    } opens[] = {{0, byOs20}, {1, byIds2}, {2, byIds}, {3, byOs10}};
    // By port the units answer with IDs 2, 0, 3 and 1, so using an ID as an index into the list
    // would open the wrong unit for 0, 1 and 2. Each unit is closed before the next open because
    // Held expects exactly one.
    for (const auto &open : opens) {
        ASSERT_EQ(Nuvari_Device_Open(open.id), Ok) << open.id;
        EXPECT_EQ(Held().node, bus.Node_Get(open.device)) << open.id;
        Nuvari_Device_Close(open.id);
    }

    EXPECT_EQ(bus.Record_Get(otherKind).ioctls, 0u) << "never opened";
    // These three have the right endpoints, so they may be looked at more closely, but not even
    // the identification request may be written to a device that has not shown itself to be a
    // unit.
    for (const int notUnit : {otherClass, silentAboutClass, malformed}) {
        EXPECT_EQ(bus.Record_Get(notUnit).bulkOut, 0u) << notUnit;
    }
    EXPECT_EQ(bus.Record_Get(silentAboutClass).vendorRequests, 0u)
        << "no vendor request without the capability";
    // The listing and the four opens above all looked at the bus, yet the descriptor set was
    // requested a single time.
    EXPECT_EQ(bus.Record_Get(otherClass).vendorRequests, 1u) << "asked once, then remembered";
}

TEST_F(UsbUnitsTest, EveryCommandReachesTheUnitAndTheFifoComesInChunks) {
    const int d = Add(Unit(1, 1));
    ASSERT_EQ(Nuvari_Device_Open(1), Ok);
    // The reference points into the emulator's own model, so the test sees what a command changed
    // there and can set values that the next read returns.
    UnitChannel &ch = bus.Model_Get(d).channels[2];

    EXPECT_EQ(Nuvari_Cycle_Set(1, 2, 500), Ok);
    EXPECT_EQ(ch.state.cycle, 500u);
    EXPECT_EQ(Nuvari_Counter_Start(1, 2, 1), Ok);
    uint8_t status = 0;
    EXPECT_EQ(Nuvari_Status_Read(1, 2, &status), Ok);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Nuvari_Counter_Stop(1, 2), Ok);
    EXPECT_EQ(Nuvari_Status_Read(1, 2, &status), Ok);
    EXPECT_EQ(status, 0);

    // The channel ran between start and stop and may have queued samples. They have to go, or the
    // 512 pushes below would not fit the expected count and order.
    Channel_Fifo_Clear(ch);
    ch.state.first = 0x1234; // a stopped channel keeps its values
    // 0xBEEF is above 32767, so the expected positive value shows that the 16-bit reading is
    // widened without a sign. The FIFO's second values, 60000 down to 59489, test the same.
    ch.state.second = 0xBEEF;
    int32_t first = 0;
    int32_t second = 0;
    EXPECT_EQ(Nuvari_Counter_Read(1, 2, &first, &second), Ok);
    EXPECT_EQ(first, 0x1234);
    EXPECT_EQ(second, 0xBEEF);

    for (uint16_t i = 0; i < 512; ++i) {
        ASSERT_TRUE(Channel_Fifo_Push(ch, i, static_cast<uint16_t>(60000 - i)));
    }
    int16_t count = 0;
    EXPECT_EQ(Nuvari_Fifo_Cnt(1, 2, &count), Ok);
    EXPECT_EQ(count, 512);
    // Taken after the separate count call, so that the difference below covers the requests of
    // Nuvari_Fifo_Read alone.
    const uint32_t before = bus.Record_Get(d).bulkOut;
    std::vector<int32_t> firsts(512), seconds(512);
    // The count goes both ways: on entry it is the room in the two arrays, on return the number of
    // pairs read.
    count = 512;
    ASSERT_EQ(Nuvari_Fifo_Read(1, 2, &count, firsts.data(), seconds.data()), Ok);
    ASSERT_EQ(count, 512);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(firsts[i], i);
        ASSERT_EQ(seconds[i], 60000 - i);
    }
    EXPECT_EQ(bus.Record_Get(d).bulkOut - before, 1u + 3u) << "count query, chunks 250 250 12";
}

TEST_F(UsbUnitsTest, ShortAndSilentRepliesFailWithinTheBound) {
    const int d = Add(Unit(1, 0));
    ASSERT_EQ(Nuvari_Device_Open(0), Ok);
    // A reading is an unsigned 16-bit value and can never be -1, so -1 marks an output that was
    // not written.
    int32_t first = -1;
    int32_t second = -1;
    bus.Reply_Script(d, {0x12, 0x34}); // half a counter reply
    EXPECT_EQ(Nuvari_Counter_Read(0, 0, &first, &second), TransferFailed);
    EXPECT_EQ(first, -1) << "outputs untouched";

    // The scripted reply served only the call before, so this failure comes from the silence
    // alone.
    bus.Silent_Set(d, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Nuvari_Counter_Read(0, 0, &first, &second), TransferFailed);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The pipe's time-out was set and held: neither at once nor unbounded.
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    // The upper limit is wide because the call may take longer than the read's time-out itself,
    // and a busy machine adds to that.
    EXPECT_LT(waited, std::chrono::seconds(10));
    bus.Silent_Set(d, false);
}

TEST_F(UsbUnitsTest, UnitRemovedMidReadFailsAndIsGone) {
    const int d = Add(Unit(1, 2));
    ASSERT_EQ(Nuvari_Device_Open(2), Ok);
    UnitChannel &ch = bus.Model_Get(d).channels[0];
    for (uint16_t i = 0; i < 512; ++i) {
        ASSERT_TRUE(Channel_Fifo_Push(ch, i, i));
    }
    // The third read asks for the second chunk and fails. Values 0 to 249 have then been
    // delivered, and index 250 is the first that must keep its -1.
    bus.Unplug_After_Reads(d, 3); // the count reply, the first chunk, then gone
    int16_t count = 512;
    std::vector<int32_t> firsts(512, -1), seconds(512, -1);
    EXPECT_EQ(Nuvari_Fifo_Read(2, 0, &count, firsts.data(), seconds.data()), TransferFailed);
    EXPECT_EQ(firsts[249], 249) << "the first chunk arrived";
    EXPECT_EQ(firsts[250], -1);
    int32_t first = 0;
    int32_t second = 0;
    // The ID is still open in the library although the device is gone, so the result is
    // TransferFailed and not NotOpen.
    EXPECT_EQ(Nuvari_Counter_Read(2, 0, &first, &second), TransferFailed);
    // The device leaves the bus while the library still holds it. The close that follows must
    // still give everything back, which TearDown checks.
    bus.Device_Remove(d);
    Nuvari_Device_Close(2);
    EXPECT_EQ(Nuvari_Device_Open(2), DeviceNotFound);
}

// A unit swapped at the same port between the query and the reopen keeps
// the path: the handle that stays open asks again and finds another ID.
TEST_F(UsbUnitsTest, AUnitSwappedBeforeTheReopenIsNotBound) {
    const int swapped = Add(Unit(1, 0));
    bus.Id_Change_After_Requests(swapped, 1, 2); // the query is answered, then it is another
    EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound);
    // With another unit of the ID behind it, the search goes on to that one.
    const int next = Add(Unit(2, 0));
    // The first half left this unit answering 2. It is set back to 0 so that it matches the first
    // query again, then turns into 3 before the reopen asks. Being on port 1, it is tried before
    // the unit on port 2.
    bus.Model_Get(swapped).idReply = 0;
    bus.Id_Change_After_Requests(swapped, 1, 3);
    EXPECT_EQ(Nuvari_Device_Open(0), Ok);
    EXPECT_EQ(Held().node, bus.Node_Get(next));
}

// A reply later than its read: the next call drops it before its request,
// whether it came before that call or while the pipe was brought back in step.
TEST_F(UsbUnitsTest, ALateReplyIsNeverTakenForALaterRequests) {
    const int d = Add(Unit(1, 3));
    ASSERT_EQ(Nuvari_Device_Open(3), Ok);
    // The channels hold the pairs 0x1000 and 0, 0x2000 and 1, 0x3000 and 2, so a reply that
    // slipped by one call is recognized by its values.
    for (int channel = 0; channel < 3; ++channel) {
        UnitChannel &ch = bus.Model_Get(d).channels[channel];
        ch.state.first = static_cast<uint16_t>(0x1000 * (channel + 1)); // stopped: they stay
        ch.state.second = static_cast<uint16_t>(channel);
    }
    // In the first case the reply comes 200 ms after the read gave up, inside the 400 ms pause. In
    // the second there is no pause, and the reply falls halfway into the resync wait of the next
    // call.
    const struct {
        const char *what;
        uint32_t lateMs;  // after the request
        uint32_t pauseMs; // between the failed call and the next
    } cases[] = {
        {"arrives before the next call", NUVARI_TRANSFER_TIMEOUT_MS + 200, 400},
        {"arrives while the pipe is brought back in step",
         NUVARI_TRANSFER_TIMEOUT_MS + NUVARI_RESYNC_WAIT_MS / 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bus.Reply_Late(d, c.lateMs);
        int32_t first = -1;
        int32_t second = -1;
        ASSERT_EQ(Nuvari_Counter_Read(3, 0, &first, &second), TransferFailed);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        // The late reply belongs to channel 0, so channel 1 is read first: taking the stale reply
        // would give 0x1000 instead of 0x2000. Channel 0 comes last, when its values can no longer
        // be mistaken for the late ones.
        for (int channel : {1, 2, 0}) {
            EXPECT_EQ(Nuvari_Counter_Read(3, static_cast<uint8_t>(channel), &first, &second), Ok);
            EXPECT_EQ(first, 0x1000 * (channel + 1)) << "channel " << channel;
            EXPECT_EQ(second, channel) << "channel " << channel;
        }
    }
}

// The Win32 subset itself, as the library relies on it.
class UsbSubsetTest : public UsbUnitsTest {
protected:
    // Unit paths are plain ASCII, so copying each char into a char16_t is a full conversion to
    // UTF-16.
    std::u16string Path_Get(uint32_t index) {
        UsbUnitInfo units[4];
        EXPECT_GT(Usb_Units_Get(units, 4), index);
        const std::string ascii = units[index].path;
        return std::u16string(ascii.begin(), ascii.end());
    }
    // WinUSB requires a file opened with FILE_FLAG_OVERLAPPED, even though the transfers here are
    // synchronous and pass no OVERLAPPED.
    HANDLE Open(const std::u16string &path) {
        return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }
};

TEST_F(UsbSubsetTest, LengthsReportedExactlyAndTimeOutPolicyChecked) {
    const int d = Add(Unit(1, 3));
    HANDLE file = Open(Path_Get(0));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));
    EXPECT_TRUE(bus.Record_Get(d).claimed);
    ULONG timeout = 1000;
    EXPECT_TRUE(WinUsb_SetPipePolicy(usb, NUVARI_UNIT_IN_PIPE, PIPE_TRANSFER_TIMEOUT,
                                     sizeof timeout, &timeout));
    // Each row has one thing wrong: a pipe the unit does not have, a policy other than the
    // time-out, and a length of 2 where the ULONG takes 4 bytes.
    struct {
        UCHAR pipe;
        ULONG policy;
        ULONG length;
    } const refused[] = {{0x81, PIPE_TRANSFER_TIMEOUT, 4}, {NUVARI_UNIT_OUT_PIPE, 0x01, 4},
                         {NUVARI_UNIT_OUT_PIPE, PIPE_TRANSFER_TIMEOUT, 2}};
    for (const auto &r : refused) {
        EXPECT_FALSE(WinUsb_SetPipePolicy(usb, r.pipe, r.policy, r.length, &timeout));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // 0xF0 is the identification request; the unit answers it with one byte, its ID.
    uint8_t request[1] = {0xF0};
    // The counts start at 99 so that a call that does not write them is noticed.
    ULONG sent = 99;
    EXPECT_TRUE(WinUsb_WritePipe(usb, NUVARI_UNIT_OUT_PIPE, request, 1, &sent, nullptr));
    EXPECT_EQ(sent, 1u);
    uint8_t reply[8] = {};
    ULONG got = 99;
    // Eight bytes are asked for and one arrives. A short reply ends the read successfully, with
    // the length that really came.
    EXPECT_TRUE(WinUsb_ReadPipe(usb, NUVARI_UNIT_IN_PIPE, reply, sizeof reply, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(reply[0], 3);
    // Each thread keeps its own last error.
    std::thread([] {
        EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x10)));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }).join();
    // The successful write and read since then must also have left this thread's last error alone.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "the last refused policy's";
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_FALSE(bus.Record_Get(d).claimed) << "released before the file closes";
    EXPECT_TRUE(CloseHandle(file));
    // A closed handle is no longer known, so closing it again is refused.
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(UsbSubsetTest, RefusedPipeCallsReachNoUnitAndReportNothingSent) {
    const int d = Add(Unit(1, 3));
    HANDLE file = Open(Path_Get(0));
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));
    uint8_t bytes[8] = {0xF0};
    // Only the fact that this pointer is not null matters to the refusal; the zeroed words merely
    // give it valid memory to point to.
    uint64_t overlapSpace[4] = {};
    const auto overlap = reinterpret_cast<LPOVERLAPPED>(overlapSpace);
    const auto stale = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(0x10);
    // Every row departs from a good call in one respect, so the expected error can be put down to
    // that alone.
    const struct {
        const char *what;
        bool write;
        WINUSB_INTERFACE_HANDLE handle;
        UCHAR pipe;
        PUCHAR buffer;
        LPOVERLAPPED overlapped;
        DWORD error;
    } cases[] = {
        {"write on the IN pipe", true, usb, NUVARI_UNIT_IN_PIPE, bytes, nullptr,
         ERROR_INVALID_PARAMETER},
        {"read on the OUT pipe", false, usb, NUVARI_UNIT_OUT_PIPE, bytes, nullptr,
         ERROR_INVALID_PARAMETER},
        {"overlapped write", true, usb, NUVARI_UNIT_OUT_PIPE, bytes, overlap,
         ERROR_INVALID_PARAMETER},
        {"overlapped read", false, usb, NUVARI_UNIT_IN_PIPE, bytes, overlap,
         ERROR_INVALID_PARAMETER},
        {"write from no buffer", true, usb, NUVARI_UNIT_OUT_PIPE, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"read into no buffer", false, usb, NUVARI_UNIT_IN_PIPE, nullptr, nullptr,
         ERROR_INVALID_PARAMETER},
        {"write on a handle never given", true, stale, NUVARI_UNIT_OUT_PIPE, bytes, nullptr,
         ERROR_INVALID_HANDLE},
        {"read on a handle never given", false, stale, NUVARI_UNIT_IN_PIPE, bytes, nullptr,
         ERROR_INVALID_HANDLE},
    };
    for (const auto &c : cases) {
        ULONG moved = 99;
        const BOOL done = c.write ? WinUsb_WritePipe(c.handle, c.pipe, c.buffer, 1, &moved,
                                                     c.overlapped)
                                  : WinUsb_ReadPipe(c.handle, c.pipe, c.buffer, sizeof bytes,
                                                    &moved, c.overlapped);
        EXPECT_FALSE(done) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
        // The count is set to zero even when the call is refused before any transfer, so a caller
        // never reads an old value from it.
        EXPECT_EQ(moved, 0u) << c.what;
    }
    EXPECT_EQ(bus.Record_Get(d).bulkOut, 0u);
    EXPECT_EQ(bus.Record_Get(d).bulkIn, 0u);
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(UsbSubsetTest, UnpluggedUnitFailsItsTransfersAsNotConnected) {
    const int d = Add(Unit(1, 0));
    const std::u16string path = Path_Get(0);
    HANDLE file = Open(path);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    ASSERT_TRUE(WinUsb_Initialize(file, &usb));
    // The file and the WinUSB handle stay open across the removal. Both must still be released
    // normally at the end.
    bus.Device_Remove(d);
    uint8_t request[1] = {0xF0};
    ULONG sent = 99;
    EXPECT_FALSE(WinUsb_WritePipe(usb, NUVARI_UNIT_OUT_PIPE, request, 1, &sent, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(sent, 0u);
    uint8_t reply[1];
    EXPECT_FALSE(WinUsb_ReadPipe(usb, NUVARI_UNIT_IN_PIPE, reply, 1, &sent, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(WinUsb_Free(usb));
    EXPECT_TRUE(CloseHandle(file));
    // The path was taken while the unit was present. Once it is off the bus the same path names
    // nothing, which differs from the error for transfers on a handle already open.
    EXPECT_EQ(Open(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(UsbSubsetTest, UnitHeldElsewhereIsRefusedAndNotWrittenTo) {
    const int d = Add(Unit(1, 1));
    // A separate libusb context with its own open file plays the part of another program, since
    // the kernel ties an interface claim to the file that made it.
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device_handle *holder = libusb_open_device_with_vid_pid(other, 0x1d50, 0x60c5);
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(libusb_claim_interface(holder, 0), 0);

    HANDLE file = Open(Path_Get(0));
    // Opening the node is not exclusive and succeeds; the claim is made in WinUsb_Initialize, so
    // the refusal comes there.
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WINUSB_INTERFACE_HANDLE usb = nullptr;
    EXPECT_FALSE(WinUsb_Initialize(file, &usb));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Nuvari_Device_Open(1), DeviceNotFound);
    EXPECT_EQ(bus.Record_Get(d).bulkOut, 0u);

    // The interface is released and the handle closed before the context that owns them goes. The
    // open that follows shows that the earlier refusal is not remembered.
    libusb_release_interface(holder, 0);
    libusb_close(holder);
    libusb_exit(other);
    EXPECT_EQ(Nuvari_Device_Open(1), Ok);
}

TEST_F(UsbSubsetTest, PermissionDeniedNamesTheNode) {
    const int d = Add(Unit(1, 0));
    bus.Access_Deny(d, true);
    EXPECT_EQ(Open(Path_Get(0)), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The library's result does not tell a refused node from a missing one. The reason is found in
    // the unit list, where the unit still appears with its flag and node name.
    EXPECT_EQ(Nuvari_Device_Open(0), DeviceNotFound);
    UsbUnitInfo unit{};
    ASSERT_EQ(Usb_Units_Get(&unit, 1), 1u);
    EXPECT_EQ(unit.accessDenied, 1);
    EXPECT_EQ(unit.node, bus.Node_Get(d));
    bus.Access_Deny(d, false);
    EXPECT_EQ(Nuvari_Device_Open(0), Ok);
    ASSERT_EQ(Usb_Units_Get(&unit, 1), 1u);
    // The flag follows the latest attempt: the open that just succeeded clears it.
    EXPECT_EQ(unit.accessDenied, 0);
}

TEST(UsbIdsTest, MalformedListsAreRefusedWithAReason) {
    // An entry is exactly four hex digits, a colon and four more, in either case, with single
    // commas between entries. An empty list is valid, but a trailing or doubled comma is not.
    const struct {
        const char *value;
        bool valid;
    } cases[] = {{"", true},           {"1d50:60c5", true},   {"1d50:60c5,ABCD:ef01", true},
                 {"1d50", false},      {"1d50:60c5,", false}, {"zz50:60c5", false},
                 {"1d50:60c5x", false}, {"1d50-60c5", false}, {"1d5:60c5", false},
                 {"1d50:60c5,,1209:0001", false}};
    for (const auto &c : cases) {
        setenv("NUVARI_USB_IDS", c.value, 1);
        // The text is not empty beforehand, so a valid list passes only if the check writes an
        // empty message.
        char message[256] = "unset";
        EXPECT_EQ(Usb_Ids_Check(message, sizeof message), c.valid ? 1 : 0) << c.value;
        EXPECT_EQ(message[0] == 0, c.valid) << c.value << ": " << message;
    }
    unsetenv("NUVARI_USB_IDS");
}

} // namespace
