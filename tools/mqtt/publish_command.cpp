// publish: an acquisition of this host's units, its entries in batches and
// its events sent to an MQTT broker (QoS 1) under the topics of
// mqtt_payload.h, through a bounded queue that survives the broker going
// away.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "mqtt_link.h"
#include "mqtt_payload.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_limits.h"
#include "tool_units.h"

namespace {

const char *const Name = "nuvari publish";
// Room for 262144 records in the consumer; one pull takes at most PullRecords of them.
constexpr uint32_t ConsumerRecords = 1u << 18;
constexpr uint32_t PullRecords = 4096;
constexpr uint32_t PullWaitMs = 20;
constexpr uint32_t ConnectWaitMs = 10000;
constexpr uint32_t CloseWaitMs = 10000;
constexpr double SimulatedTick = 0.001;

// Filled in by the command-line options and read by Publish_Run. A default is what holds when its
// option is not given: seconds of 0 sets no duration, and an empty name means the host's name.
struct PublishArgs {
    std::vector<std::string> channels;
    int mode = -1;
    long cycle = 0;
    double seconds = 0;
    std::string broker;
    std::string name;
    std::string caFile;
    std::string credentialsFile;
    uint64_t queue = 100000; // entries held while the broker is away
    int intervalMs = NUVARI_ACQUIRE_POLL_MS_DEFAULT;
};

// The running state of one unit and channel. head.seq is the number of the first entry in the next
// batch, while events are numbered apart by eventSeq, so a receiver can find a jump in either
// without the other.
struct Stream {
    StreamHead head;
    std::vector<NuvariRecord> batch;
    uint64_t eventSeq = 0;
    uint64_t published = 0;
};

class Publisher {
public:
    // The shift from monotonic time to UTC is fixed here for the whole run and goes into every
    // batch's payload.
    Publisher(MqttLink &link, std::string name, int64_t run, int64_t utcMinusMono)
        : link_(link), name_(std::move(name)), run_(run), shift_(utcMinusMono) {}

    // Finds or makes the stream of a unit and channel. A channel is below 256, so no two pairs
    // share a key: unit 2, channel 3 gives 515. Adding to a std::map moves none of its elements,
    // so the reference stays good while other streams are added.
    Stream &Of(int unit, uint8_t channel) {
        const int key = unit * 256 + channel;
        auto it = streams_.find(key);
        if (it == streams_.end()) {
            Stream s;
            s.head.publisher = name_;
            s.head.run = run_;
            s.head.unit = unit;
            s.head.channel = channel;
            it = streams_.emplace(key, std::move(s)).first;
        }
        return it->second;
    }

    // Collects entries until the batch reaches BatchEntriesMost. Smaller batches wait for the
    // Flush_All after each pull, or for an event of the same channel.
    void Entry(const NuvariRecord &r) {
        Stream &s = Of(r.unit, r.channel);
        s.head.mode = r.mode;
        s.batch.push_back(r);
        if (s.batch.size() >= BatchEntriesMost) {
            Flush(s);
        }
    }

    void Flush(Stream &s) {
        if (s.batch.empty()) {
            return;
        }
        OutMessage m;
        m.topic = Topic_Make(name_, s.head.unit, s.head.channel, "entries");
        m.payload = Entries_Payload(s.head, s.batch.data(), s.batch.size(), shift_);
        m.entries = static_cast<uint32_t>(s.batch.size());
        // The key that Of uses, as text. Drops_Report turns it back into unit and channel, so the
        // two must keep the same formula.
        m.channelKey = std::to_string(s.head.unit * 256 + s.head.channel);
        // Moved on only after the payload is made, which must carry the number of its first entry:
        // 200 entries sent at 1000 leave the next batch to start at 1200.
        s.head.seq += s.batch.size();
        s.published += s.batch.size();
        entries_ += s.batch.size();
        s.batch.clear();
        link_.Publish(std::move(m));
    }

    void Flush_All() {
        for (auto &s : streams_) {
            Flush(s.second);
        }
    }

