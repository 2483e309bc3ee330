// NUVARI.dll as a Windows program meets it: loaded by name at run time, its
// functions found by ordinal, driving simulated units through the simulated platform
// setupapi.dll and winusb.dll that the loader resolves its imports to.
#include <cstddef>
#include <cstdint>

#include "loaded_dll.h"
#include "nuvari.h"

namespace {

// Windows sizes the header and the platform calls rely on, on either face.
static_assert(sizeof(ResultCode) == 2, "16-bit status");
static_assert(sizeof(WCHAR) == 2 && sizeof(wchar_t) == 2, "UTF-16 code units");
// long stays at 4 bytes on 32-bit and 64-bit Windows alike, unlike on 64-bit Linux.
static_assert(sizeof(long) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4, "LLP64 or ILP32");
static_assert(sizeof(HANDLE) == sizeof(void *), "handles are pointers");

// Ordinals start at 1, so the name for an ordinal is at index ordinal - 1. Programs that import by
// number depend on this order.
const char *const NamesByOrdinal[] = {
    "Nuvari_Counter_Read", "Nuvari_Counter_Start", "Nuvari_Counter_Stop",
    "Nuvari_Cycle_Set",    "Nuvari_Device_Close",  "Nuvari_Device_Open",
    "Nuvari_Fifo_Cnt",     "Nuvari_Fifo_Read",     "Nuvari_Status_Read"};
// These three must agree with the table above: 1, 5 and 6 are its entries at index 0, 4 and 5.
constexpr WORD OrdinalCounterRead = 1;
constexpr WORD OrdinalDeviceClose = 5;
constexpr WORD OrdinalDeviceOpen = 6;

using DeviceOpen = ResultCode(NUVARI_CALL *)(int16_t);
using DeviceClose = void(NUVARI_CALL *)(int16_t);
using CounterRead = ResultCode(NUVARI_CALL *)(int16_t, uint8_t, int32_t *, int32_t *);

class Loader : public LoadedDll {};

TEST_F(Loader, OrdinalsOneToNineAreTheNamesInAlphabeticalOrder) {
    for (WORD ordinal = 1; ordinal <= 9; ++ordinal) {
        const char *name = NamesByOrdinal[ordinal - 1];
        const FARPROC byName = GetProcAddress(library, name);
        ASSERT_NE(byName, nullptr) << name;
        // Both lookups must give the same address. MAKEINTRESOURCEA passes the number in place of
        // a name pointer.
        EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(ordinal)), byName) << name;
    }
    // Ordinal 10 is one past the last export, so a function exported by accident would show here,
    // as would an exported DllMain.
    EXPECT_EQ(GetProcAddress(library, MAKEINTRESOURCEA(10)), nullptr);
    EXPECT_EQ(GetProcAddress(library, "DllMain"), nullptr);
}

TEST_F(Loader, AUnitIsOpenedReadAndClosedThroughOrdinals) {
    // The unit with ID 1 is added first, so opening ID 0 cannot succeed by just taking the first
    // unit.
    Sim_Unit_Add("\\\\?\\usb#loader#unit0", 1);
    const int32_t unit = Sim_Unit_Add("\\\\?\\usb#loader#unit1", 0);
    Sim_Channel_Values_Set(unit, 2, 0x1234, 0xBEEF);
    const auto open = ByOrdinal<DeviceOpen>(OrdinalDeviceOpen);
    const auto read = ByOrdinal<CounterRead>(OrdinalCounterRead);
    const auto close = ByOrdinal<DeviceClose>(OrdinalDeviceClose);
    ASSERT_TRUE(open != nullptr && read != nullptr && close != nullptr);

    ASSERT_EQ(open(0), Ok);
    // One handle of each kind is live, so nothing opened on the other unit during the search is
    // left.
    EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), 1u);
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 1u);
    int32_t first = -1;
    int32_t second = -1;
    EXPECT_EQ(read(0, 2, &first, &second), Ok);
    EXPECT_EQ(first, 0x1234);
    EXPECT_EQ(second, 0xBEEF);
    close(0);
    // After the close the same call is refused, and both ledgers are back at zero before the
    // library is freed.
    EXPECT_EQ(read(0, 2, &first, &second), NotOpen);
    EXPECT_EQ(Sim_Ledger_Live(SimResource_FileHandle), 0u);
    EXPECT_EQ(Sim_Ledger_Live(SimResource_UsbHandle), 0u);
    EXPECT_EQ(Sim_Violation_Count(), 0u);
}

} // namespace
