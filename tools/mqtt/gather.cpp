// record --from: the entries and events of many publishers, through an MQTT
// broker, into one recording. Each (publisher, unit) pair is a unit of the
// recording, in the order stream_order.h keeps (duplicates dropped, what
// never arrived written as a `dropped` event of its channel).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "commands.h"
#include "mqtt_link.h"
#include "mqtt_payload.h"
#include "stream_order.h"
#include "nuvari_version.h"
#include "status_messages.h"
#include "terminal.h"

namespace {

const char *const Name = "nuvari record";
constexpr uint32_t ConnectWaitMs = 10000;
// After the last publisher said offline: what it sent before may still be on
// its way (a session's queue, a resend), so the run ends after this quiet.
constexpr double QuietS = 1.0;

// The hand-over between the link's callback, which appends, and the loop in Gather_Run, which
// takes everything at once. The mutex guards the queue while the link is open.
struct Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::string, std::string>> messages;
};

// Turns messages into records for the writer and keeps the recording's metadata in step with them.
// It refers to the metadata and the writer without owning them, and takes no lock, so it is to be
// called from one thread only.
class Gatherer {
public:
    Gatherer(RecordingMeta &meta, RecordWriter &writer) : meta_(meta), writer_(writer) {}

    // One message; false when the output failed.
    bool Take(const std::string &topic, const std::string &payload) {
        Received m;
        const std::string wrong = Payload_Read(topic, payload, &m);
        if (!wrong.empty()) {
            // Only the first five bad messages are printed, so a publisher that keeps sending them
            // cannot flood the terminal. A bad message is no output failure, hence the true.
            if (++malformed_ <= 5) {
                std::fprintf(stderr, "%s: %s: %s; ignored\n", Name, topic.c_str(),
                             wrong.c_str());
            }
            return true;
        }
        if (!m.status.empty()) {
            if (topic.size() > 7 && topic.compare(topic.size() - 7, 7, "/status") == 0) {
                // Only an offline status marked as ended counts, and only for a run above the last
                // one counted for this publisher, so the same message delivered twice adds one. An
                // unknown publisher starts at 0 in the map, so a run has to be above 0 to count.
                if (m.status == "offline" && m.ended && offline_[m.head.publisher] < m.head.run) {
                    offline_[m.head.publisher] = m.head.run;
                    ++offlineCount_;
                }
            }
            return true;
        }
        if (m.records.empty()) {
            return true;
        }
        const int unit = m.head.unit >= 0 ? Unit_Key(meta_, m.head.publisher, m.head.unit) : -1;
        std::vector<NuvariRecord> out;
        order_.Take(m, unit, shift_, &out);
        if (out.empty()) {
            return true; // seen before
        }
        // The first entries of a channel describe it: its mode and cycle come from the head of
        // that message, and later messages do not change them. Mode 0 is stored with cycle 0. The
        // channel is added before its records go to the writer and the tally.
        if (!m.events && m.head.channel != NoChannel &&
            Channel_Find(meta_, unit, m.head.channel) == nullptr) {
            ChannelMeta c;
            c.unit = static_cast<int16_t>(unit);
            c.channel = m.head.channel;
            c.mode = static_cast<uint8_t>(m.head.mode);
            c.cycle = m.head.mode == 0 ? 0 : m.head.cycle;
            meta_.channels.push_back(c);
        }
        // One row for each batch of entries that brought something new: the time from its last
        // record to now. The difference is in nanoseconds and written in microseconds, so 2500000
        // becomes 2500.
        if (latency != nullptr && !m.events) {
            int64_t mono = 0, utc = 0;
            Nuvari_Acquire_Clock_Get(&mono, &utc);
            std::fprintf(latency, "%s,%d,%d,%lld\n", m.head.publisher.c_str(), m.head.unit,
                         m.head.channel,
                         static_cast<long long>((utc - m.records.back().utcNs) / 1000));
        }
        // The writer may take fewer records than offered. Only those it took are tallied, so the
        // summary agrees with the output, and a shortfall is passed on as a failure.
        const size_t written = writer_.Put(out.data(), out.size());
        for (size_t i = 0; i < written; ++i) {
            Tally_Count(meta_, out[i]);
        }
        return written == out.size();
    }

