// What the page shows and drives: the units, an acquisition a unit while
// the page runs channels on it (so the units nobody uses stay free for
// other programs), the viewers' event streams and the recordings made
// beside them. Every method may be called from any thread; none waits on a
// viewer, so a slow viewer never holds up a unit.
#ifndef NUVARI_TOOLS_SERVE_LIVE_H
#define NUVARI_TOOLS_SERVE_LIVE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nuvari_acquire.h"

// One viewer's queue of server-sent events, bounded: a viewer that falls
// that far behind is dropped (its stream ends), the others go on.
struct Viewer {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<const std::string>> queue;
    size_t queued = 0;     // bytes in the queue
    bool dropped = false;  // fell behind, or the server is closing
};

// The outcome of a command: an HTTP status and the JSON to answer with.
struct Answer {
    int http = 200;
    std::string json;
};

struct LiveSettings {
    std::string recordsDir;  // where recordings are written and downloaded from
    // serve --from: the units are what publishers send through this broker
    // (shown as given), none of this host's; "" for this host's units.
    std::string from;
    size_t viewersMost = 16; // event streams at once
    size_t viewerBytesMost = 2u << 20; // about 2 s of the busiest stream
};

class Live {
public:
    explicit Live(const LiveSettings &settings);
    ~Live(); // stops every channel and recording, closes the units, drops the viewers
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;

    // A new viewer, with the current state first in its queue; nullptr when
    // there are as many as allowed.
    std::shared_ptr<Viewer> Viewer_Add();
    void Viewer_Remove(const std::shared_ptr<Viewer> &viewer);

    // The commands of the HTTP API, each from its parsed JSON body.
    Answer Channel_Start(int unit, int channel, int mode, long cycle);
    Answer Channel_Stop(int unit, int channel);
    Answer Record_Start(const std::vector<std::pair<int, int>> &channels, const std::string &format);
    Answer Record_Stop(const std::string &name);
    Answer State_Get();
    // The file of a finished recording by its name; "" when there is none.
    std::string Recording_Path_Find(const std::string &name);

    // Looks at the units nobody here holds (who holds them, which are gone);
    // called by the server's own thread every second or so.
    void Units_Scan();
    // Whether a viewer is connected (the units are looked at only then).
    bool Viewed();

    // serve --from: a publisher's units, fed by what arrives from the
    // broker (in order, duplicates gone). Unit `id` is the page's key of
    // (publisher, unit), given in order from 0; its channels are started
    // and stopped on the publisher's host, never from here.
    void Remote_Unit_Add(int id, const std::string &publisher, int unit);
    // The publisher's status in words ("online", "offline: ..."), for all its units.
    void Remote_Status_Set(const std::string &publisher, bool online, const std::string &words);
    // Whether the broker is connected (it reconnects by itself).
    void Remote_Link_Set(bool connected);
    // A channel's state as its publisher last said it.
    void Remote_Channel_Set(int id, int channel, bool running, int mode, long cycle);
    // Records of unit `id`, shown and recorded as a local unit's; `dropped`
    // records among them are entries that never arrived, and `missing` is
    // the channel's count of them so far. tickS: the publisher's seconds a
    // cycle step, when its sample times tell it (0: not known).
    void Remote_Records_Take(int id, int channel, const NuvariRecord *records, size_t count,
                             uint64_t missing, double tickS);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A recording's name as the API takes it: letters, digits, '-', '_' and
// one '.' before the extension, at most 100 characters; never a path.
bool Recording_Name_Valid(const std::string &name);

#endif
