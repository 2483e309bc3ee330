// One connection to an MQTT broker through libmosquitto, for publish and
// record --from: the broker's address from mqtt://HOST[:PORT] or
// mqtts://HOST[:PORT], TLS against a CA file, a user name and password
// from the environment or a file (never the command line, where ps shows
// it), the first connection's failure in words with its exit code, then
// reconnection with back-off on libmosquitto's own thread.
//
// A publisher's messages go through a bounded queue of its own: at most
// Window of them are handed to libmosquitto at a time (so that the bound
// holds while the broker is away, where libmosquitto would keep them all),
// each taken off the queue once the broker acknowledged it (QoS 1); when
// the queue's entries pass the bound the oldest not yet handed over are
// dropped and counted, per channel.
#ifndef NUVARI_TOOLS_MQTT_LINK_H
#define NUVARI_TOOLS_MQTT_LINK_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

struct mosquitto;

struct BrokerOptions {
    std::string host;
    int port = 0;
    bool tls = false;
    std::string caFile;          // mqtts: the CA that signed the broker's certificate
    std::string credentialsFile; // "user" then "password", a line each
    std::string user, password;  // filled by Broker_Credentials_Read
    std::string clientId;
    bool cleanSession = true;
    std::string willTopic, willPayload; // retained last will; none when empty
};

// The URL, CA file and credentials into `o`, with their checks; "" or
// what is wrong.
std::string Broker_Options_Make(const std::string &url, const std::string &caFile,
                                const std::string &credentialsFile, BrokerOptions *o);
// Parses "mqtt://HOST[:PORT]" or "mqtts://HOST[:PORT]" into `o` (port 1883
// or 8883 when not given); "" or what is wrong.
std::string Broker_Url_Parse(const std::string &url, BrokerOptions *o);
// The user name and password: NUVARI_MQTT_USER and NUVARI_MQTT_PASSWORD, or
// the credentials file (which wins); "" or what is wrong.
std::string Broker_Credentials_Read(BrokerOptions *o);

// A message a publisher holds until the broker has it.
struct OutMessage {
    std::string topic;
    std::string payload;
    bool retain = false;
    uint32_t entries = 0; // what it costs in the queue's bound
    std::string channelKey; // whose drop it counts as ("" for none)
    int mid = 0;          // libmosquitto's id once handed over
    uint64_t order = 0;   // its place in the queue
};

class MqttLink {
public:
    MqttLink();
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Connects and waits for the broker's answer (up to waitMs). 0, or the
    // exit code with *why in words.
    int Connect(const BrokerOptions &o, uint32_t waitMs, std::string *why);
    // Sends what is held, waits up to waitMs for the acknowledgements, then
    // disconnects (the will is then not sent).
    void Close(uint32_t waitMs);

    // Publisher: queues a message (QoS 1); bounded by queueEntries.
    void Publish(OutMessage m);
    uint64_t queueEntries = 100000;
    // Entries dropped per channel key since the last call (and cleared).
    std::map<std::string, uint64_t> Drops_Take();
    uint64_t dropped = 0;      // all entries dropped
    uint64_t acknowledged = 0; // messages the broker has
    uint32_t reconnects = 0;
    size_t Held();             // messages not yet acknowledged

    // Gatherer: subscribes (QoS 1) and hands each message to `onMessage`
    // on libmosquitto's thread.
    std::function<void(const std::string &topic, const std::string &payload)> onMessage;
    std::function<void(bool connected)> onConnection; // on libmosquitto's thread
    bool Subscribe(const std::string &filter);

    bool Connected();

    static constexpr size_t Window = 64;

private:
    static void On_Connect(mosquitto *, void *self, int rc, int flags);
    static void On_Disconnect(mosquitto *, void *self, int rc);
    static void On_Publish(mosquitto *, void *self, int mid);
    static void On_Log(mosquitto *, void *self, int level, const char *text);
    static void On_Message(mosquitto *, void *self, const struct mosquitto_message *m);
    void Pump(); // with mutex_ held

    mosquitto *mosq_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    bool everConnected_ = false;
    int connack_ = -1; // the first CONNACK's code; -1 before one
    int lostBeforeAnswer_ = 0; // the connection ended before the first CONNACK
    std::string lastError_;    // libmosquitto's last error message
    std::deque<OutMessage> pending_;    // not yet handed over
    std::map<int, OutMessage> inflight_; // handed over, not yet acknowledged
    uint64_t heldEntries_ = 0;
    uint64_t nextOrder_ = 0;
    std::map<std::string, uint64_t> drops_;
    std::string filter_;
    bool started_ = false;
};

#endif