    int64_t shift_ = 0; // UTC minus the recording's monotonic clock
    std::FILE *latency = nullptr;
    int offlineCount_ = 0; // publishers that finished
    uint64_t malformed_ = 0;
    StreamOrder order_;

private:
    RecordingMeta &meta_;
    RecordWriter &writer_;
    // The highest run already counted as finished, by publisher.
    std::map<std::string, int64_t> offline_;
};

// The messages, in their order; false when the output failed.
bool Inbox_Take(const std::deque<std::pair<std::string, std::string>> &messages, Gatherer &g) {
    for (const auto &m : messages) {
        if (!g.Take(m.first, m.second)) {
            return false;
        }
    }
    return true;
}

} // namespace

int Gather_Run(const GatherArgs &a, const RecordFormat &format, const std::string &out,
               bool force, double seconds, bool iso, const std::string &note) {
    BrokerOptions o;
    const std::string bad = Broker_Options_Make(a.from, a.caFile, a.credentialsFile, &o);
    if (!bad.empty()) {
        return Usage_Error(Name, bad);
    }
    std::error_code error;
    // Checked before connecting, so a refused file name leaves the broker untouched. The
    // error_code form does not throw; a path that cannot be examined goes on and is left to the
    // writer's open.
    if (out != "-" && !force && std::filesystem::exists(out, error)) {
        std::fprintf(stderr, "%s: %s exists; give --force to overwrite it, or another --out\n",
                     Name, out.c_str());
        return ExitOutput;
    }
    const std::string host = Host_Name_Get();
    // A named session is kept by the broker between runs, so its ID must stay the same. Without
    // one the ID is made from the host and the time in microseconds, because a broker drops the
    // older of two clients that share an ID.
    o.cleanSession = a.session.empty();
    o.clientId = a.session.empty() ? "nuvari-gather-" + host + "-" +
                                         std::to_string(static_cast<long long>(
                                             Clock_Unix_Now() * 1e6))
                                   : a.session;
    Inbox inbox;
    MqttLink link;
    // Set before Connect, since a kept session may deliver its queued messages as soon as the
    // connection stands. The callback only queues, leaving parsing and writing to the loop, and it
    // refers to the inbox, which is declared before the link and so outlives it.
    link.onMessage = [&inbox](const std::string &topic, const std::string &payload) {
        {
            std::lock_guard<std::mutex> lock(inbox.mutex);
            inbox.messages.emplace_back(topic, payload);
        }
        inbox.arrived.notify_one();
    };
    std::string why;
    if (const int failed = link.Connect(o, ConnectWaitMs, &why)) {
        std::fprintf(stderr, "%s: %s\n", Name, why.c_str());
        return failed;
    }
    if (!link.Subscribe(a.topic)) {
        std::fprintf(stderr, "%s: the topic filter %s cannot be subscribed to\n", Name,
                     a.topic.c_str());
        return ExitUsage;
    }
    std::string wrong;
    // Opened only once the broker has accepted the connection and the filter is subscribed, so a
    // failure there does not touch an output file. Messages arriving meanwhile wait in the inbox.
    std::unique_ptr<RecordWriter> writer = format.writerOpen(out, &wrong);
    if (writer == nullptr) {
        std::fprintf(stderr, "%s: %s\n", Name, wrong.c_str());
        return ExitOutput;
    }
    RecordingMeta meta;
    meta.toolVersion = meta.libraryVersion = NUVARI_VERSION;
    meta.host = host;
    meta.command = Command_Line_Text();
    meta.note = note;
    meta.time = iso ? TimeFormat::Iso : TimeFormat::Seconds;
    Nuvari_Acquire_Clock_Get(&meta.beganMonoNs, &meta.beganUtcNs);
    meta.gathered = true;
    writer->live = &meta;
    Gatherer g(meta, *writer);
    // Both clocks were read in one call above, so their difference turns a UTC time into one on
    // this recording's monotonic clock. It has to be set before the first message is taken.
    g.shift_ = meta.beganUtcNs - meta.beganMonoNs;
    std::unique_ptr<std::FILE, int (*)(std::FILE *)> latency(nullptr, std::fclose);
    if (!a.latency.empty()) {
        latency.reset(std::fopen(a.latency.c_str(), "w"));
        if (latency == nullptr) {
            std::fprintf(stderr, "%s: cannot create %s (%s)\n", Name, a.latency.c_str(),
                         std::strerror(errno));
            return ExitOutput;
        }
        std::fputs("publisher,unit,channel,read_to_arrival_us\n", latency.get());
        // The gatherer only borrows the file; the unique_ptr closes it when this function returns.
        g.latency = latency.get();
    }
    bool failed = !writer->Begin(meta);
    Interrupt_Catch("record", "writing the summary", 0);
    const double began = Terminal_Seconds_Now();
    double lastMessage = began;
    std::string reason = "ended by the signal";
    while (!failed) {
        if (Interrupt_Seen()) {
            reason = std::string("ended by ") + Interrupt_Name();
            break;
        }
        // A duration of 0 means no limit.
        if (seconds > 0 && Terminal_Seconds_Now() - began >= seconds) {
            reason = "ended after the duration";
            break;
        }
        // With no number of publishers given, the run does not end this way. Any message restarts
        // the quiet time: if the last one came at 12.3 s, the end is at 13.3 s at the earliest.
        if (a.publishers > 0 && g.offlineCount_ >= a.publishers &&
            Terminal_Seconds_Now() - lastMessage >= QuietS) {
            reason = "ended when " + std::to_string(a.publishers) + " publishers had gone "
                                                                   "offline";
            break;
        }
        std::deque<std::pair<std::string, std::string>> taken;
        {
            std::unique_lock<std::mutex> lock(inbox.mutex);
            // The limit of 50 ms lets the loop look at signals, the duration and the quiet time
            // even when no message arrives. The condition covers a notification sent before the
            // wait began.
            inbox.arrived.wait_for(lock, std::chrono::milliseconds(50),
                                   [&inbox] { return !inbox.messages.empty(); });
            // Swapping holds the lock only for a moment, so slow writing does not hold up the
            // link's callback.
            taken.swap(inbox.messages);
        }
        lastMessage = taken.empty() ? lastMessage : Terminal_Seconds_Now();
        failed = !Inbox_Take(taken, g);
    }
    link.Close(0);
    // What arrived until the link closed was acknowledged to the broker,
    // which never sends it again, not even to this session: it is recorded.
    if (!failed) {
        // Reads the queue without the mutex, so it has to stay after the link's Close, when the
        // callback no longer adds to it.
        failed = !Inbox_Take(inbox.messages, g);
    }
    int64_t mono = 0;
    Nuvari_Acquire_Clock_Get(&mono, &meta.endedUtcNs);
    meta.ended = true;
    // The length comes from the monotonic clock, so setting the system time during the run does
    // not distort it.
    meta.seconds = static_cast<double>(mono - meta.beganMonoNs) / 1e9;
    meta.reason = reason;
    uint64_t missing = 0, entries = 0, duplicates = 0;
    for (const auto &c : g.order_.counts) {
        missing += c.second.missing;
        entries += c.second.entries;
        duplicates += c.second.duplicates;
    }
    meta.dropped = missing;
    // Called even after an earlier failure, so the writer still gets the chance to finish its
    // output.
    if (!writer->End(meta)) {
        failed = true;
    }
    // The summary goes to the error stream, because the standard output may be carrying the
    // recording itself.
    std::fprintf(stderr, "%s: %llu entries from %zu publisher units into %s, %s; %llu "
                         "duplicates dropped, %llu entries never arrived\n",
                 Name, static_cast<unsigned long long>(entries), meta.units.size(),
                 out == "-" ? "the standard output" : out.c_str(), reason.c_str(),
                 static_cast<unsigned long long>(duplicates),
                 static_cast<unsigned long long>(missing));
    for (const auto &c : g.order_.counts) {
        if (c.second.missing > 0) {
            std::fprintf(stderr, "%s: warning: publisher %s unit %d channel %d: %llu entries "
                                 "never arrived\n",
                         Name, std::get<0>(c.first).c_str(), std::get<1>(c.first),
                         std::get<2>(c.first),
                         static_cast<unsigned long long>(c.second.missing));
        }
    }
    // A failed output outranks lost entries in the exit code; lost entries alone still leave a
    // complete file but not an ExitOk.
    if (failed) {
        std::fprintf(stderr, "%s: writing to %s failed\n", Name, out.c_str());
        return ExitOutput;
    }
    return missing > 0 ? ExitEntriesLost : ExitOk;
}
