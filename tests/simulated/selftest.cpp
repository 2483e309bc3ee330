// The simulated platform's own fault detection: the rest of the suite trusts it to
// notice misuse of the platform, so each detector must fire, and only then.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nuvari_simulated/simulated_bus.h>
#include <nuvari_win32/win32.h>

#include "nuvari_unit.h"

namespace {

// The SetupAPI calls take the interface class by pointer, so the macro's value needs an object
// whose address can be passed.
const GUID UnitGuid = NUVARI_UNIT_INTERFACE_GUID;
// DIGCF_PRESENT leaves unplugged units out of a set, which the snapshot test relies on;
// DIGCF_DEVICEINTERFACE makes SetupAPI take the GUID as an interface class and not as a setup
// class.
constexpr DWORD Flags = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;

// Widens character by character with no decoding, so it suits plain ASCII paths. The zero is added
// by hand because the iterator range leaves out the string's terminator, and CreateFileW reads up
// to one.
std::vector<WCHAR> Wide(const std::string &text) {
    std::vector<WCHAR> wide(text.begin(), text.end());
    wide.push_back(0);
    return wide;
}

// The two handles on one unit. The WinUSB handle is built on the file handle, so it has to be
// released first; UnitClose keeps that order.
struct Opened {
    HANDLE file;
    WINUSB_INTERFACE_HANDLE usb;
};

class SimulatedPlatform : public ::testing::Test {
protected:
    // Clears what the previous test left in the simulation. Tests that loop over cases call
    // Sim_Reset again for each case, since this runs once per test.
    void SetUp() override { Sim_Reset(); }

    static std::string PathOf(int n) { return "\\\\?\\usb#selftest#unit" + std::to_string(n); }

    // The path the SetupAPI side hands out for a unit: on Windows a real file's.
    static std::string InterfacePath(int32_t unit) {
        // The first call, without a buffer, yields the length without the terminator. The second
        // is therefore offered size() + 1 characters, so that the terminator falls on the string's
        // own closing zero.
        std::string path(Sim_Unit_Path_Get(unit, nullptr, 0), '\0');
        Sim_Unit_Path_Get(unit, &path[0], static_cast<uint32_t>(path.size() + 1));
        return path;
    }

