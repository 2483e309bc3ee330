// serve --from: the page's units are what publishers send through an MQTT
// broker (nuvari publish on other hosts), fed into Live as they arrive.
#ifndef NUVARI_TOOLS_SERVE_FROM_H
#define NUVARI_TOOLS_SERVE_FROM_H

#include <memory>
#include <string>

class Live;
struct GatherArgs;

struct ServeFeed;
struct ServeFeedEnd {
    void operator()(ServeFeed *feed) const; // disconnects, then nothing more reaches Live
};
using ServeFeedHandle = std::unique_ptr<ServeFeed, ServeFeedEnd>;

// Connects to a.from, subscribes to a.topic and feeds `live` until the
// handle is let go. nullptr with *exitCode and *why when the broker cannot
// be reached or refuses.
ServeFeedHandle Serve_Feed_Start(Live &live, const GatherArgs &a, int *exitCode, std::string *why);

#endif
