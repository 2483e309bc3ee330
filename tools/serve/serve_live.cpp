// The live state behind the page: an acquisition a unit, its records turned
// into events for every viewer as they arrive, recordings as further
// consumers of the same acquisitions.
#include "serve_live.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "json_value.h"
#include "nuvari_acquire.hpp"
#include "record_format.h"
#include "recording_meta.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_limits.h"
#include "tool_units.h"

namespace {

// In seconds. Unit_Take hands it to each acquisition as its time base when the units are
// simulated; for real units Impl::tick stays 0 and no time base is set.
constexpr double SimulatedTick = 0.001;       // the simulated units' cycle step
constexpr uint32_t ViewBuffer = 65536;        // records the page's consumer of a unit keeps
constexpr uint32_t RecordBuffer = 1u << 20;   // a recording's consumer: ~5 min of 12 channels at cycle 1
constexpr size_t PointsMost = 200;            // points a channel sends in one event, at most
// The most records one pull hands over. Hub_Run and Recording_Run both size their buffers by it,
// so the number asked for in a pull and the buffer must change together.
constexpr uint32_t PullMost = 4096;

// What the page shows of one channel. Guarded by Impl::state, since the hub threads, the feed and
// the commands all write it.
struct ChannelLive {
    bool running = false;
    int mode = 0;
    long cycle = 0;
    int first = 0;
    int second = 0;
    uint64_t entries = 0;
    uint64_t missing = 0; // a publisher's entries that never arrived
    std::string error; // in the words of the status table; "" when none
};

// One unit as the page knows it, whether this host's or a publisher's. A publisher's unit has no
// acq, view or hub; its fields are filled by the Remote_ methods instead.
struct UnitLive {
    std::unique_ptr<nuvari::Acquisition> acq; // while the page runs channels on it
    NuvariConsumer *view = nullptr;
    std::thread hub;
    bool ended = false; // its acquisition ended by itself (channels ran out, unit lost)
    ChannelLive channels[ChannelCount];
    bool present = false;
    bool unplugged = false;
    std::string heldBy; // another program holds it: who
    std::string error;  // the last failure, in words
    UnitMeta meta;
    // While this is above 0, Unit_Release_Idle keeps the acquisition open even with no channel
    // running, because the recordings' consumers belong to it.
    int pins = 0; // recordings that use its acquisition
    // A publisher's unit (serve --from): whose, its number there, and the
    // publisher's status; tick: its seconds a cycle step, 0 when not known.
    std::string publisher;
    // -1 marks a unit of this host. Records_Show relies on that to choose which number to put in
    // its messages.
    int publisherUnit = -1;
    bool online = false;
    std::string status;
    double tick = 0;
};

// A publisher as its status topic last said (serve --from).
struct PublisherLive {
    // Kept apart from the units because a publisher's status may arrive before its first unit
    // does; Remote_Unit_Add then copies it from here.
    std::string name;
    bool online = false;
    std::string status;
};

// One recording, from Record_Start until the server ends. It is held by pointer and never erased
// from Impl::recordings, so its thread, the writer and the feed may keep using its address.
struct RecordingLive {
    std::string name, path, format;
    std::vector<std::pair<int, int>> channels;
    // One consumer for each entry of units, not for each channel; Recording_Run filters out the
    // channels that were not asked for. Empty with serve --from, where the records come through
    // inbox.
    std::vector<NuvariConsumer *> consumers;
    std::vector<int> units;
    std::unique_ptr<RecordWriter> writer;
    RecordingMeta meta;
    std::thread thread;
    // Set by Record_Stop or ~Live without the state lock, and read by the recording's thread and
    // by Remote_Records_Take, hence atomic.
    std::atomic<bool> stop{false};
    // Set only after the thread is joined and the writer is gone. Recording_Path_Find gives out a
    // path only once this is true.
    bool finished = false;
    uint64_t dropped = 0;
    uintmax_t bytes = 0;
    std::string error;
    // serve --from: what the feed hands in, taken by the thread (no
    // acquisition to consume); bounded like a consumer's buffer.
    std::mutex inboxLock;
    std::vector<NuvariRecord> inbox;
    uint64_t inboxDropped = 0;
};

// Two families of codes meet here. Those below AcquireRunning are worded by the status table from
// the unit and channel; those from it upwards belong to the acquisition layer and are worded here.
// For failures of a whole unit callers pass channel -1, so a case that uses `at` would then print
// "channel -1".
std::string Status_Words(ResultCode code, int unit, int channel) {
    if (code < AcquireRunning) {
        CallValues v;
        v.id = unit;
        v.channel = channel;
        return Status_Message_Get(code, v);
    }
    const std::string at = "unit " + std::to_string(unit) + " channel " + std::to_string(channel);
    switch (code) {
    case AcquireChannelTaken: return at + " runs already";
    case AcquireChannelUnknown: return at + " is not running here";
    case AcquireEnded: return "the acquisition of unit " + std::to_string(unit) + " has ended";
    case AcquireNoMemory: return "out of memory for the buffers";
    default: return std::string(Nuvari_Status_Name(code));
    }
}

// The body carries the words for the reader and the code's name for scripts, as
// {"error":"...","status":"..."}. The overload below leaves out status, for refusals that no
// library code stands behind.
Answer Refused(int http, ResultCode code, const std::string &words) {
    return {http, "{\"error\":" + Json_Quote(words) + ",\"status\":" +
                      Json_Quote(Nuvari_Status_Name(code)) + "}"};
}

Answer Refused(int http, const std::string &words) {
    return {http, "{\"error\":" + Json_Quote(words) + "}"};
}

const char *const RemoteRefusal =
    "these are publishers' units (nuvari serve --from): a channel is started and stopped on its "
    "publisher's host, by nuvari publish, not from this page";

int64_t Mono_Now() {
    int64_t mono = 0;
    Nuvari_Acquire_Clock_Get(&mono, nullptr);
    return mono;
}

} // namespace

// Accepts 1 to 100 characters of letters, digits, '-', '_' and at most one dot, which may not come
// first. So "a.csv" passes, while ".csv", "a.tar.gz", "a/b" and "" do not.
bool Recording_Name_Valid(const std::string &name) {
    if (name.empty() || name.size() > 100 || name.front() == '.') {
        return false;
    }
    int dots = 0;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        dots += c == '.';
        if (!plain && c != '.') {
            return false;
        }
    }
    return dots <= 1;
}

