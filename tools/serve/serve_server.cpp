// The routes and the rules in front of them. Every request passes the
// rules first (Rules_Check); a route never sees one that failed.
#include "serve_server.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "json_value.h"
#include "serve_assets.h"

namespace {

const char *const TokenHeader = "X-Nuvari-Token";
// Channels one recording takes: this host has 12; serve --from, 32 publishers' units of three.
constexpr size_t RecordChannelsMost = 96;

// The server that Serve_Run is listening with, null at other times, so Serve_Stop can find it
// without being handed it.
std::atomic<httplib::Server *> Running{nullptr};
// Read by the event streams on their connection threads. Serve_Stop does not notify the viewers'
// wake, so a waiting stream notices this flag when its one-second wait runs out.
std::atomic<bool> Closing{false};

// A thread a connection, up to the limit; the connections beyond it are
// still read (on a few threads of their own) but only to be answered 503,
// so a crowd of idle or slow clients can neither starve the page nor make
// threads without bound.
thread_local bool OverLimit = false;

// Counts its threads instead of keeping them, since they are detached. With most 2 and
// refusersMost 1, connections one and two are served, the third starts a refuser and the fourth
// goes to waiting_, which that refuser empties before it ends. refusersMost must be at least 1, or
// a waiting connection would have no thread to take it.
class ConnectionPool : public httplib::TaskQueue {
public:
    ConnectionPool(size_t most, size_t refusersMost) : most_(most), refusersMost_(refusersMost) {}

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> g(lock_);
        if (served_ < most_) {
            ++served_;
            std::thread([this, fn = std::move(fn)] {
                fn();
                std::lock_guard<std::mutex> done(lock_);
                // Counted down and notified with the lock held: shutdown() cannot return, and the
                // pool cannot be destroyed, until notify_all is done.
                --served_;
                idle_.notify_all();
            }).detach();
        } else if (refusers_ < refusersMost_) {
            ++refusers_;
            std::thread([this, fn = std::move(fn)]() mutable { Refuse(std::move(fn)); }).detach();
        } else {
            waiting_.push_back(std::move(fn)); // a refuser takes it when it is free
        }
    }

    void shutdown() override {
        // The two counts are the only sign that the detached threads are through with this pool's
        // members. Nothing is left in waiting_ by then, because a refuser counts itself out only
        // after finding it empty.
        std::unique_lock<std::mutex> g(lock_);
        idle_.wait(g, [this] { return served_ == 0 && refusers_ == 0; });
    }

private:
    void Refuse(std::function<void()> fn) {
        // Set once for the thread's whole life. httplib handles a connection inside fn() on this
        // same thread, so Rules_Check sees the flag there and answers 503.
        OverLimit = true;
        for (;;) {
            fn();
            std::lock_guard<std::mutex> g(lock_);
            // The empty check and the count down share one lock, so enqueue() cannot slip a
            // connection into waiting_ between them and leave it with no refuser.
            if (waiting_.empty()) {
                --refusers_;
                idle_.notify_all();
                return;
            }
            fn = std::move(waiting_.front());
            waiting_.pop_front();
        }
    }

    std::mutex lock_;
    std::condition_variable idle_;
    size_t most_, refusersMost_;
    size_t served_ = 0, refusers_ = 0;
    std::deque<std::function<void()>> waiting_;
};

void Json_Answer(httplib::Response &res, int status, const std::string &json) {
    res.status = status;
    res.set_content(json + "\n", "application/json");
}

// The reason is quoted as JSON because it may repeat text from the request, such as the Host or
// Origin header.
void Refuse(httplib::Response &res, int status, const std::string &why) {
    Json_Answer(res, status, "{\"error\":" + Json_Quote(why) + "}");
}

struct Rules {
    std::string token;
    std::vector<std::string> hosts; // the Host values that name this server
    std::string origin;             // http:// + the first of them
};

// The token the request carries: the header, else the query's token=.
std::string Token_Given(const httplib::Request &req) {
    if (req.has_header(TokenHeader)) {
        return req.get_header_value(TokenHeader);
    }
    return req.has_param("token") ? req.get_param_value("token") : "";
}

