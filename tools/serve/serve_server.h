// The HTTP face of nuvari serve: the page, its event stream and the JSON
// commands, behind the rules that keep it safe to leave running (the token
// on every request, the Host checked, state changed only by POSTs that
// carry the token in a header, bounded requests and connections).
#ifndef NUVARI_TOOLS_SERVE_SERVER_H
#define NUVARI_TOOLS_SERVE_SERVER_H

#include <cstddef>
#include <string>

#include "serve_live.h"

struct ServeLimits {
    size_t bodyMost = 4096;      // bytes of a request's body
    size_t connectionsMost = 32; // connections served at once; more are answered 503
    size_t refusersMost = 96;    // threads that answer those; beyond, they wait their turn
    int idleSeconds = 2;         // a connection that sends nothing for this long is closed
    int writeSeconds = 2;        // a viewer that takes nothing for this long is dropped
};

// Serves `live` on host:port (port 0: any free one) until Serve_Stop;
// prints the URL to open on stdout once it listens. False with *error when
// it cannot listen.
bool Serve_Run(Live &live, const std::string &host, int port, const std::string &token,
               const ServeLimits &limits, std::string *error);
// Ends Serve_Run from another thread (or a signal's wake-up).
void Serve_Stop();

// Whether `given` is `token`, in a time that does not tell how much of it matched.
bool Token_Equal(const std::string &given, const std::string &token);

#endif