// Everything Live holds. Locks nest in one order: command, then state, then a viewer's lock or a
// recording's inboxLock. Neither a hub nor a recording thread may be joined with state held,
// because both take state to finish their work and the join would never return.
struct Live::Impl {
    LiveSettings settings;
    // Zero of the page's time axis: Records_Show sends each point as seconds since this moment on
    // the monotonic clock.
    int64_t t0 = Mono_Now();
    double tick = Units_Simulated() ? SimulatedTick : 0;
    std::mutex command; // one command at a time: starts, stops, scans, recordings
    std::mutex state;   // what the hubs update and the viewers are sent
    UnitLive units[UnitCount];
    std::vector<std::unique_ptr<RecordingLive>> recordings;
    std::vector<std::shared_ptr<Viewer>> viewers;
    UnitsSeenMemory seen; // what the USB devices answered, so that each is asked once
    unsigned recordingSeq = 0;
    // serve --from: the publishers' units, by the page's key, in place of this host's.
    bool remote = false;
    // The index is the page's key. sources grows in step with it, so sources[i] names the
    // publisher of remoteUnits[i].
    std::deque<UnitLive> remoteUnits;
    std::vector<UnitSource> sources; // each remote unit's publisher, by key
    std::vector<PublisherLive> publishers; // in the order they were first heard
    bool linked = false;             // the broker is connected
    // Scratch for Records_Show when the feed calls it, as each Hub_Run has its own. All remote
    // units share this pair, which works because Remote_Records_Take holds state throughout.
    std::vector<std::string> remotePoints = std::vector<std::string>(ChannelCount);
    std::vector<size_t> remoteCounts = std::vector<size_t>(ChannelCount);

    // Whether unit's channel runs, here or at its publisher (state held).
    bool Channel_Running(int unit, int channel) const {
        // The bounds come first because the numbers arrive from a request and index Unit_At
        // directly. Unit_Total differs by mode: a fixed UnitCount here, the units heard so far
        // with serve --from.
        if (unit < 0 || static_cast<size_t>(unit) >= Unit_Total() || channel < 0 ||
            channel >= ChannelCount) {
            return false;
        }
        const UnitLive &u = Unit_At(static_cast<size_t>(unit));
        // A publisher's unit never has an acquisition here, so its running flag alone decides. A
        // unit of this host needs both.
        return (remote || u.acq) && u.channels[channel].running;
    }

    size_t Unit_Total() const { return remote ? remoteUnits.size() : UnitCount; }
    UnitLive &Unit_At(size_t id) { return remote ? remoteUnits[id] : units[id]; }
    const UnitLive &Unit_At(size_t id) const { return remote ? remoteUnits[id] : units[id]; }

    // ---- Viewers -----------------------------------------------------------
    // Queues one event for every viewer (state held); never waits on one.
    void Broadcast(const std::shared_ptr<const std::string> &event) {
        // Viewers share one string through the pointer, so an event costs each queue a pointer,
        // though its full size is counted against each viewer's bound.
        for (const std::shared_ptr<Viewer> &v : viewers) {
            std::lock_guard<std::mutex> g(v->lock);
            if (v->dropped) {
                continue;
            }
            // The bound is tested before the event is queued: with viewerBytesMost at 1000000 and
            // 999900 bytes waiting, an event of 200 bytes drops the viewer. It stays in the list,
            // skipped, until Viewer_Remove takes it out.
            if (v->queued + event->size() > settings.viewerBytesMost) {
                v->dropped = true; // it stopped reading: let it go, keep the others
                v->queue.clear();
                v->queued = 0;
            } else {
                v->queue.push_back(event);
                v->queued += event->size();
            }
            v->wake.notify_one();
        }
    }

    // Frames a server-sent event: a name line, one data line, and the blank line that ends it. The
    // JSON must therefore hold no raw line break, or the browser would read the rest as another
    // field.
    static std::shared_ptr<const std::string> Event_Make(const char *name, const std::string &json) {
        return std::make_shared<const std::string>(std::string("event: ") + name + "\ndata: " +
                                                   json + "\n\n");
    }

    // The whole state as JSON (state held).
    std::string State_Json() const {
        std::string j = "{\"tick\":" + std::to_string(tick) + ",\"from\":" +
                        Json_Quote(settings.from) + ",\"viewers\":" +
                        std::to_string(viewers.size()) + ",\"formats\":[";
        for (size_t i = 0; i < RecordFormatCount; ++i) {
            j += (i ? "," : "") + Json_Quote(RecordFormats[i]->name);
        }
        j += "],\"holding\":[";
        bool firstHeld = true;
        // Walks units directly rather than through Unit_At, so with serve --from the list is
        // empty: none of this host's units is ever acquired then.
        for (int id = 0; id < UnitCount; ++id) {
            if (units[id].acq) {
                j += (firstHeld ? "" : ",") + std::to_string(id);
                firstHeld = false;
            }
        }
        j += "],\"units\":[";
        for (size_t id = 0; id < Unit_Total(); ++id) {
            const UnitLive &u = Unit_At(id);
            j += id ? "," : "";
            j += "{\"id\":" + std::to_string(id) + ",\"present\":" + (u.present ? "true" : "false") +
                 ",\"kind\":" + Json_Quote(!u.present ? "" : remote ? "published" : u.meta.simulated ? "simulated" : "USB") +
                 ",\"where\":" + Json_Quote(u.meta.path) +
                 ",\"heldHere\":" + (u.acq ? "true" : "false") +
                 ",\"heldBy\":" + Json_Quote(u.heldBy) +
                 ",\"unplugged\":" + (u.unplugged ? "true" : "false") +
                 ",\"error\":" + Json_Quote(u.error) + ",\"channels\":[";
            for (int c = 0; c < ChannelCount; ++c) {
                const ChannelLive &ch = u.channels[c];
                j += c ? "," : "";
                j += "{\"channel\":" + std::to_string(c) + ",\"running\":" +
                     (ch.running ? "true" : "false") + ",\"mode\":" + std::to_string(ch.mode) +
                     ",\"cycle\":" + std::to_string(ch.cycle) + ",\"first\":" +
                     std::to_string(ch.first) + ",\"second\":" + std::to_string(ch.second) +
                     ",\"entries\":" + std::to_string(ch.entries) + ",\"missing\":" +
                     std::to_string(ch.missing) + ",\"error\":" + Json_Quote(ch.error) + "}";
            }
            j += "]" + Remote_Json(u) + "}";
        }
        j += "],\"recordings\":[";
        for (size_t i = 0; i < recordings.size(); ++i) {
            const RecordingLive &r = *recordings[i];
            // Summed from the tallies that Recording_Run updates under state, so the figures grow
            // while the recording runs.
            uint64_t entries = 0, missing = 0;
            for (const ChannelMeta &c : r.meta.channels) {
                entries += c.tally.entries;
                missing += c.tally.missing;
            }
            j += (i ? "," : "") + std::string("{\"name\":") + Json_Quote(r.name) +
                 ",\"format\":" + Json_Quote(r.format) + ",\"channels\":[";
            for (size_t k = 0; k < r.channels.size(); ++k) {
                j += (k ? ",[" : "[") + std::to_string(r.channels[k].first) + "," +
                     std::to_string(r.channels[k].second) + "]";
            }
            j += "],\"finished\":" + std::string(r.finished ? "true" : "false") +
                 ",\"entries\":" + std::to_string(entries) + ",\"missing\":" +
                 std::to_string(missing) + ",\"dropped\":" + std::to_string(r.dropped) +
                 ",\"bytes\":" + std::to_string(r.bytes) + ",\"error\":" + Json_Quote(r.error) + "}";
        }
        return j + "]" + Publishers_Json() + "}";
    }