// Unhandled lets httplib go on to the routes; Handled sends the refusal as it stands. The checks
// run from the cheapest and broadest to those that concern commands alone, and the first that
// fails decides the answer.
httplib::Server::HandlerResponse Rules_Check(const Rules &rules, const httplib::Request &req,
                                             httplib::Response &res) {
    using R = httplib::Server::HandlerResponse;
    // Set before the first check, so that refusals carry these headers too. The URL holds the
    // token, hence no-store and no-referrer: it should not stay in a cache or travel to another
    // site in a Referer header.
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    if (OverLimit) {
        // Without this the client could keep its connection open and hold the refuser thread,
        // while others wait for their 503.
        res.set_header("Connection", "close");
        Refuse(res, 503, "too many connections; try again in a moment");
        return R::Handled;
    }
    const std::string host = req.get_header_value("Host");
    bool hostKnown = false;
    // The comparison is exact, port included. A page whose own domain name resolves to this
    // address still sends that name as Host, and so gets 421 before its token is looked at.
    for (const std::string &h : rules.hosts) {
        hostKnown = hostKnown || host == h;
    }
    if (!hostKnown) {
        Refuse(res, 421, "this server is " + rules.hosts.front() + ", not " + host);
        return R::Handled;
    }
    const std::string given = Token_Given(req);
    // No token at all is 401, a wrong one 403, so the page or a script can tell the two apart.
    if (given.empty()) {
        Refuse(res, 401, "no token: open the URL nuvari serve printed");
        return R::Handled;
    }
    if (!Token_Equal(given, rules.token)) {
        Refuse(res, 403, "wrong token: open the URL nuvari serve printed");
        return R::Handled;
    }
    // Reading needs no more than the token, which may come in the query: a link or a browser's
    // EventSource cannot set a header. A route that changes state must therefore be a Post, or it
    // would skip the checks below.
    if (req.method == "GET" || req.method == "HEAD") {
        return R::Unhandled;
    }
    if (req.method != "POST") {
        Refuse(res, 405, "only GET and POST are served");
        return R::Handled;
    }
    // A state change: the token in the header (a form or a link cannot set one),
    // from this server's own page or from no page at all (curl).
    if (!req.has_header(TokenHeader)) {
        Refuse(res, 403, "a command carries the token in the " + std::string(TokenHeader) +
                             " header");
        return R::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != rules.origin) {
        Refuse(res, 403, "a command from another site (" + req.get_header_value("Origin") +
                             ") is refused");
        return R::Handled;
    }
    // A missing header reads as an empty string, so clients that do not send it, such as curl,
    // pass.
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
        Refuse(res, 403, "a command from another site is refused");
        return R::Handled;
    }
    // rfind with position 0 tests for a prefix, so "application/json; charset=utf-8" passes too.
    // An HTML form cannot send this type, and a script on another site needs the browser's
    // preflight first.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        Refuse(res, 415, "a command is JSON: Content-Type: application/json");
        return R::Handled;
    }
    return R::Unhandled;
}

// A member that must be a whole number; false (with the answer made) when it is not.
bool Whole_Get(const JsonValue &body, const char *key, long *value, httplib::Response &res) {
    const JsonValue *v = body.Get(key);
    // The null check must come first. The cast there and back drops a fraction: 2.5 becomes 2 and
    // no longer matches, while 2.0 does. On failure *value keeps what the caller put there.
    if (v == nullptr || v->kind != JsonValue::Number || v->number != static_cast<double>(static_cast<long>(v->number))) {
        Refuse(res, 400, std::string("\"") + key + "\" is wanted, a whole number");
        return false;
    }
    *value = static_cast<long>(v->number);
    return true;
}

// Valid JSON that is not an object, such as an array, is refused as well, then without a parser
// message since wrong is empty. After false the answer is already made and the route just returns.
bool Body_Parse(const httplib::Request &req, JsonValue *body, httplib::Response &res) {
    const std::string wrong = Json_Parse(req.body, body);
    if (!wrong.empty() || body->kind != JsonValue::Object) {
        Refuse(res, 400, "the body is not a JSON object" + (wrong.empty() ? "" : ": " + wrong));
        return false;
    }
    return true;
}

