/*
 * Keeps one MQTT connection alive and moves messages through it. Connect runs the handshake on the
 * caller's thread, then starts libmosquitto's thread, on which the callbacks run from there on. A
 * message goes from Publish into pending_, through Pump into inflight_, and leaves when On_Publish
 * sees its acknowledgement; On_Disconnect moves unacknowledged ones back to pending_. mutex_
 * guards this state, and the user's callbacks are called with it released. Set onMessage and
 * onConnection before Connect, since both can be called during it, and end with Close to have held
 * messages delivered.
 */
#include "mqtt_link.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <mosquitto.h>

#include "status_messages.h"

namespace {

// A broker takes the client for lost after one and a half times this without a packet, so 15 s,
// and then sends the will.
constexpr int KeepAliveSeconds = 10;
constexpr unsigned BackoffFirstS = 1, BackoffMostS = 8; // doubling between them

struct LibraryInit {
    LibraryInit() { mosquitto_lib_init(); }
    ~LibraryInit() { mosquitto_lib_cleanup(); }
};

} // namespace

std::string Broker_Url_Parse(const std::string &url, BrokerOptions *o) {
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
        o->tls = false;
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        o->tls = true;
    } else {
        return url + ": mqtt://HOST[:PORT] or mqtts://HOST[:PORT] is wanted";
    }
    // Only one closing slash is forgiven; a slash left after this is refused below as a path.
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    o->port = o->tls ? 8883 : 1883;
    const size_t colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        const std::string port = rest.substr(colon + 1);
        char *end = nullptr;
        const long p = std::strtol(port.c_str(), &end, 10);
        // The `*end` test refuses text after the digits, such as "1883x"; a number too large for
        // long comes back as LONG_MAX and fails the range.
        if (port.empty() || *end != '\0' || p < 1 || p > 65535) {
            return url + ": the port " + port + " is not one of 1 to 65535";
        }
        o->port = static_cast<int>(p);
        rest = rest.substr(0, colon);
    }
    if (rest.empty() || rest.find('/') != std::string::npos) {
        return url + ": no host (mqtt://HOST[:PORT] is wanted)";
    }
    o->host = rest;
    return "";
}

// The environment is read first and the file then replaces both values together, so a file with
// only a user name also clears a password from the environment.
std::string Broker_Credentials_Read(BrokerOptions *o) {
    if (const char *user = std::getenv("NUVARI_MQTT_USER")) {
        o->user = user;
    }
    if (const char *password = std::getenv("NUVARI_MQTT_PASSWORD")) {
        o->password = password;
    }
    if (!o->credentialsFile.empty()) {
        std::ifstream in(o->credentialsFile);
        if (!in) {
            return o->credentialsFile + ": cannot be read (" + std::strerror(errno) + ")";
        }
        std::string user, password;
        std::getline(in, user);
        std::getline(in, password);
        // A file with Windows line ends leaves a '\r' on each line, which would otherwise be sent
        // as part of the name or password.
        for (std::string *s : {&user, &password}) {
            if (!s->empty() && s->back() == '\r') {
                s->pop_back();
            }
        }
        if (user.empty()) {
            return o->credentialsFile + ": its first line, the user name, is empty";
        }
        o->user = user;
        o->password = password;
    }
    // MQTT 3.1.1 does not allow a password without a user name.
    if (o->user.empty() && !o->password.empty()) {
        return "a password without a user name (set NUVARI_MQTT_USER too)";
    }
    return "";
}

// The URL is parsed first because the check of `caFile` needs `tls`. The client ID, session and
// will fields are not touched and remain the caller's to fill.
std::string Broker_Options_Make(const std::string &url, const std::string &caFile,
                                const std::string &credentialsFile, BrokerOptions *o) {
    std::string bad = Broker_Url_Parse(url, o);
    if (!bad.empty()) {
        return bad;
    }
    if (!o->tls && !caFile.empty()) {
        return "--ca-file is for mqtts:// only";
    }
    o->caFile = caFile;
    o->credentialsFile = credentialsFile;
    return Broker_Credentials_Read(o);
}

MqttLink::MqttLink() {
    // A function's static is made once, by the first link, even with several threads. It is
    // destroyed at exit, after any static link, because its construction finished before that
    // link's did.
    static LibraryInit init;
}