    // serve --from: the broker's link and every publisher heard; "" for this host's units.
    std::string Publishers_Json() const {
        if (!remote) {
            return "";
        }
        std::string j = ",\"linked\":" + std::string(linked ? "true" : "false") + ",\"publishers\":[";
        for (size_t i = 0; i < publishers.size(); ++i) {
            j += (i ? "," : "") + std::string("{\"name\":") + Json_Quote(publishers[i].name) +
                 ",\"online\":" + (publishers[i].online ? "true" : "false") + ",\"status\":" +
                 Json_Quote(publishers[i].status) + "}";
        }
        return j + "]";
    }

    // A publisher's unit's own members (serve --from); "" for this host's.
    std::string Remote_Json(const UnitLive &u) const {
        if (!remote) {
            return "";
        }
        return ",\"publisher\":" + Json_Quote(u.publisher) + ",\"publisherUnit\":" +
               std::to_string(u.publisherUnit) + ",\"online\":" + (u.online ? "true" : "false") +
               ",\"status\":" + Json_Quote(u.status) + ",\"unitTick\":" + std::to_string(u.tick);
    }

    // Sends the whole state, not a difference, so a viewer needs no earlier event to make sense of
    // it. Call it with state held and after the last change, since the JSON is made at once.
    void State_Broadcast() { Broadcast(Event_Make("state", State_Json())); }

    // ---- A unit's records --------------------------------------------------
    // Takes in records of unit `id` as they come and sends what they show.
    void Hub_Run(int id, NuvariConsumer *view) {
        // Made once for each hub and reused for every block, so that Records_Show need not
        // allocate its working space each time.
        std::vector<NuvariRecord> records(PullMost);
        std::vector<std::string> points(ChannelCount);
        std::vector<size_t> counts(ChannelCount);
        for (;;) {
            uint32_t n = 0;
            // Pulled without state held, so waiting for records blocks neither the commands nor
            // the other hubs. There is no sleep in this loop, unlike in Recording_Run, which pulls
            // with 0 and pauses by itself.
            const ResultCode r = Nuvari_Consumer_Pull(view, records.data(), PullMost, &n, 200);
            if (r != Ok) {
                return; // AcquireEnded: the End record was the last
            }
            if (n == 0) {
                continue;
            }
            // Held for the whole block, so viewers get its data event and any state event
            // together, with no other unit's events between them.
            std::lock_guard<std::mutex> g(state);
            Records_Show(id, records.data(), n, points, counts);
        }
    }

    // Turns one block of records into at most one data event and one state event. The first pass
    // counts the entries of each channel, the second updates the unit and picks the points to
    // send. The caller holds state, and points and counts must have ChannelCount elements.
    void Records_Show(int id, const NuvariRecord *records, uint32_t n,
                      std::vector<std::string> &points, std::vector<size_t> &counts) {
        const int64_t taken = Mono_Now(); // when the server got them, beside when they were read
        UnitLive &u = Unit_At(static_cast<size_t>(id));
        // With serve --from the page's key may be 5 for what its publisher calls unit 0. Messages
        // use the publisher's number, while the data event below carries the key.
        const int named = u.publisherUnit >= 0 ? u.publisherUnit : id; // the unit's own ID in words
        bool changed = false;
        int64_t lastRead = 0;
        // Entries beyond PointsMost in one event are thinned evenly; the values and counts are exact.
        size_t inBlock[ChannelCount] = {0, 0, 0};
        // Counted ahead because thinning needs the total of each channel before it can judge the
        // first entry.
        for (uint32_t i = 0; i < n; ++i) {
            if (records[i].kind == NuvariRecord_Entry && records[i].channel < ChannelCount) {
                ++inBlock[records[i].channel];
            }
        }
        // Entries met so far in each channel, thinned out or not; counts holds only those that
        // became points.
        size_t seen[ChannelCount] = {0, 0, 0};
        for (int c = 0; c < ChannelCount; ++c) {
            points[c].clear();
            counts[c] = 0;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const NuvariRecord &rec = records[i];
            // Channels outside the range, such as the 255 of a unit's own events, become -1. Each
            // case tests for that before it indexes channels.
            const int c = rec.channel < ChannelCount ? rec.channel : -1;
            switch (rec.kind) {
            case NuvariRecord_Entry: {
                if (c < 0) {
                    break;
                }
                ChannelLive &ch = u.channels[c];
                // The values and the count are updated before thinning, so the page's numbers
                // include entries that get no point on the curve.
                ch.first = rec.first;
                ch.second = rec.second;
                ++ch.entries;
                lastRead = rec.monoNs;
                const size_t k = seen[c]++;
                // Example of the thinning: with 1000 entries and PointsMost 200, k * 200 / 1000 in
                // whole numbers goes up after every fifth entry, so k = 4, 9, ... 999 are kept,
                // 200 in all. With 201 entries only k = 0 is left out. Up to 200 entries every one
                // is sent.
                const size_t all = inBlock[c];
                // Keep an even spread of PointsMost, the last always.
                if (all <= PointsMost || k + 1 == all || (k * PointsMost) / all != ((k + 1) * PointsMost) / all) {
                    // The sample's own time when it is known, otherwise when it was read. Both are
                    // nanoseconds on the clock of t0, so a record 2.5 s after t0 is sent as
                    // 2.500000.
                    const int64_t at = rec.sampleNs != NUVARI_TIME_UNKNOWN ? rec.sampleNs : rec.monoNs;
                    char text[80];
                    std::snprintf(text, sizeof text, "%s[%.6f,%d,%d]", counts[c] ? "," : "",
                                  static_cast<double>(at - t0) / 1e9, rec.first, rec.second);
                    // The text brings its own leading comma when a point is there already, so the
                    // pieces join into a JSON array without a trailing one.
                    points[c] += text;
                    ++counts[c];
                }
                break;
            }
            case NuvariRecord_ChannelStarted:
                if (c >= 0) {
                    u.channels[c].running = true;
                    u.channels[c].error.clear();
                }
                u.unplugged = false;
                changed = true;
                break;
            case NuvariRecord_ChannelEnded:
                if (c >= 0) {
                    u.channels[c].running = false;
                    u.channels[c].error = "stopped by itself";
                }
                changed = true;
                break;
            case NuvariRecord_ChannelStopped:
                if (c >= 0) {
                    u.channels[c].running = false;
                }
                changed = true;
                break;
            case NuvariRecord_ChannelLeftRunning:
                if (c >= 0) {
                    // No longer counted as running here, so that the acquisition can be released,
                    // though the channel itself may still be going. The error text tells the user
                    // so.
                    u.channels[c].running = false;
                    u.channels[c].error = "could not be stopped (" +
                                          Status_Words(rec.status, named, c) + "); it may still run";
                }
                changed = true;
                break;
            case NuvariRecord_UnitFailed:
                u.error = Status_Words(rec.status, named, c);
                changed = true;
                break;
            case NuvariRecord_UnitUnplugged:
                u.unplugged = true;
                u.error = "unplugged: " + Status_Words(DeviceNotFound, named, -1) +
                          "; looking for it again";
                changed = true;
                break;
            case NuvariRecord_UnitBack:
                u.unplugged = false;
                // The count of this record is a time in nanoseconds, not a number of entries:
                // 2500000000 is shown as 2500 ms.
                u.error = "back after " + std::to_string(rec.count / 1000000) + " ms";
                changed = true;
                break;
            case NuvariRecord_UnitLost:
                u.error = "given up: " + Status_Words(DeviceNotFound, named, -1);
                changed = true;
                break;
            case NuvariRecord_FifoFull:
                if (c >= 0) {
                    u.channels[c].error = "the FIFO was found full: entries may be lost";
                }
                changed = true;
                break;
            case NuvariRecord_SamplesMissing:
                if (c >= 0) {
                    u.channels[c].error = std::to_string(rec.count) + " samples missing";
                }
                changed = true;
                break;
            case NuvariRecord_Dropped:
                u.error = "the page fell behind: " + std::to_string(rec.count) + " entries not shown";
                changed = true;
                break;
            case NuvariRecord_End:
                // Only marked here. This runs on the hub's own thread, which Unit_Release joins,
                // so the acquisition is closed by a later command: a start, a stop, the end of a
                // recording or ~Live.
                u.ended = true;
                for (ChannelLive &ch : u.channels) {
                    ch.running = false;
                }
                changed = true;
                break;
            default:
                break;
            }
        }
        std::string j;
        for (int c = 0; c < ChannelCount; ++c) {
            // Channels without entries in this block are left out, and if that leaves none, no
            // data event is sent at all.
            if (seen[c] == 0) {
                continue;
            }
            const ChannelLive &ch = u.channels[c];
            j += (j.empty() ? "" : ",") + std::string("{\"channel\":") + std::to_string(c) +
                 ",\"mode\":" + std::to_string(ch.mode) + ",\"cycle\":" + std::to_string(ch.cycle) +
                 ",\"entries\":" + std::to_string(ch.entries) + ",\"first\":" +
                 std::to_string(ch.first) + ",\"second\":" + std::to_string(ch.second) +
                 ",\"points\":[" + points[c] + "]}";
        }
        if (!j.empty()) {
            Broadcast(Event_Make("data", "{\"unit\":" + std::to_string(id) + ",\"read\":" +
                                             std::to_string(lastRead) + ",\"taken\":" +
                                             std::to_string(taken) + ",\"channels\":[" + j + "]}"));
        }
        // One state event for the whole block, however many records changed something, and after
        // the data event so that its counts already include these entries.
        if (changed) {
            State_Broadcast();
        }
    }