    static HANDLE FileOpen(const std::string &path) {
        const std::vector<WCHAR> wide = Wide(path);
        // WinUsb_Initialize needs a file opened with FILE_FLAG_OVERLAPPED. OPEN_EXISTING makes a
        // vanished path fail instead of creating a file, and the share flags allow a second open
        // on the same path, which the second-holder test needs.
        return CreateFileW(wide.data(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    }

    // File and WinUSB handle on a unit, both pipes with the given time-out (0: none set).
    static Opened UnitOpen(const std::string &path, ULONG timeoutMs = 0) {
        // The checks below are EXPECT and not ASSERT because a fatal assertion cannot return from
        // a function that yields a value. After a failure the caller still gets the pair, possibly
        // with an invalid file or a null WinUSB handle.
        Opened o{FileOpen(path), nullptr};
        EXPECT_NE(o.file, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(WinUsb_Initialize(o.file, &o.usb));
        for (UCHAR pipe : {UCHAR{NUVARI_UNIT_OUT_PIPE}, UCHAR{NUVARI_UNIT_IN_PIPE}}) {
            // With 0 the policy call is left out altogether, so the pipe keeps its initial state;
            // the silent-unit test depends on that difference.
            if (timeoutMs != 0) {
                EXPECT_TRUE(WinUsb_SetPipePolicy(o.usb, pipe, PIPE_TRANSFER_TIMEOUT,
                                                 sizeof timeoutMs, &timeoutMs));
            }
        }
        return o;
    }

    // WinUSB handle first, then the file: the reverse order is itself one of the recorded misuses.
    // The results are ignored, so this also serves for handles whose unit has been unplugged.
    static void UnitClose(const Opened &o) {
        WinUsb_Free(o.usb);
        CloseHandle(o.file);
    }

    // Takes the request by value because WinUsb_WritePipe wants a non-const buffer. The null
    // overlapped argument makes the call return when the transfer has ended, so GetLastError can
    // be read straight after a failure.
    static BOOL Write(WINUSB_INTERFACE_HANDLE usb, std::vector<uint8_t> request) {
        ULONG done = 0;
        return WinUsb_WritePipe(usb, NUVARI_UNIT_OUT_PIPE, request.data(), static_cast<ULONG>(request.size()),
                                &done, nullptr);
    }

    // A reply may be shorter than the length asked for, so callers must go by the delivered count
    // and not by the buffer's size.
    static BOOL Read(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, ULONG length,
                     ULONG *delivered) {
        return WinUsb_ReadPipe(usb, NUVARI_UNIT_IN_PIPE, buffer, length, delivered, nullptr);
    }

    static std::vector<std::string> Violations() {
        std::vector<std::string> texts;
        for (uint32_t i = 0; i < Sim_Violation_Count(); ++i) {
            char text[256];
            Sim_Violation_Get(i, text, sizeof text);
            texts.emplace_back(text);
        }
        return texts;
    }

    // The interface paths a set holds, read through the detail calls.
    static std::vector<std::string> SetPaths(HDEVINFO set) {
        // Walks the member index upwards until enumeration fails, and that failure must be
        // ERROR_NO_MORE_ITEMS, so another error cannot pass as the end of the set. An empty set
        // gives an empty list.
        std::vector<std::string> paths;
        SP_DEVICE_INTERFACE_DATA data;
        for (DWORD i = 0;; ++i) {
            // The record is cleared and its cbSize set again on each pass, so nothing from the
            // previous member is carried into the next call.
            std::memset(&data, 0, sizeof data);
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &UnitGuid, i, &data)) {
                EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
                return paths;
            }
            DWORD required = 0;
            // The size query is expected to fail while still storing the size, so success counts
            // as an error here. The smallest size accepted is 8: 4 bytes before the path, one
            // 2-byte character and its 2-byte terminator.
            if (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) ||
                required < 8) {
                ADD_FAILURE() << "no detail size for member " << i;
                return paths;
            }
            // Whole 32-bit words give the detail structure its alignment, and the division rounds
            // up: 54 required bytes become 14 words, or 56 bytes.
            std::vector<uint32_t> block((required + 3) / 4);
            auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
            // cbSize takes the size of the fixed structure, not of the block allocated for it; the
            // detail-size test shows the call refusing the latter.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr,
                                                         nullptr));
            std::string path;
            // Narrows each character by a cast, the reverse of Wide, so the result can be compared
            // with what InterfacePath returned.
            for (const WCHAR *c = detail->DevicePath; *c != 0; ++c) {
                path.push_back(static_cast<char>(*c));
            }
            paths.push_back(path);
        }
    }
};

// Windows' layouts: 32-bit SetupAPI packs its records to the byte.
constexpr bool Win64 = sizeof(void *) == 8;
// cbSize, GUID and flags take 4 + 16 + 4 = 24 bytes; the pointer-sized last field brings that to
// 32 or 28.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (Win64 ? 32 : 28), "Windows layout");
// Packed, the 4-byte cbSize and one 2-byte character make 6; with 64-bit alignment they are padded
// to 8. The tests pass this very size as cbSize, so a different layout would get the calls
// refused.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (Win64 ? 8 : 6), "Windows layout");
// The path begins at 4 even where the structure's size is 8, which is why sizes are computed from
// 4 and not from sizeof.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4, "Windows layout");

// One way of using the platform, run against the path of a newly added unit. A case must release
// everything it acquires, even when the misuse is a wrong release, because the ledger is checked
// for leftovers after each one.
struct MisuseCase {
    const char *what;
    std::function<void(const std::string &path)> misuse;
    const char *expected; // a fragment of the one violation; null: none at all
    bool kernel;          // only the simulated platform's own kernel calls can see it
};

