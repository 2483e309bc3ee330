// What publishers send, into the page: each message read as record --from
// reads it, put in order by the same StreamOrder (duplicates dropped, what
// never arrived counted), its (publisher, unit) keyed to a unit of the
// page, and handed to Live on libmosquitto's thread (Live never waits).
#include "serve_from.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "commands.h"
#include "mqtt_link.h"
#include "mqtt_payload.h"
#include "serve_live.h"
#include "status_messages.h"
#include "stream_order.h"
#include "terminal.h"

namespace {

constexpr uint32_t ConnectWaitMs = 10000;
// Publishers and their units the page lists at most: anyone who may publish
// to the broker could otherwise grow the page (and this server) without bound.
constexpr size_t PublishersMost = 256;
constexpr size_t PageUnitsMost = 256;

bool Topic_Ends(const std::string &topic, const char *tail) {
    const std::string t = std::string("/") + tail;
    return topic.size() >= t.size() && topic.compare(topic.size() - t.size(), t.size(), t) == 0;
}

// The publisher's seconds a cycle step, from a batch's sample times and
// indexes; 0 when the batch does not tell (mode 0, one entry, no times).
double Tick_Of(const Received &m) {
    if (m.events || m.head.mode == 0 || m.head.cycle <= 0 || m.records.size() < 2) {
        return 0;
    }
    const NuvariRecord &a = m.records.front(), &b = m.records.back();
    if (a.sampleNs == NUVARI_TIME_UNKNOWN || b.sampleNs == NUVARI_TIME_UNKNOWN ||
        a.index < 0 || b.index <= a.index) {
        return 0;
    }
    const double steps = static_cast<double>(b.index - a.index) * m.head.cycle;
    return static_cast<double>(b.sampleNs - a.sampleNs) / 1e9 / steps;
}

} // namespace

struct ServeFeed {
    explicit ServeFeed(Live &l) : live(l) {}

    Live &live;
    MqttLink link;
    StreamOrder order;
    RecordingMeta keys; // the page's units: (publisher, unit) pairs as a gathered recording keys them
    int64_t shift = 0;  // UTC minus this host's monotonic clock
    uint64_t malformed = 0;
    std::set<std::string> publishers;
    bool full = false; // said once that the bounds were reached
    std::vector<NuvariRecord> out;

    // Whether the publisher is one the page shows: the first PublishersMost heard.
    bool Publisher_Kept(const std::string &name) {
        if (publishers.count(name) == 0 && publishers.size() >= PublishersMost) {
            Full_Say();
            return false;
        }
        publishers.insert(name);
        return true;
    }

    // The page's key of the message's unit; -1 past the bound.
    int Key(const Received &m) {
        const size_t known = keys.sources.size();
        if (known >= PageUnitsMost) {
            for (size_t i = 0; i < known; ++i) {
                if (keys.sources[i].publisher == m.head.publisher && keys.sources[i].unit == m.head.unit) {
                    return static_cast<int>(i);
                }
            }
            Full_Say();
            return -1;
        }
        const int id = Unit_Key(keys, m.head.publisher, m.head.unit);
        if (keys.sources.size() != known) {
            live.Remote_Unit_Add(id, m.head.publisher, m.head.unit);
        }
        return id;
    }

    void Full_Say() {
        if (!full) {
            std::fprintf(stderr, "nuvari serve: warning: the page shows at most %zu publishers and "
                                 "%zu units; what others send is left out\n",
                         PublishersMost, PageUnitsMost);
            full = true;
        }
    }

    void Take(const std::string &topic, const std::string &payload) {
        Received m;
        const std::string wrong = Payload_Read(topic, payload, &m);
        if (!wrong.empty()) {
            if (++malformed <= 5) {
                std::fprintf(stderr, "nuvari serve: %s: %s; ignored\n", topic.c_str(), wrong.c_str());
            }
            return;
        }
        if (!Publisher_Kept(m.head.publisher)) {
            return;
        }
        if (Topic_Ends(topic, "status")) {
            live.Remote_Status_Set(m.head.publisher, m.status == "online",
                                   m.status == "online" ? "online"
                                   : m.ended            ? "offline: it finished"
                                                        : "offline: the broker lost it");
            return;
        }
        if (m.head.unit < 0) {
            return; // the publisher's own events: its units say what they mean for them
        }
        const int id = Key(m);
        if (id < 0) {
            return;
        }
        if (Topic_Ends(topic, "state")) {
            live.Remote_Channel_Set(id, m.head.channel, m.status == "running", m.head.mode,
                                    m.head.cycle);
            return;
        }
        if (m.records.empty()) {
            return;
        }
        order.Take(m, id, shift, &out);
        if (out.empty()) {
            return; // seen before
        }
        const auto counted = order.counts.find({m.head.publisher, m.head.unit, m.head.channel});
        live.Remote_Records_Take(id, m.head.channel, out.data(), out.size(),
                                 counted != order.counts.end() ? counted->second.missing : 0,
                                 Tick_Of(m));
    }
};

void ServeFeedEnd::operator()(ServeFeed *feed) const {
    feed->link.Close(0);
    delete feed;
}

ServeFeedHandle Serve_Feed_Start(Live &live, const GatherArgs &a, int *exitCode, std::string *why) {
    BrokerOptions o;
    *why = Broker_Options_Make(a.from, a.caFile, a.credentialsFile, &o);
    if (!why->empty()) {
        *exitCode = ExitUsage;
        return nullptr;
    }
    o.cleanSession = a.session.empty();
    o.clientId = a.session.empty() ? "nuvari-serve-" + Host_Name_Get() + "-" +
                                         std::to_string(static_cast<long long>(
                                             Clock_Unix_Now() * 1e6))
                                   : a.session;
    ServeFeedHandle feed(new ServeFeed(live));
    int64_t mono = 0, utc = 0;
    Nuvari_Acquire_Clock_Get(&mono, &utc);
    feed->shift = utc - mono;
    ServeFeed *f = feed.get();
    feed->link.onMessage = [f](const std::string &topic, const std::string &payload) {
        f->Take(topic, payload);
    };
    feed->link.onConnection = [f](bool connected) { f->live.Remote_Link_Set(connected); };
    *exitCode = feed->link.Connect(o, ConnectWaitMs, why);
    if (*exitCode != 0) {
        return nullptr;
    }
    live.Remote_Link_Set(true);
    if (!feed->link.Subscribe(a.topic)) {
        *exitCode = ExitUsage;
        *why = "the topic filter " + a.topic + " cannot be subscribed to";
        return nullptr;
    }
    return feed;
}