    // ---- Units ---------------------------------------------------------------
    // Starts an empty acquisition on unit `id` (command held). Ok or the failure.
    ResultCode Unit_Take(int id) {
        // Nothing in u changes until everything that can throw nuvari::Error has succeeded. On
        // failure the local acquisition is destroyed and the unit is left as it was.
        UnitLive &u = units[id];
        try {
            auto acq = std::make_unique<nuvari::Acquisition>();
            if (tick > 0) {
                acq->time_base(tick);
            }
            // Made before start, so the page's consumer is there for the first record.
            nuvari::Consumer view = acq->consumer(ViewBuffer);
            acq->start();
            // state stays held until the hub thread exists. The hub needs the same lock to show
            // its first block, so it finds acq and the cleared fields already in place.
            std::lock_guard<std::mutex> g(state);
            u.acq = std::move(acq);
            u.view = view.handle();
            u.ended = false;
            u.error.clear();
            // The handle is copied into the thread rather than read from u.view, so the hub needs
            // no lock to reach its consumer.
            u.hub = std::thread([this, id, c = u.view] { Hub_Run(id, c); });
            return Ok;
        } catch (const nuvari::Error &e) {
            return e.code();
        }
    }

    // Stops and closes unit `id`'s acquisition when nothing uses it any more (command held).
    void Unit_Release_Idle(int id) {
        UnitLive &u = units[id];
        // A unit is let go when no recording pins it and either no channel runs or its acquisition
        // has ended. Units without an acquisition are passed over, so callers need not check
        // first.
        bool used = false;
        for (const ChannelLive &ch : u.channels) {
            used = used || ch.running;
        }
        if (u.acq && u.pins == 0 && (!used || u.ended)) {
            Unit_Release(id);
        }
    }

    // Needs an open acquisition and command held, but not state: the hub takes state while it
    // shows the last records, and the join waits for that.
    void Unit_Release(int id) {
        UnitLive &u = units[id];
        u.acq->stop(); // End reaches the hub, which returns
        u.hub.join();
        // Taken only after the join. acq is reset after the hub has returned, because the hub
        // pulls from a consumer of that acquisition until then.
        std::lock_guard<std::mutex> g(state);
        u.acq.reset();
        u.view = nullptr;
        for (ChannelLive &ch : u.channels) {
            ch.running = false;
        }
        u.unplugged = false;
    }