TEST_F(SimulatedPlatform, EachMisuseIsRecordedAsOneViolation) {
    // These two outlive the array because the lambdas capture them by reference and run later, in
    // the loop below.
    uint8_t reply[4];
    ULONG got = 0;
    const MisuseCase cases[] = {
        {"a clean exchange and release in order",
         [&](const std::string &path) {
             // The control case: correct use must leave no violation, so a detector that fires
             // without cause is caught as well.
             Opened o = UnitOpen(path);
             EXPECT_TRUE(Write(o.usb, {0xF0}));
             EXPECT_TRUE(Read(o.usb, reply, 1, &got));
             UnitClose(o);
         },
         nullptr, false},
        {"WinUSB handle freed twice",
         [](const std::string &path) {
             Opened o = UnitOpen(path);
             EXPECT_TRUE(WinUsb_Free(o.usb));
             // The second free has to report failure to its caller besides being recorded. The
             // file is still open at this point and is closed normally, which keeps the count at
             // one violation.
             EXPECT_FALSE(WinUsb_Free(o.usb));
             CloseHandle(o.file);
         },
         "double release of WinUSB handle", false},
        {"file handle closed twice",
         [](const std::string &path) {
             HANDLE file = FileOpen(path);
             EXPECT_TRUE(CloseHandle(file));
             EXPECT_FALSE(CloseHandle(file));
         },
         "double release of file handle", true},
        {"device information set destroyed twice",
         [](const std::string &) {
             HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
             EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
             EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
         },
         "double release of device information set", false},
        {"memory block freed twice",
         [](const std::string &) {
             HLOCAL block = LocalAlloc(LMEM_FIXED, 16);
             EXPECT_EQ(LocalFree(block), nullptr);
             // LocalFree returns null on success and the block itself on failure, so getting the
             // block back means the second free was refused.
             EXPECT_EQ(LocalFree(block), block);
         },
         "not a live memory block", true},
        {"file closed before its WinUSB handle is freed",
         [](const std::string &path) {
             Opened o = UnitOpen(path);
             // The wrong order on purpose. The WinUSB handle is freed all the same, so the ledger
             // returns to zero and the order is the one thing left to complain about.
             CloseHandle(o.file);
             WinUsb_Free(o.usb);
         },
         "while its WinUSB handle", false},
        {"second request written before the first reply was read",
         [&](const std::string &path) {
             Opened o = UnitOpen(path);
             EXPECT_TRUE(Write(o.usb, {0xF0}));
             // The second write still succeeds: this misuse shows in the recorded violations and
             // not in the result of the call.
             EXPECT_TRUE(Write(o.usb, {0x50, 0x01}));
             EXPECT_TRUE(Read(o.usb, reply, 1, &got));
             UnitClose(o);
         },
         "before the previous reply was read", false},
        {"transfer on a freed WinUSB handle",
         [](const std::string &path) {
             Opened o = UnitOpen(path);
             WinUsb_Free(o.usb);
             // A released handle is told apart from one that was never a WinUSB handle: this case
             // expects "use of released", the next one "unknown".
             EXPECT_FALSE(Write(o.usb, {0xF0}));
             EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
             CloseHandle(o.file);
         },
         "use of released WinUSB handle", false},
        {"WinUSB call with a file handle",
         [](const std::string &path) {
             HANDLE file = FileOpen(path);
             EXPECT_FALSE(Write(file, {0xF0}));
             CloseHandle(file);
         },
         "unknown WinUSB handle", false},
    };
    for (const MisuseCase &c : cases) {
        if (c.kernel && !Sim_Kernel_Observed()) {
            continue; // the system's CloseHandle and LocalFree are not ours to watch
        }
        // Each case starts with no violations, handles or units, so the counts below belong to
        // that case alone.
        Sim_Reset();
        c.misuse(InterfacePath(Sim_Unit_Add(PathOf(0).c_str(), 0)));
        const std::vector<std::string> texts = Violations();
        if (c.expected == nullptr) {
            EXPECT_TRUE(texts.empty()) << c.what << ": " << (texts.empty() ? "" : texts[0]);
        } else {
            // Exactly one, so the follow-up of a misuse, such as the remaining releases, must not
            // be reported a second time. The assertion is fatal because the next line reads
            // texts[0].
            ASSERT_EQ(texts.size(), 1u) << c.what;
            EXPECT_NE(texts[0].find(c.expected), std::string::npos) << c.what << ": " << texts[0];
        }
        // Runs over every resource kind: after a misuse too, each handle must be booked out once,
        // neither left live nor released twice in the count.
        for (int kind = 0; kind < SimResource_Count; ++kind) {
            EXPECT_EQ(Sim_Ledger_Live(static_cast<SimResource>(kind)), 0u) << c.what;
        }
    }
}