    // Sends one record as an event message and, when it starts or stops a channel, a state message
    // after it.
    void Event(const NuvariRecord &r) {
        // A record without a unit goes to the NoChannel stream, whatever its channel field holds.
        Stream &s = Of(r.unit, r.unit < 0 ? NoChannel : r.channel);
        Flush(s); // an event after the entries before it, in the files as here
        // A copy, so that the event's number does not overwrite the number of the next entry.
        StreamHead h = s.head;
        h.seq = s.eventSeq++;
        OutMessage m;
        m.topic = Topic_Make(name_, r.unit, r.unit < 0 ? NoChannel : r.channel, "events");
        m.payload = Event_Payload(h, r);
        link_.Publish(std::move(m));
        const char *state = r.kind == NuvariRecord_ChannelStarted ? "running"
                            : r.kind == NuvariRecord_ChannelStopped ||
                                    r.kind == NuvariRecord_ChannelEnded ||
                                    r.kind == NuvariRecord_ChannelLeftRunning
                                ? "stopped"
                                : nullptr;
        // Records without a channel change no channel's state, so they end with the event message.
        if (state != nullptr && r.channel != NoChannel) {
            if (r.kind == NuvariRecord_ChannelStarted) {
                // A start record carries the channel's cycle in count. The head must have it
                // before State_Payload reads it below.
                s.head.cycle = static_cast<int32_t>(r.count);
                s.head.mode = r.mode; // its entries say it too, but only once they come
            }
            OutMessage st;
            st.topic = Topic_Make(name_, r.unit, r.channel, "state");
            st.payload = State_Payload(s.head, state, r.utcNs);
            // The broker keeps a retained message and hands it to later subscribers, so they learn
            // the state without waiting for the next change.
            st.retain = true;
            link_.Publish(std::move(st));
        }
    }

    // The queue's drops since the last call, each an event of its channel.
    void Drops_Report(int64_t utcNs) {
        for (const auto &d : link_.Drops_Take()) {
            const int key = std::stoi(d.first);
            NuvariRecord r{};
            r.kind = NuvariRecord_Dropped;
            // Undoes the key made in Flush: 515 is unit 2 (515 / 256) and channel 3 (515 % 256).
            r.unit = static_cast<int16_t>(key / 256);
            r.channel = static_cast<uint8_t>(key % 256);
            r.count = static_cast<int64_t>(d.second);
            r.index = -1;
            r.utcNs = utcNs;
            r.sampleNs = NUVARI_TIME_UNKNOWN;
            // Said once in a run; later drops still go out as events and into the summary's count.
            if (!dropSaid_) {
                std::fprintf(stderr, "%s: the broker is away and the queue is full: dropping "
                                     "the oldest entries (the summary says how many)\n",
                             Name);
                dropSaid_ = true;
            }
            Event(r);
        }
    }

