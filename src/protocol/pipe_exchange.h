// One request and its reply: the request goes out on the OUT pipe, the reply
// comes back from the IN pipe into the same buffer. A reply is paired with
// its request by order alone, so after a failed exchange the pipe must be
// brought back in step before the next request (Pipe_Resync).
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

// After a failed exchange the unit may still send the reply it owes: to a
// read that timed out, to a short reply's missing part, or to a request whose
// write failed yet reached it. A unit keeps such a reply until the host reads
// it, and the next exchange would take it for its own. This reads and drops
// whatever the IN pipe delivers, each read waiting ResyncWaitMs, until one
// comes back empty; then the IN pipe's own time-out is restored. False when a
// time-out cannot be set or the unit keeps sending: the pipe is then still
// out of step and nothing may be written.
bool Pipe_Resync(WINUSB_INTERFACE_HANDLE usb);

#endif