// One transfer on a unit that does not answer; a timeoutMs of 0 means that UnitOpen sets no
// time-out.
struct SilentCase {
    bool write;
    ULONG timeoutMs;
};

TEST_F(SimulatedPlatform, ASilentUnitTimesOutOnTheClockOrFailsAtOnceWithoutATimeout) {
    const SilentCase cases[] = {{true, 0}, {true, 250}, {false, 0}, {false, 40}};
    for (const SilentCase &c : cases) {
        SCOPED_TRACE(std::string(c.write ? "write" : "read") + " with time-out " +
                     std::to_string(c.timeoutMs));
        Sim_Reset();
        const int32_t unit = Sim_Unit_Add(PathOf(0).c_str(), 0);
        Opened o = UnitOpen(InterfacePath(unit), c.timeoutMs);
        // Silence begins after the handles are open, so the transfer below is the first thing it
        // can affect.
        Sim_Unit_Silent_Set(unit, 1);
        uint8_t buffer[1] = {0xF0};
        ULONG got = 0;
        const uint64_t before = Sim_Clock_Now();
        EXPECT_FALSE(c.write ? Write(o.usb, {0xF0}) : Read(o.usb, buffer, 1, &got));
        EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
        // The clock moves by the time-out and nothing else: 250 ms gives 250000 us, and without a
        // time-out it stands still.
        EXPECT_EQ(Sim_Clock_Now() - before, uint64_t{c.timeoutMs} * 1000);
        // A real transfer without a time-out could wait for good. The simulation fails it at once
        // and records a violation, so code that forgets to set the policy is noticed; running into
        // a set time-out is no misuse.
        EXPECT_EQ(Sim_Violation_Count(), c.timeoutMs == 0 ? 1u : 0u);
        UnitClose(o);
    }
}

TEST_F(SimulatedPlatform, AReplyTakesTheUnitsDelayAndADelayBeyondTheTimeoutTimesOut) {
    const int32_t unit = Sim_Unit_Add(PathOf(0).c_str(), 7);
    Opened o = UnitOpen(InterfacePath(unit), 10);
    uint8_t buffer[1] = {0};
    ULONG got = 0;
    // 3000 us lies below the 10 ms time-out. The delay is charged to the write and to the read,
    // hence 6000 us for the exchange, and the reply byte is the 7 the unit was added with.
    Sim_Unit_Delay_Set(unit, 3000);
    uint64_t before = Sim_Clock_Now();
    EXPECT_TRUE(Write(o.usb, {0xF0}));
    EXPECT_TRUE(Read(o.usb, buffer, 1, &got));
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(Sim_Clock_Now() - before, 6000u);
    // One microsecond over the limit of 10000. The transfer fails when the time-out runs out, so
    // the clock shows 10000 and not the unit's 10001.
    Sim_Unit_Delay_Set(unit, 10001);
    before = Sim_Clock_Now();
    EXPECT_FALSE(Write(o.usb, {0xF0}));
    EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);
    EXPECT_EQ(Sim_Clock_Now() - before, 10000u);
    UnitClose(o);
    EXPECT_EQ(Sim_Violation_Count(), 0u);
}