// started_ is still set here only if Close was not called. The thread is then cancelled without
// waiting for acknowledgements, so held messages are lost. After a failed Connect there is a
// handle but no thread, and only the handle is freed.
MqttLink::~MqttLink() {
    if (mosq_ != nullptr) {
        if (started_) {
            mosquitto_disconnect(mosq_);
            mosquitto_loop_stop(mosq_, true);
        }
        mosquitto_destroy(mosq_);
    }
}

// Meant for one call on an object: mosq_ is overwritten and the first answer in connack_ is not
// reset. After a failure the handle stays until the destructor frees it.
int MqttLink::Connect(const BrokerOptions &o, uint32_t waitMs, std::string *why) {
    const std::string where = o.host + ":" + std::to_string(o.port);
    // `this` comes back as `self` in each callback, so the link must stay at its address while the
    // handle exists.
    mosq_ = mosquitto_new(o.clientId.c_str(), o.cleanSession, this);
    if (mosq_ == nullptr) {
        *why = "the MQTT client could not be made (" + std::string(std::strerror(errno)) + ")";
        return ExitBroker;
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_with_flags_callback_set(mosq_, On_Connect);
    mosquitto_disconnect_callback_set(mosq_, On_Disconnect);
    mosquitto_publish_callback_set(mosq_, On_Publish);
    mosquitto_message_callback_set(mosq_, On_Message);
    mosquitto_log_callback_set(mosq_, On_Log);
    mosquitto_reconnect_delay_set(mosq_, BackoffFirstS, BackoffMostS, true);
    // An empty password is passed as null, which sends the user name with no password field at
    // all.
    if (!o.user.empty() &&
        mosquitto_username_pw_set(mosq_, o.user.c_str(),
                                  o.password.empty() ? nullptr : o.password.c_str()) != MOSQ_ERR_SUCCESS) {
        *why = "the user name or password cannot be used";
        return ExitUsage;
    }
    if (o.tls) {
        // libmosquitto needs a CA file or a CA directory; without a file, the system's directory
        // is given.
        const int rc = mosquitto_tls_set(mosq_, o.caFile.empty() ? nullptr : o.caFile.c_str(),
                                         o.caFile.empty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *why = "TLS cannot be set up with " +
                   (o.caFile.empty() ? std::string("the system's CAs") : o.caFile) + ": " +
                   mosquitto_strerror(rc);
            return ExitUsage;
        }
    }
    // The will travels in the CONNECT packet, so it must be set before mosquitto_connect.
    if (!o.willTopic.empty()) {
        mosquitto_will_set(mosq_, o.willTopic.c_str(), static_cast<int>(o.willPayload.size()),
                           o.willPayload.data(), 1, true);
    }
    // Cleared so that an older errno is not reported as the reason for this failure.
    errno = 0;
    const int rc = mosquitto_connect(mosq_, o.host.c_str(), o.port, KeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const std::string detail =
            rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
        *why = "cannot reach the broker at " + where + " (" + detail + ")" +
               (o.tls ? "; with mqtts:// check the CA file and that the broker's certificate "
                        "names " + o.host
                      : "");
        return ExitBroker;
    }
    // The first answer on this thread, so that what fails (a TLS handshake,
    // a refusal) is said here and ends the run; libmosquitto's thread then
    // keeps the connection, reconnecting with back-off.
    const auto began = std::chrono::steady_clock::now();
    int looped = MOSQ_ERR_SUCCESS;
    for (;;) {
        {
            // The lock covers only the test. mosquitto_loop below runs the callbacks on this same
            // thread, and they take mutex_, so holding it across that call would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            if (connack_ >= 0 || lostBeforeAnswer_ != 0) {
                break;
            }
        }
        // Tested between loops of up to 100 ms each, so the wait can run slightly past waitMs.
        if (std::chrono::steady_clock::now() - began > std::chrono::milliseconds(waitMs)) {
            *why = "the broker at " + where + " did not answer within " +
                   std::to_string(waitMs / 1000) + " s" +
                   (o.tls ? "; with mqtts:// check the CA file and that the broker's "
                            "certificate names " + o.host
                          : "");
            return ExitBroker;
        }
        looped = mosquitto_loop(mosq_, 100, 1);
        if (looped != MOSQ_ERR_SUCCESS) {
            break;
        }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A message kept by On_Log is preferred because it is more specific, such as a TLS error; the
    // loop's own code is used only when there is none.
    if (connack_ < 0 && lastError_.empty() && looped != MOSQ_ERR_SUCCESS) {
        lastError_ = looped == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(looped);
    }
    if (connack_ < 0) {
        *why = "the connection to the broker at " + where + " ended before it answered" +
               (lastError_.empty() ? "" : " (" + lastError_ + ")") +
               (o.tls ? "; with mqtts:// check the CA file and that the broker's certificate "
                        "names " + o.host
                      : "");
        return ExitBroker;
    }
    if (connack_ != 0) {
        lock.unlock();
        *why = "the broker at " + where + " refused the connection: " +
               mosquitto_connack_string(connack_) +
               (connack_ == 4 || connack_ == 5
                    ? " (check NUVARI_MQTT_USER and NUVARI_MQTT_PASSWORD, or --credentials)"
                    : "");
        return ExitBrokerRefused;
    }
    lock.unlock();
    mosquitto_loop_start(mosq_);
    // Set only once the thread runs: Close and the destructor take it to mean that there is a
    // thread to stop.
    started_ = true;
    return 0;
}

// Returns early when everything is acknowledged; what is still held after waitMs is given up. Do
// not call it from a callback on libmosquitto's thread, since that thread delivers the
// acknowledgements it waits for.
void MqttLink::Close(uint32_t waitMs) {
    if (!started_) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                          [this] { return pending_.empty() && inflight_.empty(); });
    }
    // mutex_ must be free by now: stopping without force waits for the thread to end, and its last
    // callbacks, On_Disconnect among them, take mutex_.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    started_ = false;
}

