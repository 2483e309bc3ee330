#include "protocol/pipe_exchange.h"

#include "platform/pipe_access.h"
#include "protocol/command_bytes.h"

namespace {

// More stale replies than one failed exchange and a few a confused unit
// might add mean a unit that will not stop sending.
constexpr int ResyncReadsMax = 4;

} // namespace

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

bool Pipe_Resync(WINUSB_INTERFACE_HANDLE usb) {
    if (!Pipe_Reply_Wait_Set(usb, ResyncWaitMs)) {
        return false;
    }
    // Room for the longest reply, so that a stale one is taken whole.
    uint8_t stale[ExchangeBufferMax];
    bool quiet = false;
    for (int read = 0; read <= ResyncReadsMax && !quiet; ++read) {
        size_t arrived = 0;
        quiet = !Pipe_Reply_Read(usb, stale, sizeof stale, &arrived);
    }
    return Pipe_Reply_Wait_Set(usb, PipeTimeoutMs) && quiet;
}