// Faults to arm on one call kind and the calls that must then fail. Each number in nths is counted
// from the moment of arming, whatever was called before.
struct FaultCase {
    const char *what;
    int callsBeforeArming;
    std::vector<uint32_t> nths;
    std::vector<int> failingCalls; // counted from 1 after arming
};

TEST_F(SimulatedPlatform, AnNthCallFaultCountsFromArmingAndEachCountsOnItsOwn) {
    const FaultCase cases[] = {
        {"the next call", 3, {1}, {1}},
        {"the second call after earlier ones", 5, {2}, {2}},
        {"two faults on one call kind", 0, {3, 1}, {1, 3}},
        {"two faults reached by one call", 2, {2, 2}, {2}},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        Sim_Reset();
        // Calls made before arming, which must not count: after five of them a fault armed with 2
        // still hits the second new call.
        for (int i = 0; i < c.callsBeforeArming; ++i) {
            SetupDiDestroyDeviceInfoList(SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags));
        }
        for (uint32_t nth : c.nths) {
            Sim_Fault_Fail(SimCall_SetupDiGetClassDevsW, nth, 0x1234);
        }
        std::vector<int> failing;
        // Four calls, one more than the highest nth, to show that a used fault does not fire
        // again. With {3, 1} calls 1 and 3 fail: the call that fails for one fault still counts
        // towards the other, or the second would land on call 4.
        for (int call = 1; call <= 4; ++call) {
            HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
            if (set == INVALID_HANDLE_VALUE) {
                EXPECT_EQ(GetLastError(), 0x1234u);
                failing.push_back(call);
            } else {
                SetupDiDestroyDeviceInfoList(set);
            }
        }
        EXPECT_EQ(failing, c.failingCalls);
        // With {2, 2} both faults are reached by call 2. It fails once, and both must be used up,
        // so none is left to hit a later call.
        EXPECT_EQ(Sim_Fault_Pending(), 0u);
    }
}

TEST_F(SimulatedPlatform, ASucceedFaultOnTheSizeQueryReportsSuccessWithoutASize) {
    Sim_Unit_Add(PathOf(0).c_str(), 0);
    HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &UnitGuid, 0, &data));
    // Armed after the enumeration. A size query normally fails with ERROR_INSUFFICIENT_BUFFER and
    // stores the size; here it claims success and required stays 0, the situation SetPaths guards
    // against before it allocates.
    Sim_Fault_Succeed(SimCall_SetupDiGetDeviceInterfaceDetailW, 1);
    DWORD required = 0;
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(required, 0u);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(SimulatedPlatform, TheDetailSizeIsTheFixedPartBeforeThePathPlusThePathWithItsTerminator) {
    for (size_t length : {size_t{1}, size_t{60}, size_t{260}, size_t{261}, size_t{2000}}) {
        SCOPED_TRACE(length);
        Sim_Reset();
        const std::string path = InterfacePath(Sim_Unit_Add(std::string(length, 'p').c_str(), 0));
        HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &UnitGuid, 0, &data));
        // Uses the length of the path handed out, which need not equal the length the unit was
        // added with. A path of 60 characters needs 4 + 61 * 2 = 126 bytes.
        const DWORD expected = static_cast<DWORD>(4 + (path.size() + 1) * 2);
        DWORD required = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(required, expected);

        // Rounded up past the expected size, 126 bytes giving 32 words or 128 bytes. The fill of
        // ones ensures that the terminator found below was written by the call and was not there
        // before.
        std::vector<uint32_t> block(expected / 4 + 1, 0xFFFFFFFFu);
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        // One byte short must be refused, which pins the size from below; the later call with
        // exactly expected bytes succeeds.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, expected - 1, nullptr,
                                                      nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        // Giving the block's size as cbSize is refused with a different error from a short buffer,
        // although the length passed is sufficient. The right value is restored before the last
        // call.
        detail->cbSize = static_cast<DWORD>(block.size() * 4);
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, expected, nullptr,
                                                      nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, expected, nullptr,
                                                     nullptr));
        EXPECT_EQ(std::string(detail->DevicePath, detail->DevicePath + path.size()), path);
        EXPECT_EQ(detail->DevicePath[path.size()], 0);
        SetupDiDestroyDeviceInfoList(set);
    }
}

