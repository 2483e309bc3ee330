// One request and its reply: the request goes out on the OUT pipe, the reply
// comes back from the IN pipe into the same buffer.
#ifndef NUVARI_PROTOCOL_PIPE_EXCHANGE_H
#define NUVARI_PROTOCOL_PIPE_EXCHANGE_H

#include "platform/platform.h"
#include "protocol/request.h"

// `buffer` holds the request and has room for max(request, reply) bytes.
// Only bytes the unit sent count: the exchange fails when the write fails or
// sends less than the whole request (no read follows), when the read fails,
// when fewer than exchange.replyMinimum bytes arrive, or when the platform
// reports more than were asked for. On success *received, if given, holds
// the reply bytes that arrived; nothing past them is the unit's.
bool Pipe_Exchange(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, Exchange exchange,
                   size_t *received = nullptr);

#endif
