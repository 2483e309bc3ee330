#include "protocol/pipe_exchange.h"

#include "platform/pipe_access.h"

bool Pipe_Exchange(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, Exchange exchange,
                   size_t *received) {
    size_t sent = 0;
    if (!Pipe_Request_Write(usb, buffer, exchange.requestLength, &sent) ||
        sent != exchange.requestLength) {
        return false;
    }
    size_t arrived = 0;
    if (!Pipe_Reply_Read(usb, buffer, exchange.replyLength, &arrived) ||
        arrived > exchange.replyLength || arrived < exchange.replyMinimum) {
        return false;
    }
    if (received != nullptr) {
        *received = arrived;
    }
    return true;
}