TEST_F(SimulatedPlatform, EachSetIsASnapshotOfTheUnitsPresentWhenItWasMade) {
    const int32_t a = Sim_Unit_Add(PathOf(0).c_str(), 0);
    const int32_t b = Sim_Unit_Add(PathOf(1).c_str(), 1);
    const int32_t c = Sim_Unit_Add(PathOf(2).c_str(), 2);
    const std::string pathA = InterfacePath(a), pathB = InterfacePath(b), pathC = InterfacePath(c);
    // Three sets taken around an unplug and a replug at the front. They are read after all the
    // changes, so a set that looked at the current bus instead of its own snapshot would show the
    // wrong members.
    HDEVINFO all = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
    Sim_Unit_Unplug(b);
    HDEVINFO withoutB = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
    Sim_Unit_Plug(b, 0);
    HDEVINFO bFirst = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);

    EXPECT_EQ(SetPaths(all), (std::vector<std::string>{pathA, pathB, pathC}));
    EXPECT_EQ(SetPaths(withoutB), (std::vector<std::string>{pathA, pathC}));
    EXPECT_EQ(SetPaths(bFirst), (std::vector<std::string>{pathB, pathA, pathC}));
    // With the second unit back at position 0, the first one has moved from 0 to 1.
    EXPECT_EQ(Sim_Unit_Position(a), 1);
    for (HDEVINFO set : {all, withoutB, bFirst}) {
        SetupDiDestroyDeviceInfoList(set);
    }
    EXPECT_EQ(Sim_Violation_Count(), 0u);
}

TEST_F(SimulatedPlatform, AHandleOpenedBeforeAnUnplugStaysDeadAfterThePlug) {
    const int32_t unit = Sim_Unit_Add(PathOf(0).c_str(), 0);
    const std::string path = InterfacePath(unit);
    Opened old = UnitOpen(path);
    Sim_Unit_Unplug(unit);
    EXPECT_FALSE(Write(old.usb, {0xF0}));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    const HANDLE during = FileOpen(path);
    if (Sim_Kernel_Observed()) {
        EXPECT_EQ(during, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    } else {
        // The system keeps a file while a handle holds it; WinUSB refuses the unit.
        ASSERT_NE(during, INVALID_HANDLE_VALUE);
        WINUSB_INTERFACE_HANDLE usb = nullptr;
        EXPECT_FALSE(WinUsb_Initialize(during, &usb));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        CloseHandle(during);
    }
    Sim_Unit_Plug(unit, 0);
    // Plugging the unit back in does not revive a handle from before: it stays tied to the
    // connection that ended, and its error is still ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_FALSE(Write(old.usb, {0xF0}));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    // Opened while the old pair is still held, so a dead WinUSB handle must not block a new
    // holder. The reply to the write below is left unread, and closing in that state counts as no
    // violation.
    Opened fresh = UnitOpen(path, 5);
    EXPECT_TRUE(Write(fresh.usb, {0xF0}));
    UnitClose(fresh);
    UnitClose(old);
    // Unplugged again with all handles closed, so the path is gone whether or not the simulation
    // provides the kernel calls.
    Sim_Unit_Unplug(unit);
    EXPECT_EQ(FileOpen(path), INVALID_HANDLE_VALUE) << "an unplugged unit's path is gone";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Sim_Violation_Count(), 0u);
}

