// Units that do not behave: silent, slow, answering with too few or too many
// bytes, or claiming any number of FIFO entries. No call waits past the
// time-out of its transfers, and every output stays in its range.
#include "reliability/command_calls.h"
#include "support/sim_fixture.h"

namespace {

constexpr uint64_t TimeoutUs = 1000u * 1000u;
constexpr size_t FifoFill = 600;

class MisbehavingUnits : public SimTest {
protected:
    int32_t unit = -1;

    void OpenFilled() {
        unit = OpenUnit(0);
        for (size_t i = 0; i < FifoFill; ++i) {
            Sim_Fifo_Push(unit, 1, static_cast<uint16_t>(i * 7), static_cast<uint16_t>(~i));
        }
    }

    // The transfers the log holds since it was last cleared.
    static uint64_t TransfersLogged() {
        return CallCount(SimCall_WinUsb_WritePipe) + CallCount(SimCall_WinUsb_ReadPipe);
    }
};

TEST_F(MisbehavingUnits, ATimeOutThatCannotBeSetLeavesNoHandleThatCouldWaitForever) {
    // The first two policies belong to the identification query, the next two to the open.
    const struct {
        uint32_t nth;
        ResultCode expected;
    } cases[] = {{1, DeviceNotFound}, {2, DeviceNotFound}, {3, OpenFailed}, {4, OpenFailed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.nth);
        Sim_Reset();
        const int32_t u = AddUnit(0);
        Sim_Fault_Fail(SimCall_WinUsb_SetPipePolicy, c.nth, ERROR_GEN_FAILURE);
        EXPECT_EQ(Nuvari_Device_Open(0), c.expected);
        for (int kind = 0; kind < SimResource_Count; ++kind) {
            EXPECT_EQ(Sim_Ledger_Live(static_cast<SimResource>(kind)), 0u);
        }
        // Had the open kept a handle without a time-out, this would wait forever.
        Sim_Unit_Silent_Set(u, 1);
        uint8_t status = StatusMarker;
        EXPECT_EQ(Nuvari_Status_Read(0, 0, &status), NotOpen);
        ExpectNoViolations();
        Nuvari_Device_Close(0);
    }
}

} // namespace