// Can be called while the broker is away, since the message then waits in pending_. The bound
// counts entries in flight too, but only pending_ can be thinned. With queueEntries at 100000 and
// batches of 256, 390 batches make 99840 and stay; the 391st makes 100096, so the oldest pending
// batch goes.
void MqttLink::Publish(OutMessage m) {
    std::lock_guard<std::mutex> lock(mutex_);
    heldEntries_ += m.entries;
    m.order = nextOrder_++;
    pending_.push_back(std::move(m));
    // Over the bound: the oldest not yet handed over go, each a gap the
    // gatherer sees in the sequence numbers.
    // Events and states cost nothing in the bound and are kept.
    auto oldest = pending_.begin();
    // `oldest` only moves forward, so messages without entries are passed over once and not looked
    // at again after each drop.
    while (heldEntries_ > queueEntries) {
        while (oldest != pending_.end() && oldest->entries == 0) {
            ++oldest;
        }
        if (oldest == pending_.end() || std::next(oldest) == pending_.end()) {
            break; // the newest stays: the bound is at least one batch
        }
        heldEntries_ -= oldest->entries;
        dropped += oldest->entries;
        if (!oldest->channelKey.empty()) {
            drops_[oldest->channelKey] += oldest->entries;
        }
        oldest = pending_.erase(oldest);
    }
    Pump();
}

// Stops at Window messages in flight. As mutex_ is held, an acknowledgement that arrives at once
// on the other thread cannot look up the id before it is in inflight_.
void MqttLink::Pump() {
    while (connected_ && inflight_.size() < Window && !pending_.empty()) {
        OutMessage &m = pending_.front();
        int mid = 0;
        const int rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(),
                                         static_cast<int>(m.payload.size()), m.payload.data(), 1,
                                         m.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The message was not moved yet, so it keeps its place at the front.
            return; // the connection went; sent again once it is back
        }
        m.mid = mid;
        // The whole message is kept, payload included, since On_Disconnect may need to queue it
        // again. pop_front comes after the move because `m` refers to the front element.
        inflight_.emplace(mid, std::move(m));
        pending_.pop_front();
    }
}

std::map<std::string, uint64_t> MqttLink::Drops_Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, uint64_t> d;
    // Taking and clearing happen under one lock, so a drop is reported in exactly one call.
    d.swap(drops_);
    return d;
}

size_t MqttLink::Held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + inflight_.size();
}

bool MqttLink::Connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