    uint64_t entries_ = 0;

private:
    bool dropSaid_ = false;
    MqttLink &link_;
    std::string name_;
    int64_t run_;
    int64_t shift_;
    std::map<int, Stream> streams_;
};

// Checks the arguments, connects to the broker, sets up and starts the acquisition, then pulls
// records into the Publisher until the end record. The arguments are checked before the broker or
// a unit is touched.
int Publish_Run(const PublishArgs &a) {
    std::vector<ChannelMeta> channels;
    const std::string wrong = Channels_Plan(a.channels, a.mode, a.cycle, &channels);
    if (!wrong.empty()) {
        return Usage_Error(Name, wrong);
    }
    BrokerOptions o;
    std::string bad = Broker_Options_Make(a.broker, a.caFile, a.credentialsFile, &o);
    const std::string name = a.name.empty() ? Host_Name_Get() : a.name;
    // The name becomes one level of each topic, so a '/' in it would shift the levels after it. A
    // broker error found earlier is reported first.
    if (bad.empty() && !Publisher_Name_Valid(name)) {
        bad = "the name " + name + " is not one topic level: give --name of letters, digits, "
                                   "'.', '_' or '-' (64 at most)";
    }
    if (!bad.empty()) {
        return Usage_Error(Name, bad);
    }
    int64_t mono = 0, utc = 0;
    Nuvari_Acquire_Clock_Get(&mono, &utc);
    // Microseconds of UTC, from nanoseconds. A restarted publisher counts from 0 again; the new
    // run number keeps StreamOrder from taking those messages for duplicates.
    const int64_t run = utc / 1000;
    // A broker drops the older connection when a second client comes with the same id, so two
    // publishers of one name cannot share a broker.
    o.clientId = "nuvari-publish-" + name;
    // The broker itself publishes the will when the connection ends without a proper disconnect,
    // so subscribers hear of it even when this process dies.
    o.willTopic = Status_Topic(name);
    o.willPayload = Status_Payload(name, run, "offline");
    MqttLink link;
    link.queueEntries = a.queue;
    std::string why;
    if (const int failed = link.Connect(o, ConnectWaitMs, &why)) {
        std::fprintf(stderr, "%s: %s\n", Name, why.c_str());
        return failed;
    }
    OutMessage online;
    online.topic = Status_Topic(name);
    online.payload = Status_Payload(name, run, "online");
    // Retained, so it replaces the status that an earlier run left on this topic.
    online.retain = true;
    link.Publish(std::move(online));

    NuvariAcquisition *acq = nullptr;
    ResultCode r = Nuvari_Acquisition_Create(&acq);
    if (r == Ok && Units_Simulated()) {
        r = Nuvari_Acquisition_TimeBase_Set(acq, SimulatedTick);
    }
    if (r == Ok) {
        r = Nuvari_Acquisition_Poll_Set(acq, static_cast<uint32_t>(a.intervalMs));
    }
    if (r == Ok && a.seconds > 0) {
        // Rounded to the nearest millisecond: 1.2345 s gives 1235. The option's limit of 31 days
        // is 2678400000 ms, which still fits 32 bits.
        r = Nuvari_Acquisition_Duration_Set(acq, static_cast<uint32_t>(a.seconds * 1000 + 0.5));
    }
    // Stops at the first channel refused, leaving its code in r. A mode 0 channel gets the least
    // cycle, whatever was planned for it.
    for (size_t i = 0; r == Ok && i < channels.size(); ++i) {
        const ChannelMeta &c = channels[i];
        r = Nuvari_Acquisition_Channel_Add(acq, c.unit, c.channel, c.mode,
                                           c.mode == 0 ? NUVARI_CYCLE_MIN : c.cycle);
    }
    NuvariConsumer *consumer = nullptr;
    if (r == Ok) {
        // Made before the start, because the failure branch below looks in it for the record of
        // the unit that failed.
        r = Nuvari_Consumer_Create(acq, ConsumerRecords, &consumer);
    }
    // Read again, as connecting may have taken seconds; the shift should come from two clocks read
    // together.
    Nuvari_Acquire_Clock_Get(&mono, &utc);
    Publisher pub(link, name, run, utc - mono);
    Interrupt_Catch("publish", "stopping the channels, then sending what is held", 6);
    std::vector<NuvariRecord> block(PullRecords);
    uint32_t n = 0;
    if (r == Ok) {
        r = Nuvari_Acquisition_Start(acq);
    }
    NuvariRecord failure{};
    // Setup or start failed. Without waiting, what the consumer holds is read for the last
    // UnitFailed record, whose unit and channel go into the report. Without a consumer there is
    // nothing to read.
    if (r != Ok) {
        while (consumer != nullptr &&
               Nuvari_Consumer_Pull(consumer, block.data(), PullRecords, &n, 0) == Ok && n > 0) {
            for (uint32_t i = 0; i < n; ++i) {
                failure = block[i].kind == NuvariRecord_UnitFailed ? block[i] : failure;
            }
        }
        Nuvari_Acquisition_Destroy(acq);
        link.Close(CloseWaitMs);
        CallValues v;
        v.id = failure.unit;
        v.channel = failure.channel == NoChannel ? -1 : failure.channel;
        return Status_Report("publish", r, v);
    }
    bool stopAsked = false, ended = false;
    uint64_t lossEvents = 0;
    while (!ended) {
        if (!stopAsked && Interrupt_Seen()) {
            stopAsked = true;
            // Only asks for the stop. The loop goes on pulling until the end record, so entries
            // taken before the stop are still published. stopAsked keeps this to one call.
            Nuvari_Acquisition_Stop(acq, nullptr);
        }
        const ResultCode pulled =
            Nuvari_Consumer_Pull(consumer, block.data(), PullRecords, &n, PullWaitMs);
        if (pulled != Ok) {
            break;
        }
        for (uint32_t i = 0; i < n; ++i) {
            const NuvariRecord &rec = block[i];
            if (rec.kind == NuvariRecord_Entry) {
                pub.Entry(rec);
                continue;
            }
            // Losses on the acquisition's side, which alone are enough for ExitEntriesLost. Drops
            // of the MQTT queue are counted by the link instead.
            lossEvents += rec.kind == NuvariRecord_FifoFull ||
                                  rec.kind == NuvariRecord_SamplesMissing ||
                                  rec.kind == NuvariRecord_Dropped
                              ? 1
                              : 0;
            pub.Event(rec);
            // The rest of the block is still handled after the end record; the loop ends only once
            // batches and drops are sent.
            ended = ended || rec.kind == NuvariRecord_End;
        }
        // Partial batches leave after each pull, so at a low rate entries do not wait for a full
        // batch.
        pub.Flush_All();
        Nuvari_Acquire_Clock_Get(&mono, &utc);
        pub.Drops_Report(utc);
    }
    Nuvari_Acquisition_Destroy(acq);
    OutMessage offline;
    offline.topic = Status_Topic(name);
    offline.payload = Status_Payload(name, run, "offline", true);
    offline.retain = true;
    link.Publish(std::move(offline));
    link.Close(CloseWaitMs);
    // Read after Close, which has given the queue up to CloseWaitMs to empty, so this is what
    // remained unsent or unacknowledged.
    const size_t held = link.Held();
    std::fprintf(stderr, "%s: %llu entries of %zu channels sent to %s:%d as %s; %llu messages "
                         "acknowledged, %zu not; %llu entries dropped by the queue (%llu at "
                         "most held); %u reconnections\n",
                 Name, static_cast<unsigned long long>(pub.entries_), channels.size(),
                 o.host.c_str(), o.port, name.c_str(),
                 static_cast<unsigned long long>(link.acknowledged), held,
                 static_cast<unsigned long long>(link.dropped),
                 static_cast<unsigned long long>(a.queue), link.reconnects);
    if (held > 0) {
        std::fprintf(stderr, "%s: %zu messages never reached the broker\n", Name, held);
    }
    return link.dropped > 0 || held > 0 || lossEvents > 0 ? ExitEntriesLost : ExitOk;
}

} // namespace