    // ---- Recordings ------------------------------------------------------------
    void Recording_Run(RecordingLive &r) {
        std::vector<NuvariRecord> in(PullMost);
        std::vector<NuvariRecord> out;
        out.reserve(PullMost);
        // A unit's consumer delivers all of its channels, so each record is checked against the
        // chosen pairs. Channel 255 marks an event of the whole unit and is wanted if any channel
        // of that unit is recorded. End is left out, and Dropped passes whatever its unit, as it
        // tells of a gap.
        auto wanted = [&r](const NuvariRecord &rec) {
            if (rec.kind == NuvariRecord_End) {
                return false;
            }
            if (rec.kind == NuvariRecord_Dropped) {
                return true;
            }
            for (size_t k = 0; k < r.channels.size(); ++k) {
                if (rec.unit == r.channels[k].first &&
                    (rec.channel == 255 || rec.channel == r.channels[k].second)) {
                    return true;
                }
            }
            return false;
        };
        std::vector<NuvariRecord> fed;
        // Filters a batch, counts it and writes it, in that order. in and fed both pass through
        // here, so local and published records are treated alike.
        auto take = [&](const NuvariRecord *got, size_t n) {
            out.clear();
            for (size_t i = 0; i < n; ++i) {
                if (wanted(got[i])) {
                    out.push_back(got[i]);
                }
            }
            {
                std::lock_guard<std::mutex> g(state); // the tallies are shown
                for (const NuvariRecord &rec : out) {
                    // Counted before the write, so the tallies tell what was taken in, even if the
                    // Put below then fails.
                    Tally_Count(r.meta, rec);
                    // A publisher's entries that never arrived (a consumer counts its own drops).
                    r.dropped += remote && rec.kind == NuvariRecord_Dropped ? rec.count : 0;
                }
            }
            // Written without the state held: a slow disk never holds up the page.
            if (!out.empty() && !r.writer->Put(out.data(), out.size()) && r.error.empty()) {
                // Only the first failure is worded. The loop goes on after it, still emptying the
                // consumers and the inbox until the recording is stopped.
                r.error = "writing " + r.name + " failed; check the free space";
            }
        };
        // One pass over every consumer and the feed's inbox; whether any gave records.
        auto pass = [&] {
            bool any = false;
            // Each consumer gives at most PullMost records in a pass, so one busy unit cannot keep
            // the others waiting. A failed pull counts as nothing to take.
            for (NuvariConsumer *c : r.consumers) {
                uint32_t n = 0;
                if (Nuvari_Consumer_Pull(c, in.data(), PullMost, &n, 0) != Ok || n == 0) {
                    continue;
                }
                any = true;
                take(in.data(), n);
            }
            // Must be emptied before the swap, because the feed goes on filling whatever vector
            // the inbox gets. With last pass's records still in it, they would be written twice.
            fed.clear();
            {
                std::lock_guard<std::mutex> g(r.inboxLock);
                // A swap keeps the lock for a moment only, whatever the batch's size, so the feed
                // is not held up by filtering or writing.
                fed.swap(r.inbox);
            }
            if (!fed.empty()) {
                any = true;
                take(fed.data(), fed.size());
            }
            return any;
        };
        while (!r.stop.load()) {
            if (!pass()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Takes what was still waiting when stop was set. It repeats because a pass is limited:
        // 10000 records left in one consumer need three passes that give records and a fourth that
        // finds none.
        while (pass()) {
        }
        for (NuvariConsumer *c : r.consumers) {
            uint64_t dropped = 0;
            // A consumer's own drops are added once, here, from its total. That is why take counts
            // Dropped records only for published units; doing both would count them twice.
            Nuvari_Consumer_Totals_Get(c, nullptr, &dropped);
            r.dropped += dropped;
        }
        {
            std::lock_guard<std::mutex> g(state); // shown, as the counts above
            std::lock_guard<std::mutex> ig(r.inboxLock);
            r.dropped += r.inboxDropped;
        }
        int64_t mono = 0, utc = 0;
        Nuvari_Acquire_Clock_Get(&mono, &utc);
        r.meta.dropped = r.dropped;
        r.meta.ended = true;
        r.meta.endedUtcNs = utc;
        // From the same monotonic clock as beganMonoNs, so a change of the system's time does not
        // alter the length. A start at 5000000000 and an end at 65000000000 give 60 s.
        r.meta.seconds = static_cast<double>(mono - r.meta.beganMonoNs) / 1e9;
        r.meta.reason = "stopped from the page";
        if (!r.writer->End(r.meta) && r.error.empty()) {
            r.error = "writing " + r.name + " failed; check the free space";
        }
        // The writer is let go on this thread, so after the join Record_Stop can measure the file
        // with nobody writing to it.
        r.writer.reset();
    }
};

Live::Live(const LiveSettings &settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = settings;
    // Set before anything else looks at units. With serve --from this host's units are not scanned
    // here, and starting or stopping a channel is refused.
    impl_->remote = !settings.from.empty();
    impl_->tick = impl_->remote ? 0 : impl_->tick; // each publisher's own, as its unit says
    if (!impl_->remote) {
        Units_Scan();
    }
}

// Recordings stop first, while the acquisitions they consume are still open, then the units, then
// the viewers. state is taken only after the joins, since the threads need it to finish. Dropped
// viewers are woken so that whoever waits on one can leave.
Live::~Live() {
    std::lock_guard<std::mutex> c(impl_->command);
    for (const std::unique_ptr<RecordingLive> &r : impl_->recordings) {
        if (r->thread.joinable()) {
            r->stop = true;
            r->thread.join();
        }
    }
    for (int id = 0; id < UnitCount; ++id) {
        if (impl_->units[id].acq) {
            impl_->Unit_Release(id);
        }
    }
    std::lock_guard<std::mutex> g(impl_->state);
    for (const std::shared_ptr<Viewer> &v : impl_->viewers) {
        std::lock_guard<std::mutex> vg(v->lock);
        v->dropped = true;
        v->wake.notify_all();
    }
}

// The full state is queued and the viewer added under one hold of state, so no event can come
// before that state or be lost between the two. Returns null when viewersMost viewers are there
// already.
std::shared_ptr<Viewer> Live::Viewer_Add() {
    std::lock_guard<std::mutex> g(impl_->state);
    if (impl_->viewers.size() >= impl_->settings.viewersMost) {
        return nullptr;
    }
    auto v = std::make_shared<Viewer>();
    auto first = Impl::Event_Make("state", impl_->State_Json());
    v->queue.push_back(first);
    v->queued = first->size();
    impl_->viewers.push_back(v);
    return v;
}

// A viewer that is not in the list is passed over. The object itself lives on as long as its other
// owners hold it.
void Live::Viewer_Remove(const std::shared_ptr<Viewer> &viewer) {
    std::lock_guard<std::mutex> g(impl_->state);
    auto &all = impl_->viewers;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == viewer) {
            all.erase(all.begin() + static_cast<long>(i));
            break;
        }
    }
}

