#include "protocol/pipe_exchange.h"

#include <cstring>

#include "platform/pipe_access.h"
#include "protocol/command_bytes.h"

bool Pipe_Exchange(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, Exchange exchange) {
    if (!Pipe_Write(usb, OutPipe, buffer, exchange.requestLength)) {
        return false;
    }
    if (exchange.replyLength > exchange.requestLength) {
        std::memset(buffer + exchange.requestLength, 0,
                    exchange.replyLength - exchange.requestLength);
    }
    return Pipe_Read(usb, InPipe, buffer, exchange.replyLength);
}