// The filter is stored even if sending fails, so that On_Connect can subscribe with it after a
// reconnect. True means that the request was handed over, not that the broker granted it.
bool MqttLink::Subscribe(const std::string &filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = filter;
    return mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

// Runs on Connect's caller's thread for the first answer and on libmosquitto's thread later. Only
// the first code is kept in connack_; later acceptances count as reconnects.
void MqttLink::On_Connect(mosquitto *mosq, void *self, int rc, int flags) {
    MqttLink &link = *static_cast<MqttLink *>(self);
    std::function<void(bool)> told;
    {
        std::lock_guard<std::mutex> lock(link.mutex_);
        if (link.connack_ < 0) {
            link.connack_ = rc;
        } else if (rc == 0) {
            ++link.reconnects;
        }
        link.connected_ = rc == 0;
        if (rc == 0) {
            // A session the broker did not keep forgot the subscription; one
            // it kept has it, and subscribing again would resend the
            // retained messages ahead of what the session still holds.
            const bool sessionKept = (flags & 1) != 0;
            if (!link.filter_.empty() && !sessionKept) {
                mosquitto_subscribe(mosq, nullptr, link.filter_.c_str(), 1);
            }
            link.everConnected_ = true;
            // Sends what was queued while away, starting with what On_Disconnect put back.
            link.Pump();
        } else if (link.everConnected_) {
            // Refused after a restart (e.g. its password changed): keep trying.
        } else {
            // The first answer was a refusal: disconnecting keeps libmosquitto from trying again,
            // and Connect reports the code.
            mosquitto_disconnect(mosq);
        }
        told = link.onConnection;
    }
    link.changed_.notify_all();
    // Called on a copy with mutex_ released, so the callback may itself call Publish or Subscribe
    // without deadlock.
    if (told && rc == 0) {
        told(true);
    }
}

void MqttLink::On_Disconnect(mosquitto *, void *self, int rc) {
    MqttLink &link = *static_cast<MqttLink *>(self);
    std::function<void(bool)> told;
    {
        std::lock_guard<std::mutex> lock(link.mutex_);
        link.connected_ = false;
        // What the broker had not acknowledged goes back to the queue's
        // front, in its order, to be sent again once the broker is back
        // (a second copy is what the gatherer drops by sequence number).
        std::vector<OutMessage> back;
        for (auto &m : link.inflight_) {
            back.push_back(std::move(m.second));
        }
        link.inflight_.clear();
        // inflight_ is sorted by message id, which is 16 bits and wraps: id 65535 may be older
        // than id 1. Only `order` gives the true sequence.
        std::sort(back.begin(), back.end(),
                  [](const OutMessage &x, const OutMessage &y) { return x.order < y.order; });
        // Pushed newest first so that the oldest ends up in front: with 5, 6, 7 in flight and 8
        // pending, the queue becomes 5, 6, 7, 8. heldEntries_ stays as it is, because it counts
        // both containers.
        for (auto it = back.rbegin(); it != back.rend(); ++it) {
            link.pending_.push_front(std::move(*it));
        }
        if (link.connack_ < 0 && link.lostBeforeAnswer_ == 0) {
            // A code of 0 is stored as -1, since Connect's loop reads 0 as "not lost".
            link.lostBeforeAnswer_ = rc != 0 ? rc : -1; // e.g. the TLS handshake failed
        }
        told = link.onConnection;
    }
    link.changed_.notify_all();
    if (told) {
        told(false);
    }
}

void MqttLink::On_Log(mosquitto *, void *self, int level, const char *text) {
    MqttLink &link = *static_cast<MqttLink *>(self);
    if (level == MOSQ_LOG_ERR && text != nullptr) {
        std::lock_guard<std::mutex> lock(link.mutex_);
        link.lastError_ = text;
    }
}

void MqttLink::On_Publish(mosquitto *, void *self, int mid) {
    MqttLink &link = *static_cast<MqttLink *>(self);
    {
        std::lock_guard<std::mutex> lock(link.mutex_);
        const auto it = link.inflight_.find(mid);
        // An id can be unknown here, for instance when its message was put back in the queue; it
        // then changes no count.
        if (it != link.inflight_.end()) {
            link.heldEntries_ -= it->second.entries;
            link.inflight_.erase(it);
            ++link.acknowledged;
        }
        // The acknowledgement freed a place in the window, so the next pending message can go.
        link.Pump();
    }
    link.changed_.notify_all();
}

void MqttLink::On_Message(mosquitto *, void *self, const mosquitto_message *m) {
    MqttLink &link = *static_cast<MqttLink *>(self);
    if (link.onMessage && m->payloadlen >= 0) {
        // libmosquitto frees the message after this callback, so the payload is copied. mutex_ is
        // not held, which lets onMessage call the link's methods.
        link.onMessage(m->topic, std::string(static_cast<const char *>(m->payload),
                                             static_cast<size_t>(m->payloadlen)));
    }
}