Answer Live::Channel_Start(int unit, int channel, int mode, long cycle) {
    if (impl_->remote) {
        return Refused(409, RemoteRefusal);
    }
    // With mode 0 the cycle does not matter and is not checked; any other mode needs it between
    // CycleLeast and CycleMost. This runs before any lock and before unit is used as an index.
    if (unit < UnitIdLeast || unit > UnitIdMost || channel < 0 || channel >= ChannelCount ||
        mode < 0 || mode > ModeMost || (mode != 0 && (cycle < CycleLeast || cycle > CycleMost))) {
        return Refused(400, ParamOutOfRange,
                       "unit 0 to " + std::to_string(UnitIdMost) + ", channel 0 to " +
                           std::to_string(ChannelCount - 1) + ", mode 0 to " +
                           std::to_string(ModeMost) + " and cycle " + std::to_string(CycleLeast) +
                           " to " + std::to_string(CycleMost) + " are wanted");
    }
    Impl &m = *impl_;
    std::lock_guard<std::mutex> c(m.command);
    UnitLive &u = m.units[unit];
    // An acquisition that ended by itself takes no more channels, so it is closed and a new one
    // opened. While a recording pins it that cannot be done, because its consumers belong to the
    // old one.
    if (u.acq && u.ended) {
        if (u.pins > 0) {
            return Refused(409, AcquireEnded, Status_Words(AcquireEnded, unit, channel) +
                                                  ": stop its recording first");
        }
        m.Unit_Release(unit);
    }
    // Whether this call opened the acquisition. If so, it is this call that undoes it on failure
    // and fills in the unit's details on success.
    const bool taken = !u.acq;
    if (taken) {
        const ResultCode r = m.Unit_Take(unit);
        if (r != Ok) {
            std::lock_guard<std::mutex> g(m.state);
            u.error = Status_Words(r, unit, channel);
            m.State_Broadcast();
            return Refused(409, r, u.error);
        }
    }
    // Which USB device the unit is, among others the page may hold: the one the open adds.
    const std::vector<UnitMeta> heldBefore = taken ? Units_Held_Here_Get() : std::vector<UnitMeta>{};
    ResultCode r = Ok;
    try {
        // Called without state held, so the hubs and viewers go on while the channel starts. Mode
        // 0 has no cycle of its own, so the least allowed one is passed and 0 is stored below for
        // display.
        u.acq->add(unit, channel, mode, static_cast<int>(mode == 0 ? CycleLeast : cycle));
    } catch (const nuvari::Error &e) {
        r = e.code();
    }
    if (r != Ok) {
        const std::string words = Status_Words(r, unit, channel);
        if (taken) {
            // Must come before state is locked, because Unit_Release takes state itself and joins
            // the hub. An acquisition that was open before this call is left alone, as other
            // channels may use it.
            m.Unit_Release_Idle(unit);
        }
        std::lock_guard<std::mutex> g(m.state);
        u.channels[channel].error = words;
        m.State_Broadcast();
        return Refused(409, r, words);
    }
    std::lock_guard<std::mutex> g(m.state);
    if (taken) {
        u.meta = Unit_Meta_Opened(static_cast<int16_t>(unit), heldBefore);
        u.present = true;
        u.heldBy.clear();
    }
    ChannelLive &ch = u.channels[channel];
    // Set here as well as by the hub's ChannelStarted record, so the state sent now and the next
    // command's idle check need not wait for the hub to get there.
    ch.running = true;
    ch.mode = mode;
    ch.cycle = mode == 0 ? 0 : cycle;
    ch.entries = 0;
    ch.error.clear();
    m.State_Broadcast();
    return {200, "{\"ok\":true}"};
}

Answer Live::Channel_Stop(int unit, int channel) {
    if (impl_->remote) {
        return Refused(409, RemoteRefusal);
    }
    if (unit < UnitIdLeast || unit > UnitIdMost || channel < 0 || channel >= ChannelCount) {
        return Refused(400, ParamOutOfRange, "unit 0 to " + std::to_string(UnitIdMost) +
                                                 " and channel 0 to " +
                                                 std::to_string(ChannelCount - 1) + " are wanted");
    }
    Impl &m = *impl_;
    std::lock_guard<std::mutex> c(m.command);
    UnitLive &u = m.units[unit];
    if (!u.acq) {
        return Refused(409, AcquireChannelUnknown, Status_Words(AcquireChannelUnknown, unit, channel));
    }
    ResultCode r = Ok;
    try {
        u.acq->remove(unit, channel);
    } catch (const nuvari::Error &e) {
        r = e.code();
    }
    {
        std::lock_guard<std::mutex> g(m.state);
        // Cleared whatever remove answered: a channel that is unknown or whose acquisition has
        // ended does not run either. Those two outcomes are not stored as errors of the channel.
        u.channels[channel].running = false;
        if (r != Ok && r != AcquireChannelUnknown && r != AcquireEnded) {
            u.channels[channel].error = Status_Words(r, unit, channel);
        }
    }
    // The lock above was given up for this call, as releasing the unit takes state and joins the
    // hub. The broadcast comes after it, so viewers see at once whether the unit is still held.
    m.Unit_Release_Idle(unit);
    std::lock_guard<std::mutex> g(m.state);
    m.State_Broadcast();
    if (r == AcquireChannelUnknown) {
        return Refused(409, r, Status_Words(r, unit, channel));
    }
    // AcquireEnded counts as success, as the channel the user wanted stopped is not running.
    if (r != Ok && r != AcquireEnded) {
        return Refused(409, r, u.channels[channel].error);
    }
    return {200, "{\"ok\":true}"};
}