Command Publish_Command_Add(CLI::App &parent) {
    // The options write through pointers into *args while the command line is parsed, after this
    // function has returned. The lambda's shared copy keeps the struct alive until then and
    // through the run.
    auto args = std::make_shared<PublishArgs>();
    CLI::App *sub = parent.add_subcommand(
        "publish", "Record channels as record does, and publish their entries (in batches) "
                   "and events to an MQTT broker, QoS 1, under nuvari/NAME/... "
                   "(docs/scale.md). While the broker is away up to --queue entries are held "
                   "and sent in order once it is back; what the queue must drop is said. The "
                   "user name and password come from NUVARI_MQTT_USER and "
                   "NUVARI_MQTT_PASSWORD, or --credentials FILE.");
    Channels_Option_Add(sub, &args->channels)->required();
    sub->add_option("--broker", args->broker, "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
        ->required();
    sub->add_option("--name", args->name, "this publisher's name in the topics (default: the "
                                          "host name)");
    Mode_Option_Add(sub, &args->mode, "every channel's mode, unless it gives its own: ");
    Cycle_Option_Add(sub, &args->cycle, "every channel's cycle, unless it gives its own: ");
    sub->add_option("--duration", args->seconds, "seconds to publish (default: until Ctrl-C)")
        ->check(Number_Range(0.001, 31.0 * 24 * 3600));
    // The least queue has room for one full batch.
    sub->add_option("--queue", args->queue, "entries held while the broker is away")
        ->capture_default_str()
        ->check(CLI::Range(static_cast<uint64_t>(BatchEntriesMost), static_cast<uint64_t>(1) << 32));
    sub->add_option("--interval", args->intervalMs, "milliseconds between reads in mode 0")
        ->capture_default_str()
        ->check(Whole_Range(1, NUVARI_ACQUIRE_MS_MAX));
    sub->add_option("--ca-file", args->caFile, "mqtts: the CA certificate (PEM) the broker's "
                                              "is signed by (default: the system's)");
    sub->add_option("--credentials", args->credentialsFile,
                    "a file: the user name on its first line, the password on its second");
    return {sub, [args] { return Publish_Run(*args); }};
}