// The handlers keep a reference to live, so it must outlive the server; the token is copied into
// those that need it.
void Routes_Add(httplib::Server &svr, Live &live, const std::string &token, const ServeLimits &limits) {
    for (size_t i = 0; i < ServeAssetCount; ++i) {
        const ServeAsset &a = ServeAssets[i];
        // The index page is registered as "/" and not under its own name.
        const std::string path = std::string(a.path) == "/index.html" ? "/" : a.path;
        svr.Get(path, [&a, token](const httplib::Request &, httplib::Response &res) {
            std::string body(reinterpret_cast<const char *>(a.data), a.size);
            if (std::string(a.path) == "/index.html") {
                // The page names its own files with the token, which they need too.
                for (size_t at = body.find("__TOKEN__"); at != std::string::npos;
                     at = body.find("__TOKEN__", at)) {
                    // 9 is the length of __TOKEN__. The search resumes at the start of the
                    // inserted text, so the token must not contain the placeholder itself, or the
                    // loop would not end.
                    body.replace(at, 9, token);
                }
            }
            res.set_content(body, std::string(a.type) + "; charset=utf-8");
        });
    }
    svr.Get("/api/state", [&live](const httplib::Request &, httplib::Response &res) {
        const Answer a = live.State_Get();
        Json_Answer(res, a.http, a.json);
    });
    svr.Get("/api/events", [&live, limits](const httplib::Request &, httplib::Response &res) {
        std::shared_ptr<Viewer> v = live.Viewer_Add();
        if (v == nullptr) {
            Refuse(res, 503, "too many viewers; close a page first");
            return;
        }
        res.set_header("X-Accel-Buffering", "no");
        // Shared because the provider is a lambda that cannot change its own copies, and httplib
        // may copy it; the count has to last from one call to the next.
        auto quiet = std::make_shared<int>(0); // seconds without an event
        // httplib calls the provider again and again until it returns false or the connection
        // fails. Each call waits at most a second for events, then writes what there is or
        // returns.
        res.set_chunked_content_provider(
            "text/event-stream",
            [v, quiet](size_t, httplib::DataSink &sink) {
                std::deque<std::shared_ptr<const std::string>> out;
                {
                    std::unique_lock<std::mutex> g(v->lock);
                    v->wake.wait_for(g, std::chrono::seconds(1), [&v] {
                        return !v->queue.empty() || v->dropped || Closing.load();
                    });
                    if (v->dropped || Closing.load()) {
                        return false;
                    }
                    // Takes the whole queue and lets go of the lock before writing, so a slow
                    // socket does not block whoever adds events. queued must go to zero in the
                    // same locked step, since it counts the bytes of this queue.
                    out.swap(v->queue);
                    v->queued = 0;
                }
                if (out.empty()) {
                    // Every few quiet seconds a comment, which lets a gone viewer be seen.
                    static const char beat[] = ": still here\n\n";
                    // Calls one to four without an event return true and write nothing; the fifth
                    // writes the comment, as does the tenth. A failed write returns false and ends
                    // the stream. The -1 leaves out the string's closing zero byte.
                    return ++*quiet % 5 != 0 || sink.write(beat, sizeof beat - 1);
                }
                *quiet = 0;
                std::string chunk;
                for (const auto &event : out) {
                    chunk += *event;
                }
                return sink.write(chunk.data(), chunk.size());
            },
            [&live, v](bool) { live.Viewer_Remove(v); });
    });
    svr.Post("/api/channel/start", [&live](const httplib::Request &req, httplib::Response &res) {
        JsonValue body;
        long unit = 0, channel = 0, mode = 0, cycle = 1;
        // Stops at the first failure, whose answer is then already in res; going on would
        // overwrite it with a later one.
        if (!Body_Parse(req, &body, res) || !Whole_Get(body, "unit", &unit, res) ||
            !Whole_Get(body, "channel", &channel, res) || !Whole_Get(body, "mode", &mode, res)) {
            return;
        }
        // Mode 0 needs no cycle: one in the body is not read, and 1 is passed on.
        if (mode != 0 && !Whole_Get(body, "cycle", &cycle, res)) {
            return;
        }
        const Answer a = live.Channel_Start(static_cast<int>(unit), static_cast<int>(channel),
                                            static_cast<int>(mode), cycle);
        Json_Answer(res, a.http, a.json);
    });
    svr.Post("/api/channel/stop", [&live](const httplib::Request &req, httplib::Response &res) {
        JsonValue body;
        long unit = 0, channel = 0;
        if (!Body_Parse(req, &body, res) || !Whole_Get(body, "unit", &unit, res) ||
            !Whole_Get(body, "channel", &channel, res)) {
            return;
        }
        const Answer a = live.Channel_Stop(static_cast<int>(unit), static_cast<int>(channel));
        Json_Answer(res, a.http, a.json);
    });
    svr.Post("/api/record/start", [&live](const httplib::Request &req, httplib::Response &res) {
        JsonValue body;
        if (!Body_Parse(req, &body, res)) {
            return;
        }
        const JsonValue *list = body.Get("channels");
        std::vector<std::pair<int, int>> channels;
        // An empty list passes here and is left to Record_Start to judge.
        if (list == nullptr || list->kind != JsonValue::Array ||
            list->items.size() > RecordChannelsMost) {
            Refuse(res, 400, "\"channels\" is wanted: [[unit, channel], ...], at most " +
                                 std::to_string(RecordChannelsMost));
            return;
        }
        for (const JsonValue &pair : list->items) {
            // The size is checked before items[0] and items[1] are touched.
            if (pair.kind != JsonValue::Array || pair.items.size() != 2 ||
                pair.items[0].kind != JsonValue::Number || pair.items[1].kind != JsonValue::Number) {
                Refuse(res, 400, "each of \"channels\" is [unit, channel]");
                return;
            }
            channels.emplace_back(static_cast<int>(pair.items[0].number),
                                  static_cast<int>(pair.items[1].number));
        }
        const Answer a = live.Record_Start(channels, body.Text_Or("format", "csv"));
        Json_Answer(res, a.http, a.json);
    });
    svr.Post("/api/record/stop", [&live](const httplib::Request &req, httplib::Response &res) {
        JsonValue body;
        if (!Body_Parse(req, &body, res)) {
            return;
        }
        const Answer a = live.Record_Stop(body.Text_Or("name", ""));
        Json_Answer(res, a.http, a.json);
    });
    // Downloads by name only: the name is looked up among this run's
    // finished recordings, never joined to a path.
    svr.Get(R"(/recordings/(.*))", [&live](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1];
        // The pattern's (.*) also matches slashes, so the name is checked before use. It goes into
        // the Content-Disposition header below as well, where a quote would end the file name
        // early.
        if (!Recording_Name_Valid(name)) {
            Refuse(res, 400, "a recording's name is letters, digits, - and _ with one ., "
                             "as the list gives it");
            return;
        }
        const std::string path = live.Recording_Path_Find(name);
        // Shared because the content provider outlives this handler, and an ifstream cannot be
        // copied into it. An empty path simply fails to open; the next line handles both cases.
        auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
        if (path.empty() || !*file) {
            Refuse(res, 404, "no finished recording " + name);
            return;
        }
        // The size is promised to the client before the first byte goes out, which works because a
        // finished recording no longer grows.
        file->seekg(0, std::ios::end);
        const size_t size = static_cast<size_t>(file->tellg());
        file->seekg(0);
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content_provider(size, "application/octet-stream",
                                 [file](size_t offset, size_t length, httplib::DataSink &sink) {
                                     char buffer[65536];
                                     // Seeks on each call, because httplib says where to read
                                     // from, and a range request need not start at 0. One call
                                     // sends at most 65536 bytes: a file of 150000 goes out as
                                     // 65536, 65536 and 18928.
                                     file->seekg(static_cast<std::streamoff>(offset));
                                     file->read(buffer, static_cast<std::streamsize>(
                                                            std::min(length, sizeof buffer)));
                                     const std::streamsize got = file->gcount();
                                     // Reading nothing returns false, which ends the download
                                     // instead of calling again forever.
                                     return got > 0 && sink.write(buffer, static_cast<size_t>(got));
                                 });
    });
}

} // namespace