// Checks the request, opens the file, makes the consumers, writes the beginning and only then
// starts the thread. Refusals up to there leave no thread and no pin behind. command is held
// throughout, so no other command can release a unit in between.
Answer Live::Record_Start(const std::vector<std::pair<int, int>> &channels,
                          const std::string &formatName) {
    const RecordFormat *format = Record_Format_Named(formatName);
    if (format == nullptr) {
        return Refused(400, "no format " + formatName + ": " + Record_Format_Names());
    }
    if (channels.empty()) {
        return Refused(400, "no channel to record");
    }
    Impl &m = *impl_;
    std::lock_guard<std::mutex> c(m.command);
    auto r = std::make_unique<RecordingLive>();
    RecordingMeta &meta = r->meta;
    std::unique_lock<std::mutex> look(m.state); // a publisher's units come and change meanwhile
    for (const auto &uc : channels) {
        const int unit = uc.first, channel = uc.second;
        if (!m.Channel_Running(unit, channel)) {
            return Refused(409, "unit " + std::to_string(unit) + " channel " +
                                    std::to_string(channel) + " is not running: start it first");
        }
        // meta is being built up in this loop, so finding the pair in it means that the request
        // named it before.
        if (Channel_Find(meta, unit, channel) != nullptr) {
            return Refused(400, "unit " + std::to_string(unit) + " channel " +
                                    std::to_string(channel) + " is given twice");
        }
        ChannelMeta cm;
        cm.unit = static_cast<int16_t>(unit);
        cm.channel = static_cast<uint8_t>(channel);
        const UnitLive &u = m.Unit_At(static_cast<size_t>(unit));
        cm.mode = static_cast<uint8_t>(u.channels[channel].mode);
        cm.cycle = static_cast<int32_t>(u.channels[channel].cycle);
        cm.started = 0;
        meta.channels.push_back(cm);
        bool have = false;
        // Collects each unit once: channels (0,0), (0,2) and (1,0) give units 0 and 1, thus two
        // consumers and two pins, not three.
        for (int u : r->units) {
            have = have || u == unit;
        }
        if (!have) {
            r->units.push_back(unit);
            meta.units.push_back(u.meta);
        }
    }
    if (m.remote) {
        meta.gathered = true;
        meta.sources = m.sources; // the writer's publisher column, by key
        meta.timeBase = m.Unit_At(static_cast<size_t>(r->units.front())).tick;
        // One time base can stand for the recording only if all its units agree. Ticks of 0.001,
        // 0.001 and 0.002 give 0, and so does one unit whose tick is not known yet.
        for (int unit : r->units) {
            meta.timeBase = m.Unit_At(static_cast<size_t>(unit)).tick == meta.timeBase ? meta.timeBase : 0;
        }
    }
    // Given up before the file is opened, so a slow disk does not hold up the hubs, the feed or
    // the viewers.
    look.unlock();
    // The name: when it began, and a number so that two in one second differ.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
    r->name = "rec-" + std::string(stamp) + "-" + std::to_string(++m.recordingSeq) + format->extension;
    r->format = format->name;
    r->channels = channels;
    r->path = (std::filesystem::path(m.settings.recordsDir) / r->name).string();
    std::string wrong;
    r->writer = format->writerOpen(r->path, &wrong);
    if (r->writer == nullptr) {
        return Refused(500, wrong);
    }
    if (m.remote) {
        // meta lives inside the RecordingLive on the heap, so this pointer stays good when r is
        // moved into the list below.
        r->writer->live = &meta; // the publisher column, as record --from writes it
    }
    meta.toolVersion = NUVARI_TOOL_VERSION;
    meta.libraryVersion = NUVARI_TOOL_VERSION;
    meta.host = Host_Name_Get();
    meta.command = "nuvari serve: recorded from the page";
    if (!m.remote) {
        meta.timeBase = m.tick;
        meta.timeBaseFrom = m.tick > 0 ? "the simulated units' 1 ms" : "";
    } else {
        meta.command = "nuvari serve --from " + m.settings.from + ": recorded from the page";
        meta.timeBaseFrom = meta.timeBase > 0 ? "the publishers' sample times" : "";
    }
    for (int unit : m.remote ? std::vector<int>() : r->units) {
        try {
            r->consumers.push_back(m.units[unit].acq->consumer(RecordBuffer).handle());
        } catch (const nuvari::Error &e) {
            // Undoes what was made so far: the consumers of the earlier units, then the writer,
            // then the file it had opened.
            for (NuvariConsumer *made : r->consumers) {
                Nuvari_Consumer_Destroy(made);
            }
            r->writer.reset();
            std::error_code ignored;
            std::filesystem::remove(r->path, ignored);
            return Refused(500, e.code(), Status_Words(e.code(), unit, -1));
        }
    }
    Nuvari_Acquire_Clock_Get(&meta.beganMonoNs, &meta.beganUtcNs);
    if (!r->writer->Begin(meta)) {
        for (NuvariConsumer *made : r->consumers) {
            Nuvari_Consumer_Destroy(made);
        }
        return Refused(500, "writing " + r->name + " failed; check the free space");
    }
    // Pinned only once nothing can refuse any more, so no earlier return has a pin to take back.
    // Record_Stop takes off exactly one for each unit.
    for (int unit : m.remote ? std::vector<int>() : r->units) {
        ++m.units[unit].pins;
    }
    // A plain pointer for the thread, as r itself is moved away below. The move hands over
    // ownership without moving the object. For a published unit the feed finds the recording only
    // once it is in the list, so its records begin there.
    RecordingLive *live = r.get();
    r->thread = std::thread([&m, live] { m.Recording_Run(*live); });
    const std::string name = r->name;
    std::lock_guard<std::mutex> g(m.state);
    m.recordings.push_back(std::move(r));
    m.State_Broadcast();
    return {200, "{\"ok\":true,\"name\":" + Json_Quote(name) + "}"};
}

Answer Live::Record_Stop(const std::string &name) {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> c(m.command);
    RecordingLive *r = nullptr;
    // Finished recordings stay in the list and are skipped here, so stopping the same one twice
    // gives 404 the second time.
    for (const std::unique_ptr<RecordingLive> &each : m.recordings) {
        if (each->name == name && !each->finished) {
            r = each.get();
        }
    }
    if (r == nullptr) {
        return Refused(404, "no recording " + name + " is running");
    }
    // command is held through the join but state is not, because the thread still needs state for
    // its last tallies.
    r->stop = true;
    r->thread.join();
    for (NuvariConsumer *each : r->consumers) {
        // Only after the join, since the thread pulls from these until its end and then reads
        // their totals.
        Nuvari_Consumer_Destroy(each);
    }
    r->consumers.clear();
    std::error_code error;
    const uintmax_t bytes = std::filesystem::file_size(r->path, error);
    for (int unit : m.remote ? std::vector<int>() : r->units) {
        // The unit may have lost its last running channel while the recording held it. With the
        // pin gone, the idle check closes it now.
        --m.units[unit].pins;
        m.Unit_Release_Idle(unit);
    }
    std::lock_guard<std::mutex> g(m.state);
    // A size that cannot be read is shown as 0 rather than refusing the stop, for the recording
    // has ended either way.
    r->bytes = error ? 0 : bytes;
    r->finished = true;
    m.State_Broadcast();
    uint64_t entries = 0, missing = 0;
    for (const ChannelMeta &cm : r->meta.channels) {
        entries += cm.tally.entries;
        missing += cm.tally.missing;
    }
    return {200, "{\"ok\":true,\"name\":" + Json_Quote(name) + ",\"entries\":" +
                     std::to_string(entries) + ",\"missing\":" + std::to_string(missing) +
                     ",\"dropped\":" + std::to_string(r->dropped) + ",\"error\":" +
                     Json_Quote(r->error) + "}"};
}

Answer Live::State_Get() {
    std::lock_guard<std::mutex> g(impl_->state);
    return {200, impl_->State_Json()};
}

// Compares against the names in the list instead of building a path from the request. A recording
// that still runs, or a name not known, gives "".
std::string Live::Recording_Path_Find(const std::string &name) {
    std::lock_guard<std::mutex> g(impl_->state);
    for (const std::unique_ptr<RecordingLive> &r : impl_->recordings) {
        if (r->finished && r->name == name) {
            return r->path;
        }
    }
    return "";
}

bool Live::Viewed() {
    std::lock_guard<std::mutex> g(impl_->state);
    return !impl_->viewers.empty();
}

