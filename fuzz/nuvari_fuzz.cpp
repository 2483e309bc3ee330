// libFuzzer target: the input is a bus of units and then a sequence of
// steps, each a call of one of the nine functions with any arguments or a
// change to the bus (scripted replies, faults, silent or slow units,
// unplugging, FIFO entries). After every call the invariants must hold;
// a broken one aborts, which libFuzzer reports as a finding.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nuvari_simulated/simulated_bus.h>
#include <nuvari_win32/win32_types.h>

#include "reliability/command_calls.h"
#include "reliability/ledger_check.h"

namespace {

constexpr size_t StepsMax = 96;
constexpr uint64_t TimeoutUs = 1000u * 1000u;
constexpr uint32_t Delays[] = {0, 1000, 500000, 1000000, 1000001, 3000000};
constexpr uint8_t ScriptOps[] = {0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0xF0};
// A platform call that reports success without doing its work, where a real
// platform could: a size query that succeeds, a transfer that moves nothing.
constexpr SimCall HollowSuccesses[] = {SimCall_SetupDiGetClassDevsW,
                                       SimCall_SetupDiGetDeviceInterfaceDetailW,
                                       SimCall_GetLastError, SimCall_WinUsb_WritePipe,
                                       SimCall_WinUsb_ReadPipe};

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    int16_t Word() { return static_cast<int16_t>(Byte() << 8 | Byte()); }
    int32_t Long() { return static_cast<int32_t>(static_cast<uint32_t>(Word()) << 16 |
                                                 static_cast<uint16_t>(Word())); }
    // Up to `length` bytes of the input; fewer when it runs out.
    const uint8_t *Bytes(size_t length, size_t *taken) {
        *taken = std::min(length, size_ - std::min(at_, size_));
        const uint8_t *start = data_ + std::min(at_, size_);
        at_ += *taken;
        return start;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

[[noreturn]] void Broken(const std::string &what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::abort();
}

struct Bus {
    int32_t units = 0;
    bool open[4] = {};

    int32_t Unit(Input &in) { return units == 0 ? 0 : in.Byte() % units; }

    // After every step: the ledger holds what the open slots own, no more,
    // and the simulated platform saw nothing it objects to.
    void Check(const char *step) const {
        uint32_t owned = 0;
        for (bool o : open) {
            owned += o;
        }
        const std::string problem = Ledger_Check(owned);
        if (!problem.empty()) {
            Broken(std::string(step) + ": " + problem);
        }
    }
};

// No call waits longer than the time-out of each transfer it makes.
void Waits_Check(const char *step, uint64_t before) {
    uint64_t transfers = 0;
    SimCallRecord record;
    for (uint32_t i = 0; Sim_Log_Get(i, &record); ++i) {
        transfers += record.call == SimCall_WinUsb_WritePipe || record.call == SimCall_WinUsb_ReadPipe;
    }
    const uint64_t waited = Sim_Clock_Now() - before;
    if (waited > transfers * TimeoutUs) {
        Broken(std::string(step) + ": waited " + std::to_string(waited) + " us over " +
               std::to_string(transfers) + " transfers");
    }
}

void Open_Step(Bus &bus, Input &in) {
    const int16_t id = in.Word() % 6 - 1; // -1 to 4
    const bool valid = id >= 0 && id < 4;
    const ResultCode result = Nuvari_Device_Open(id);
    const bool expected = !valid           ? result == IdOutOfRange
                          : bus.open[id]   ? result == AlreadyOpen
                                           : (result == Ok || result == TooManyDevices ||
                                              result == DeviceNotFound || result == OpenFailed);
    if (!expected) {
        Broken("open of " + std::to_string(id) + " gave " + std::to_string(result));
    }
    if (valid && result == Ok) {
        bus.open[id] = true;
    }
}

void Close_Step(Bus &bus, Input &in) {
    const int16_t id = in.Word() % 6 - 1;
    Nuvari_Device_Close(id);
    if (id >= 0 && id < 4) {
        bus.open[id] = false;
    }
}

bool Argument_IsValid(const CommandCall &command, int32_t argument) {
    switch (command.invalidArgument) {
    case 65537: return argument >= 1 && argument <= 65536;       // cycle
    case 3: return static_cast<uint8_t>(argument) <= 2;          // mode
    case 513: return static_cast<int16_t>(argument) >= 1 &&      // FIFO entries asked for
                     static_cast<int16_t>(argument) <= 512;
    default: return true;
    }
}

void Command_Step(Bus &bus, Input &in, const CommandCall &command) {
    const int16_t id = in.Byte() % 8 == 0 ? in.Word() : in.Byte() % 4;
    const uint8_t channel = in.Byte() % 8 == 0 ? in.Byte() : in.Byte() % 3;
    int32_t argument = command.validArgument;
    switch (in.Byte() % 4) {
    case 0: break;
    case 1: argument = in.Long(); break;
    case 2: argument = in.Word(); break;
    default: argument = in.Byte(); break;
    }
    if (command.invalidArgument == 513) {
        argument = static_cast<int16_t>(argument); // the count travels as 16 bits
    }
    Outputs out;
    const ResultCode result = command.run(id, channel, argument, out);
    const bool slotOpen = id >= 0 && id < 4 && bus.open[id];
    if (!Result_Agrees(result, id, channel, Argument_IsValid(command, argument), slotOpen)) {
        Broken(std::string(command.name) + " gave " + std::to_string(result));
    }
    const std::string range = Outputs_Check(out, result);
    if (!range.empty()) {
        Broken(std::string(command.name) + ": " + range);
    }
}

void Script_Step(Bus &bus, Input &in) {
    const int32_t unit = bus.Unit(in);
    const uint8_t op = ScriptOps[in.Byte() % sizeof ScriptOps];
    const uint8_t shape = in.Byte();
    // Mostly short; now and then as long as a chunk, or as long as allowed.
    size_t length = shape % 16;
    if (shape >= 0xF0) {
        length = shape == 0xFF ? 2048 : 1000 + (shape & 0x0F);
    }
    uint8_t reply[2048] = {};
    size_t taken = 0;
    const uint8_t *bytes = in.Bytes(std::min<size_t>(length, 16), &taken);
    for (size_t i = 0; i < length; ++i) {
        reply[i] = taken == 0 ? static_cast<uint8_t>(i) : bytes[i % taken];
    }
    Sim_Unit_Reply_Script(unit, op, reply, static_cast<uint32_t>(length));
}

// Bit 7: a call that succeeds hollow. Bit 6: the bus changes just before
// the nth call of a kind, a unit unplugged (bit 5 clear) or plugged in ahead
// of all others, so the change lands inside a library call. Otherwise the
// call fails, with an error that the rest of the byte picks.
void Fault_Step(Bus &bus, Input &in) {
    const uint8_t which = in.Byte();
    const uint32_t nth = 1 + in.Byte() % 6;
    if (which & 0x80) {
        Sim_Fault_Succeed(HollowSuccesses[which % (sizeof HollowSuccesses / sizeof(SimCall))], nth);
    } else if (which & 0x40) {
        Sim_Bus_Change_Before(Fault_Call_Pick(which), nth, bus.Unit(in), which & 0x20 ? 0 : -1);
    } else {
        Sim_Fault_Fail(Fault_Call_Pick(which), nth, Fault_Error_Pick(which / SimCall_Count));
    }
}

void Bus_Step(Bus &bus, Input &in, uint8_t kind) {
    const int32_t unit = bus.Unit(in);
    switch (kind) {
    case 0: Sim_Unit_Silent_Set(unit, in.Byte() & 1); break;
    case 1: Sim_Unit_Delay_Set(unit, Delays[in.Byte() % (sizeof Delays / sizeof Delays[0])]); break;
    case 2: Sim_Unit_Unplug(unit); break;
    case 3: Sim_Unit_Plug(unit, in.Byte() % 8); break;
    case 4: Sim_Unit_IdReply_Set(unit, in.Byte()); break;
    default: {
        const uint8_t channel = in.Byte() % 3;
        for (int n = in.Byte() * 3; n > 0; --n) {
            Sim_Fifo_Push(unit, channel, static_cast<uint16_t>(n * 131), static_cast<uint16_t>(n));
        }
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The library's slots outlive an input: free them before the bus forgets its handles.
    for (int16_t id = 0; id < 4; ++id) {
        Nuvari_Device_Close(id);
    }
    Sim_Reset();
    Input in(data, size);
    Bus bus;
    // The bus: up to six units, mostly reporting a valid ID.
    bus.units = in.Byte() % 7;
    for (int32_t i = 0; i < bus.units; ++i) {
        const uint8_t reply = in.Byte();
        const std::string path = "\\\\?\\usb#fuzz#" + std::to_string(i);
        Sim_Unit_Add(path.c_str(), reply & 0x80 ? reply : reply & 0x03);
    }
    for (size_t step = 0; step < StepsMax && !in.Empty(); ++step) {
        const uint8_t kind = in.Byte() % 20;
        Sim_Log_Clear();
        const uint64_t before = Sim_Clock_Now();
        const char *name = "bus change";
        if (kind == 0) {
            name = "Nuvari_Device_Open";
            Open_Step(bus, in);
        } else if (kind == 1) {
            name = "Nuvari_Device_Close";
            Close_Step(bus, in);
        } else if (kind < 2 + Command_Calls().size()) {
            const CommandCall &command = Command_Calls()[kind - 2];
            name = command.name;
            Command_Step(bus, in, command);
        } else if (kind < 12) {
            Script_Step(bus, in);
        } else if (kind < 14) {
            Fault_Step(bus, in);
        } else {
            Bus_Step(bus, in, kind - 14);
        }
        Waits_Check(name, before);
        bus.Check(name);
    }
    return 0;
}