TEST_F(SimulatedPlatform, AUnitAWinUsbHandleHoldsRefusesASecondHolderUntilItIsFreed) {
    const std::string path = InterfacePath(Sim_Unit_Add(PathOf(0).c_str(), 0));
    // A file alone holds nothing: two may be open before WinUSB is initialised.
    const HANDLE early = FileOpen(path);
    ASSERT_NE(early, INVALID_HANDLE_VALUE);
    Opened held = UnitOpen(path);
    WINUSB_INTERFACE_HANDLE second = nullptr;
    // The first file was opened earlier, yet the unit belongs to whoever initialised WinUSB first.
    // The refusal leaves that file usable, as the later retry on it shows.
    EXPECT_FALSE(WinUsb_Initialize(early, &second));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    if (Sim_Kernel_Observed()) {
        EXPECT_EQ(FileOpen(path), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    }
    UnitClose(held);
    ASSERT_TRUE(WinUsb_Initialize(early, &second)) << "freed, the unit takes a new holder";
    UnitClose(Opened{early, second});
    EXPECT_EQ(Sim_Violation_Count(), 0u);
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 0u);
}

TEST_F(SimulatedPlatform, AFaultedSetupApiCallLeavesItsArmedErrorForGetLastError) {
    Sim_Unit_Add(PathOf(0).c_str(), 0);
    for (SimCall call : {SimCall_SetupDiEnumDeviceInterfaces,
                         SimCall_SetupDiGetDeviceInterfaceDetailW}) {
        // The first code is also what a size query fails with in normal use, the second is not, so
        // an armed error must come through unchanged in both cases.
        for (uint32_t error : {uint32_t{ERROR_INSUFFICIENT_BUFFER}, uint32_t{0x1234}}) {
            SCOPED_TRACE(std::string(Sim_Call_Name(call)) + " " + std::to_string(error));
            HDEVINFO set = SetupDiGetClassDevsW(&UnitGuid, nullptr, nullptr, Flags);
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            Sim_Fault_Fail(call, 1, error);
            // Needed for both call kinds. If enumeration is the faulted call, this is the result
            // under test; otherwise it must succeed, as it fills the record the detail call takes,
            // and the armed fault waits for that call.
            BOOL ok = SetupDiEnumDeviceInterfaces(set, nullptr, &UnitGuid, 0, &data);
            if (call == SimCall_SetupDiGetDeviceInterfaceDetailW) {
                ASSERT_TRUE(ok);
                DWORD required = 0;
                ok = SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), error);
            SetupDiDestroyDeviceInfoList(set);
        }
    }
}

TEST_F(SimulatedPlatform, AFifoReadReplyCarriesOnlyTheEntriesGiven) {
    const int32_t unit = Sim_Unit_Add(PathOf(0).c_str(), 0);
    Sim_Fifo_Push(unit, 1, 0x0102, 0x0304);
    Sim_Fifo_Push(unit, 1, 0xFFFE, 0x0000);
    Opened o = UnitOpen(InterfacePath(unit));
    // Room for the 4-byte header and the five entries asked for, at 4 bytes each. The filler shows
    // which bytes the reply left alone.
    uint8_t reply[4 + 4 * 5];
    std::memset(reply, 0xEE, sizeof reply);
    ULONG got = 0;
    ASSERT_TRUE(Write(o.usb, {0x80, 0x02, 5}));
    // Two entries were stored, so 4 + 2 * 4 = 12 bytes arrive of the 24 asked for. The third reply
    // byte still says 5, so the number of entries has to come from the transfer length. Values
    // travel high byte first.
    ASSERT_TRUE(Read(o.usb, reply, sizeof reply, &got));
    const std::vector<uint8_t> expected = {0x80, 2,    5,    0,    0x01, 0x02,
                                           0x03, 0x04, 0xFF, 0xFE, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + got), expected);
    EXPECT_EQ(reply[got], 0xEE);
    SimChannelState state{};
    ASSERT_TRUE(Sim_Channel_Get(unit, 1, &state));
    // The exchange takes the entries out of the FIFO; a further read would not see them again.
    EXPECT_EQ(state.fifoCount, 0u);
    UnitClose(o);
}

} // namespace
