// The 32-bit NUVARI.dll as its hosts call it (VBA's Declare, LabVIEW's
// "stdcall (WINAPI)", .NET on x86): each export found by its plain name and
// called through a __stdcall pointer written here, not taken from the header,
// with the stack pointer read before and after the call. A __stdcall callee
// removes its arguments, so the stack pointer comes back unchanged; a callee
// of another convention leaves them behind, as the __cdecl control shows.
#include <cstdint>
#include <functional>

#include "loaded_dll.h"
#include "nuvari.h"

static_assert(sizeof(void *) == 4, "the 32-bit face only");

namespace {

// Read, restored and written by absolute address: the stack pointer may be
// wrong after a call of the wrong convention, so nothing that happens
// between the two reads is addressed through it.
volatile uintptr_t StackBefore;
volatile uintptr_t StackAfter;
volatile ResultCode Returned;

// A function that makes the call between two reads of the stack pointer, in
// its own frame, and returns how far the pointer moved (0 when the callee
// removed exactly what was pushed for it). The pointer is put back before
// the frame is left, so that a callee that left its arguments behind cannot
// corrupt it. The call stores what it returns in Returned.
#define STACK_DRIFT_OF(...)                                                                      \
    [&]() -> intptr_t {                                                                          \
        asm volatile("movl %%esp, %0" : "=m"(StackBefore)::"memory");                            \
        __VA_ARGS__;                                                                             \
        asm volatile("movl %%esp, %0\n\tmovl %1, %%esp"                                           \
                     : "=m"(StackAfter)                                                          \
                     : "m"(StackBefore)                                                          \
                     : "memory");                                                                \
        return static_cast<intptr_t>(StackAfter - StackBefore);                                  \
    }

// The control: a __cdecl function, called through a __stdcall pointer.
extern "C" __attribute__((noinline, cdecl)) ResultCode Control_Cdecl(int16_t deviceId,
                                                                   uint8_t channel) {
    asm volatile("" ::: "memory");
    return static_cast<ResultCode>(deviceId + channel);
}

class Stdcall : public LoadedDll {};

TEST_F(Stdcall, ACdeclFunctionCalledAsStdcallLeavesItsArgumentsOnTheStack) {
    using TwoArguments = ResultCode(__stdcall *)(int16_t, uint8_t);
    const auto control = reinterpret_cast<TwoArguments>(&Control_Cdecl);
    // Two arguments, four bytes each on the stack, left there by the callee.
    EXPECT_EQ(STACK_DRIFT_OF(Returned = control(3, 4))(), -8);
    EXPECT_EQ(Returned, 7);
}

TEST_F(Stdcall, EveryExportRemovesItsArgumentsAsStdcall) {
    using Open = ResultCode(__stdcall *)(int16_t);
    using Close = void(__stdcall *)(int16_t);
    using CycleSet = ResultCode(__stdcall *)(int16_t, uint8_t, int32_t);
    using Start = ResultCode(__stdcall *)(int16_t, uint8_t, uint8_t);
    using Stop = ResultCode(__stdcall *)(int16_t, uint8_t);
    using StatusRead = ResultCode(__stdcall *)(int16_t, uint8_t, uint8_t *);
    using CounterRead = ResultCode(__stdcall *)(int16_t, uint8_t, int32_t *, int32_t *);
    using FifoCnt = ResultCode(__stdcall *)(int16_t, uint8_t, int16_t *);
    using FifoRead = ResultCode(__stdcall *)(int16_t, uint8_t, int16_t *, int32_t *, int32_t *);

    const auto open = Export<Open>("Nuvari_Device_Open");
    const auto close = Export<Close>("Nuvari_Device_Close");
    const auto cycleSet = Export<CycleSet>("Nuvari_Cycle_Set");
    const auto start = Export<Start>("Nuvari_Counter_Start");
    const auto stop = Export<Stop>("Nuvari_Counter_Stop");
    const auto statusRead = Export<StatusRead>("Nuvari_Status_Read");
    const auto counterRead = Export<CounterRead>("Nuvari_Counter_Read");
    const auto fifoCnt = Export<FifoCnt>("Nuvari_Fifo_Cnt");
    const auto fifoRead = Export<FifoRead>("Nuvari_Fifo_Read");
    ASSERT_FALSE(HasFailure());

    const int32_t unit = Sim_Unit_Add("\\\\?\\usb#stdcall#unit0", 0);
    Sim_Channel_Values_Set(unit, 1, 0x1234, 0xBEEF);
    uint8_t status = 9;
    int32_t first = -1;
    int32_t second = -1;
    int16_t count = -1;
    int16_t asked = 4;
    int32_t firsts[4] = {};
    int32_t seconds[4] = {};
    // Each call on an open unit, in the order a program makes them, and what it returns.
    const struct {
        const char *name;
        std::function<intptr_t()> drift;
        ResultCode expected;
    } cases[] = {
        {"Nuvari_Device_Open", STACK_DRIFT_OF(Returned = open(0)), Ok},
        {"Nuvari_Cycle_Set", STACK_DRIFT_OF(Returned = cycleSet(0, 1, 100)), Ok},
        {"Nuvari_Status_Read", STACK_DRIFT_OF(Returned = statusRead(0, 1, &status)), Ok},
        {"Nuvari_Counter_Read", STACK_DRIFT_OF(Returned = counterRead(0, 1, &first, &second)), Ok},
        {"Nuvari_Counter_Start", STACK_DRIFT_OF(Returned = start(0, 0, 1)), Ok},
        {"Nuvari_Fifo_Cnt", STACK_DRIFT_OF(Returned = fifoCnt(0, 0, &count)), Ok},
        {"Nuvari_Fifo_Read", STACK_DRIFT_OF(Returned = fifoRead(0, 0, &asked, firsts, seconds)), Ok},
        {"Nuvari_Counter_Stop", STACK_DRIFT_OF(Returned = stop(0, 0)), Ok},
        {"Nuvari_Device_Close", STACK_DRIFT_OF(close(0); Returned = Ok), Ok},
        // Refused calls return early: their arguments are removed all the same.
        {"Nuvari_Counter_Read refused",
         STACK_DRIFT_OF(Returned = counterRead(0, 1, &first, &second)), NotOpen},
        {"Nuvari_Fifo_Read refused",
         STACK_DRIFT_OF(Returned = fifoRead(7, 0, &asked, firsts, seconds)), IdOutOfRange},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Returned = -1;
        EXPECT_EQ(c.drift(), 0);
        EXPECT_EQ(Returned, c.expected);
    }
    // The arguments arrived where the callee looked for them.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(first, 0x1234);
    EXPECT_EQ(second, 0xBEEF);
    EXPECT_EQ(Sim_Violation_Count(), 0u);
}

} // namespace
