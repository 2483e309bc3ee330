// Channel control and reading: each is one or two exchanges in the shared frame.
#include "commands/command_run.h"
#include "protocol/command_bytes.h"
#include "protocol/pipe_exchange.h"
#include "protocol/reply.h"

// Each function here hands Command_Run two lambdas: one that checks the arguments, and one that
// talks to the unit over the WinUSB handle it is given. The second builds a request in a small
// stack buffer and passes it to Pipe_Exchange, which leaves the reply in that same buffer. The
// functions that set something need only the exchange's success, while the reading ones go on to
// decode the buffer into the caller's outputs.
extern "C" ResultCode NUVARI_CALL Nuvari_Cycle_Set(int16_t deviceId, uint8_t channel,
                                                   int32_t cycle) {
    return Command_Run(
        deviceId, [=] { return Channel_IsValid(channel) && Cycle_IsValid(cycle); },
        [=](WINUSB_INTERFACE_HANDLE usb) {
            uint8_t buffer[ExchangeBufferSmall];
            return Pipe_Exchange(usb, buffer, Request_CycleSet_Build(buffer, channel, cycle));
        });
}

extern "C" ResultCode NUVARI_CALL Nuvari_Counter_Start(int16_t deviceId, uint8_t channel,
                                                       uint8_t mode) {
    // A failed start leaves the new mode in the unit; nothing is undone.
    return Command_Run(
        deviceId, [=] { return Channel_IsValid(channel) && Mode_IsValid(mode); },
        [=](WINUSB_INTERFACE_HANDLE usb) {
            uint8_t buffer[ExchangeBufferSmall];
            // The && fixes the order: the mode goes first, and the start is built and sent only if
            // that exchange succeeded. The second request may overwrite the buffer because the
            // first reply is not used.
            return Pipe_Exchange(usb, buffer, Request_ModeSet_Build(buffer, channel, mode)) &&
                   Pipe_Exchange(usb, buffer, Request_Start_Build(buffer, channel));
        });
}

extern "C" ResultCode NUVARI_CALL Nuvari_Counter_Stop(int16_t deviceId, uint8_t channel) {
    return Command_Run(
        deviceId, [=] { return Channel_IsValid(channel); },
        [=](WINUSB_INTERFACE_HANDLE usb) {
            uint8_t buffer[ExchangeBufferSmall];
            return Pipe_Exchange(usb, buffer, Request_Stop_Build(buffer, channel));
        });
}

extern "C" ResultCode NUVARI_CALL Nuvari_Status_Read(int16_t deviceId, uint8_t channel,
                                                     uint8_t *status) {
    // Capturing by value copies only the pointer, so the decoded status still lands in the
    // caller's variable.
    return Command_Run(
        deviceId, [=] { return Channel_IsValid(channel) && Output_IsValid(status); },
        [=](WINUSB_INTERFACE_HANDLE usb) {
            uint8_t buffer[ExchangeBufferSmall];
            // Leaving before the decode keeps *status as the caller had it when the exchange
            // fails.
            if (!Pipe_Exchange(usb, buffer, Request_StatusRead_Build(buffer, channel))) {
                return false;
            }
            *status = Reply_Status_Decode(buffer);
            return true;
        });
}

extern "C" ResultCode NUVARI_CALL Nuvari_Counter_Read(int16_t deviceId, uint8_t channel,
                                                      int32_t *firstValue, int32_t *secondValue) {
    return Command_Run(
        deviceId,
        [=] {
            return Channel_IsValid(channel) && Output_IsValid(firstValue) &&
                   Output_IsValid(secondValue);
        },
        [=](WINUSB_INTERFACE_HANDLE usb) {
            // A counter reply is 4 bytes (CounterReplyLength), so it fills this buffer exactly.
            uint8_t buffer[ExchangeBufferSmall];
            if (!Pipe_Exchange(usb, buffer, Request_CounterRead_Build(buffer, channel))) {
                return false;
            }
            Reply_Counter_Decode(buffer, firstValue, secondValue);
            return true;
        });
}