// The time taken follows the token's length, not the place of the first wrong byte, so it does not
// tell how much of a guess was right. A different length alone makes the result false: "abcd"
// against "abc" matches in all three bytes compared, but differ started at 1.
bool Token_Equal(const std::string &given, const std::string &token) {
    // Every byte of the token is looked at, whatever the given one holds.
    unsigned char differ = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < token.size(); ++i) {
        // A given token that is too short is padded with zeros, so the loop neither reads past its
        // end nor stops early.
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        differ |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
    }
    return differ == 0;
}

// Blocks until the server ends. True means Serve_Stop asked for it; false comes with the reason in
// *error. The port is bound first because the accepted Host values and the printed URL need its
// final number.
bool Serve_Run(Live &live, const std::string &host, int port, const std::string &token,
               const ServeLimits &limits, std::string *error) {
    httplib::Server svr;
    // httplib calls this when it starts to listen, and owns and deletes the pool. Holding limits
    // by reference works because Serve_Run has not returned by then.
    svr.new_task_queue = [&limits] { return new ConnectionPool(limits.connectionsMost, limits.refusersMost); };
    svr.set_payload_max_length(limits.bodyMost);
    svr.set_read_timeout(limits.idleSeconds, 0);
    svr.set_write_timeout(limits.writeSeconds, 0);
    svr.set_keep_alive_timeout(limits.idleSeconds);
    svr.set_tcp_nodelay(true); // an event goes out at once, not after the last one's ACK
    // Port 0 lets the system choose, and bound is then the port it chose. Failure shows as a value
    // that is not positive in both cases.
    const int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        *error = "cannot listen on " + host + ":" + std::to_string(port) +
                 " (in use, or not an address of this machine)";
        return false;
    }
    auto rules = std::make_shared<Rules>();
    rules->token = token;
    const bool v6 = host.find(':') != std::string::npos;
    const std::string portText = std::to_string(bound);
    // A Host header puts an IPv6 address in brackets: ::1 on port 8080 becomes [::1]:8080. This
    // first entry is also the one in the printed URL and in the origin.
    rules->hosts.push_back((v6 ? "[" + host + "]" : host) + ":" + portText);
    if (host == "127.0.0.1" || host == "::1") {
        rules->hosts.push_back("localhost:" + portText);
    }
    rules->origin = "http://" + rules->hosts.front();
    svr.set_pre_routing_handler([rules](const httplib::Request &req, httplib::Response &res) {
        return Rules_Check(*rules, req, res);
    });
    svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // httplib also calls this for errors the routes made themselves; their body is already set
        // and must stay. It fills in the bare ones, such as an unknown path (404) or a body over
        // bodyMost (413).
        if (res.body.empty()) {
            Refuse(res, res.status, res.status == 413 ? "the request is too large"
                                    : res.status == 404 ? "no such page or command"
                                                         : "refused");
        }
    });
    Routes_Add(svr, live, token, limits);
    std::printf("nuvari serve: open http://%s/?token=%s\n", rules->hosts.front().c_str(),
                token.c_str());
    // When stdout is a pipe or a file it is buffered, and the next steps block, so without the
    // flush the URL might not show until the server ends.
    std::fflush(stdout);
    Running = &svr;
    Closing = false;
    const bool served = svr.listen_after_bind();
    Running = nullptr;
    // listen_after_bind can also return false after a requested stop; Closing tells that apart
    // from a real failure.
    if (!served && !Closing.load()) {
        *error = "the server stopped";
        return false;
    }
    return true;
}

// Closing is set before stop(): the pool's shutdown() waits for the open connections, and the
// event streams end by seeing this flag. With no server listening, Running is null and there is
// nothing to stop.
void Serve_Stop() {
    Closing = true;
    if (httplib::Server *svr = Running.load()) {
        svr->stop();
    }
}
