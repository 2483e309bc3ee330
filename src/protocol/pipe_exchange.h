// One request and its reply: the request goes out on the OUT pipe, the reply
// comes back from the IN pipe into the same buffer.
#ifndef NUVARI_PROTOCOL_PIPE_EXCHANGE_H
#define NUVARI_PROTOCOL_PIPE_EXCHANGE_H

#include "platform/platform.h"
#include "protocol/request.h"

// `buffer` holds the request and has room for max(request, reply) bytes.
// False when the write or the read fails; no read follows a failed write.
// A short reply succeeds: the bytes it did not deliver keep the request's
// own bytes and, past the request, zeros, never stale memory.
bool Pipe_Exchange(WINUSB_INTERFACE_HANDLE usb, uint8_t *buffer, Exchange exchange);

#endif
