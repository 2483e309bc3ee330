// The seven command functions behind one shape, with the caller's storage
// prefilled by markers, and the ranges their outputs must keep whatever a
// unit answers. Free of any test framework: the fuzz target uses it too.
#ifndef NUVARI_TESTS_COMMAND_CALLS_H
#define NUVARI_TESTS_COMMAND_CALLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nuvari.h"

constexpr int32_t OutputMarker = -7;
constexpr uint8_t StatusMarker = 0xA5;
constexpr int16_t CountMarker = -1234;

// What a call may write. The FIFO arrays are exactly as long as the entries
// asked for, so under AddressSanitizer a write past them is caught.
struct Outputs {
    bool fifoRead = false; // filled by Nuvari_Fifo_Read
    int16_t asked = 0;     // Nuvari_Fifo_Read: entries asked for
    uint8_t status = StatusMarker;
    int32_t first = OutputMarker;
    int32_t second = OutputMarker;
    int16_t count = CountMarker;
    std::vector<int32_t> firstValues;
    std::vector<int32_t> secondValues;
};

struct CommandCall {
    const char *name;
    // Runs the command; `argument` is the cycle or the mode where it takes one.
    ResultCode (*run)(int16_t deviceId, uint8_t channel, int32_t argument, Outputs &out);
    int32_t validArgument;
    int32_t invalidArgument; // 0 when the command takes no argument
};

inline ResultCode FifoRead_Run(int16_t deviceId, uint8_t channel, int16_t asked, Outputs &o) {
    o.fifoRead = true;
    o.asked = asked;
    o.count = asked;
    const size_t room = asked > 0 ? static_cast<size_t>(asked) : 0;
    o.firstValues.assign(room, OutputMarker);
    o.secondValues.assign(room, OutputMarker);
    return Nuvari_Fifo_Read(deviceId, channel, &o.count, o.firstValues.data(),
                            o.secondValues.data());
}

inline const std::vector<CommandCall> &Command_Calls() {
    static const std::vector<CommandCall> calls = {
        {"Nuvari_Cycle_Set",
         [](int16_t id, uint8_t ch, int32_t cycle, Outputs &) {
             return Nuvari_Cycle_Set(id, ch, cycle);
         },
         300, 65537},
        {"Nuvari_Counter_Start",
         [](int16_t id, uint8_t ch, int32_t mode, Outputs &) {
             return Nuvari_Counter_Start(id, ch, static_cast<uint8_t>(mode));
         },
         2, 3},
        {"Nuvari_Counter_Stop",
         [](int16_t id, uint8_t ch, int32_t, Outputs &) { return Nuvari_Counter_Stop(id, ch); },
         0, 0},
        {"Nuvari_Status_Read",
         [](int16_t id, uint8_t ch, int32_t, Outputs &o) {
             return Nuvari_Status_Read(id, ch, &o.status);
         },
         0, 0},
        {"Nuvari_Counter_Read",
         [](int16_t id, uint8_t ch, int32_t, Outputs &o) {
             return Nuvari_Counter_Read(id, ch, &o.first, &o.second);
         },
         0, 0},
        {"Nuvari_Fifo_Cnt",
         [](int16_t id, uint8_t ch, int32_t, Outputs &o) { return Nuvari_Fifo_Cnt(id, ch, &o.count); },
         0, 0},
        {"Nuvari_Fifo_Read",
         [](int16_t id, uint8_t ch, int32_t asked, Outputs &o) {
             return FifoRead_Run(id, ch, static_cast<int16_t>(asked), o);
         },
         512, 513},
    };
    return calls;
}

// What a command must return for these arguments: the code of the first
// failing check, in their order, or TransferFailed or Ok once all pass.
inline bool Result_Agrees(ResultCode result, int16_t deviceId, uint8_t channel,
                          bool argumentValid, bool slotOpen) {
    if (deviceId < 0 || deviceId > 3) {
        return result == IdOutOfRange;
    }
    if (channel > 2 || !argumentValid) {
        return result == ParamOutOfRange;
    }
    if (!slotOpen) {
        return result == NotOpen;
    }
    return result == Ok || result == TransferFailed;
}

inline bool Value_InRange(int32_t value) { return value >= 0 && value <= 65535; }

// Empty when what the call wrote keeps its documented ranges for the result
// it returned; otherwise what is wrong. A failed call writes nothing, except
// that a failed FIFO read may have stored its bound and some entries.
inline std::string Outputs_Check(const Outputs &o, ResultCode result) {
    const bool ok = result == Ok;
    if (o.status != StatusMarker && !(ok && o.status <= 1)) {
        return "status " + std::to_string(o.status);
    }
    if ((o.first != OutputMarker || o.second != OutputMarker) &&
        !(ok && Value_InRange(o.first) && Value_InRange(o.second))) {
        return "counter values " + std::to_string(o.first) + ", " + std::to_string(o.second);
    }
    if (o.firstValues.size() != static_cast<size_t>(o.asked > 0 ? o.asked : 0)) {
        return "FIFO arrays resized";
    }
    if (!o.fifoRead) {
        if (o.count != CountMarker && !(ok && o.count >= 0 && o.count <= 512)) {
            return "FIFO count " + std::to_string(o.count);
        }
        return "";
    }
    if (o.count != o.asked && !(o.count >= 0 && o.count <= o.asked &&
                                (ok || result == TransferFailed))) {
        return "FIFO read count " + std::to_string(o.count) + " of " + std::to_string(o.asked);
    }
    // Entries are stored from 0 up without a gap, and never past what is delivered.
    const size_t delivered = static_cast<size_t>(o.count);
    for (size_t i = 0; i < o.firstValues.size(); ++i) {
        const bool marked = o.firstValues[i] == OutputMarker && o.secondValues[i] == OutputMarker;
        const bool valid = Value_InRange(o.firstValues[i]) && Value_InRange(o.secondValues[i]);
        if (i >= delivered ? !marked : !(valid || (!ok && marked))) {
            return "FIFO element " + std::to_string(i) + " of " + std::to_string(delivered);
        }
    }
    return "";
}

#endif