// Finds out which of this host's units are there and who holds them. The devices are asked under
// command alone, so hubs and viewers go on meanwhile; state is taken only to store the answers.
void Live::Units_Scan() {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> c(m.command);
    std::vector<int> heldHere;
    for (int id = 0; id < UnitCount; ++id) {
        // Units this page holds are named to the search and skipped when storing, as their details
        // come from the open acquisition.
        if (m.units[id].acq) {
            heldHere.push_back(id);
        }
    }
    // Told without opening a unit: a page left open must not refuse another
    // program's open of a unit it does not use.
    bool present[UnitCount] = {};
    std::string where[UnitCount], heldBy[UnitCount];
    for (const UnitSeen &s : Units_Seen_Get(m.seen, heldHere)) {
        // Several devices may answer with the same ID. A free one wins over a held one in either
        // order: held then free is replaced, free then held is skipped here.
        if (s.id < 0 || s.id >= UnitCount || (present[s.id] && heldBy[s.id].empty())) {
            continue; // the library opens the first free unit that answers with an ID
        }
        present[s.id] = true;
        where[s.id] = s.where;
        heldBy[s.id].clear();
        // 0 means free, a positive number is the process that holds the unit, and a negative one
        // means held by a program that cannot be named.
        if (s.holder != 0) {
            heldBy[s.id] = (s.holder > 0 ? "process " + std::to_string(s.holder) : "another program") +
                           (s.where.empty() ? "" : " (" + s.where + ")");
        }
    }
    std::lock_guard<std::mutex> g(m.state);
    bool changed = false;
    for (int id = 0; id < UnitCount; ++id) {
        UnitLive &u = m.units[id];
        if (u.acq) {
            continue;
        }
        // An old error counts as a change because the scan clears it below, and viewers must see
        // it go. If nothing changed, no event is sent, so repeated scans stay quiet.
        if (u.present != present[id] || u.heldBy != heldBy[id] || !u.error.empty() ||
            u.meta.path != where[id]) {
            changed = true;
        }
        u.present = present[id];
        u.heldBy = heldBy[id];
        u.error.clear();
        u.meta = UnitMeta{};
        u.meta.id = static_cast<int16_t>(id);
        u.meta.simulated = Units_Simulated();
        u.meta.path = where[id];
    }
    if (changed) {
        m.State_Broadcast();
    }
}

// ---- serve --from: a publisher's units ----------------------------------------

void Live::Remote_Unit_Add(int id, const std::string &publisher, int unit) {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.state);
    // A new key must equal the number of units so far, which keeps the index and the key the same.
    // Any other id is ignored.
    if (static_cast<size_t>(id) != m.remoteUnits.size()) {
        return; // known already: keys are given in order
    }
    m.remoteUnits.emplace_back();
    UnitLive &u = m.remoteUnits.back();
    u.present = true;
    u.publisher = publisher;
    u.publisherUnit = unit;
    u.meta.id = static_cast<int16_t>(id);
    u.status = "not heard from";
    // The publisher's status may have come before this unit was heard of. If so it replaces "not
    // heard from" at once.
    for (const PublisherLive &p : m.publishers) {
        if (p.name == publisher) {
            u.online = p.online;
            u.status = p.status;
        }
    }
    UnitSource source;
    source.publisher = publisher;
    source.unit = static_cast<int16_t>(unit);
    m.sources.push_back(source);
    m.State_Broadcast();
}

// Stores the status under the publisher's name, adding the name when it is new, and copies it to
// each of its units. The copy lets Remote_Json describe a unit without looking up its publisher.
void Live::Remote_Status_Set(const std::string &publisher, bool online, const std::string &words) {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.state);
    PublisherLive *p = nullptr;
    for (PublisherLive &each : m.publishers) {
        p = each.name == publisher ? &each : p;
    }
    if (p == nullptr) {
        m.publishers.emplace_back();
        p = &m.publishers.back();
        p->name = publisher;
    }
    p->online = online;
    p->status = words;
    for (UnitLive &u : m.remoteUnits) {
        if (u.publisher == publisher) {
            u.online = online;
            u.status = words;
        }
    }
    m.State_Broadcast();
}

void Live::Remote_Link_Set(bool connected) {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.state);
    m.linked = connected;
    m.State_Broadcast();
}

void Live::Remote_Channel_Set(int id, int channel, bool running, int mode, long cycle) {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.state);
    // A negative id becomes a huge number in the cast, so this one comparison turns it away too.
    if (static_cast<size_t>(id) >= m.remoteUnits.size() || channel < 0 || channel >= ChannelCount) {
        return;
    }
    ChannelLive &ch = m.remoteUnits[static_cast<size_t>(id)].channels[channel];
    if (ch.running != running || ch.mode != mode || ch.cycle != cycle) {
        ch.running = running;
        ch.mode = mode;
        ch.cycle = mode == 0 ? 0 : cycle;
        m.State_Broadcast();
    }
}

// Takes one batch of a publisher's unit, already put in order: first to the recordings that want
// it, then to the viewers. Everything happens under state, and the records are copied where they
// are kept, so the caller may reuse its buffer afterwards.
void Live::Remote_Records_Take(int id, int channel, const NuvariRecord *records, size_t count,
                               uint64_t missing, double tickS) {
    Impl &m = *impl_;
    std::lock_guard<std::mutex> g(m.state);
    if (static_cast<size_t>(id) >= m.remoteUnits.size()) {
        return;
    }
    UnitLive &u = m.remoteUnits[static_cast<size_t>(id)];
    bool changed = false;
    // The first tick that a batch can tell is kept for the unit; later ones, which may differ
    // slightly, do not replace it.
    if (tickS > 0 && u.tick == 0) {
        u.tick = tickS;
        changed = true;
    }
    // missing is the channel's total so far and replaces the old value: 3 and then 5 shows 5, not
    // 8.
    if (channel >= 0 && channel < ChannelCount && u.channels[channel].missing != missing) {
        u.channels[channel].missing = missing;
        changed = true;
    }
    // Recordings that hold this channel (or, for the unit's own events, any of its channels).
    for (const std::unique_ptr<RecordingLive> &r : m.recordings) {
        bool wanted = false;
        for (const auto &uc : r->channels) {
            // A channel number of ChannelCount or above means an event of the unit itself, which
            // goes to every recording that holds any of its channels.
            wanted = wanted || (uc.first == id && (channel >= ChannelCount || uc.second == channel));
        }
        if (!wanted || r->stop.load() || r->finished) {
            continue;
        }
        std::lock_guard<std::mutex> ig(r->inboxLock);
        // A batch goes in whole or not at all. With 1048000 records waiting and a bound of
        // 1048576, a batch of 600 is left out, and its entries are added to inboxDropped, which
        // Recording_Run adds to the recording's dropped at the end.
        if (r->inbox.size() + count > RecordBuffer) {
            for (size_t i = 0; i < count; ++i) {
                r->inboxDropped += records[i].kind == NuvariRecord_Entry ? 1 : 0;
            }
            continue;
        }
        r->inbox.insert(r->inbox.end(), records, records + count);
    }
    // Shown as a unit of this host's: what never arrived is the channel's count, not an event.
    std::vector<NuvariRecord> shown;
    shown.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (records[i].kind != NuvariRecord_Dropped && records[i].kind != NuvariRecord_End) {
            shown.push_back(records[i]);
        }
    }
    // A batch may hold nothing to show, for instance just a Dropped record. Its new missing count
    // still reaches the viewers through the broadcast below.
    if (!shown.empty()) {
        m.Records_Show(id, shown.data(), static_cast<uint32_t>(shown.size()), m.remotePoints,
                       m.remoteCounts);
    }
    if (changed) {
        m.State_Broadcast();
    }
}
