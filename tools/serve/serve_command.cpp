// serve: the live view in the browser. Listens on loopback unless told
// otherwise, prints the URL with its token, and runs until Ctrl-C.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "commands.h"
#include "serve_from.h"
#include "serve_live.h"
#include "serve_server.h"
#include "status_messages.h"
#include "terminal.h"

namespace {

const char *const Name = "nuvari serve";

struct ServeArgs {
    std::string listen = "127.0.0.1:8600";
    std::string records = "nuvari-recordings";
    // The default is held in bytes by LiveSettings and shown in KiB here; Serve_Command_Run shifts
    // it back.
    long viewerKib = static_cast<long>(LiveSettings{}.viewerBytesMost >> 10);
    long writeSeconds = ServeLimits{}.writeSeconds;
    GatherArgs from; // --from: publishers' units through a broker, none of this host's
    bool brokerOptions = false; // one of the options that go with --from was given
};

// 32 random bytes as hex: the token every request must carry.
std::string Token_Make() {
    std::random_device random;
    std::string token;
    static const char hex[] = "0123456789abcdef";
    // Each draw gives one byte, written as two digits: 0xa7 becomes "a7", so the token has 64
    // characters.
    for (int i = 0; i < 32; ++i) {
        const unsigned byte = random() & 0xff;
        token += hex[byte >> 4];
        token += hex[byte & 15];
    }
    return token;
}

// "HOST:PORT" or "[V6]:PORT"; "" when it parses, else what is wrong.
std::string Listen_Parse(const std::string &text, std::string *host, int *port) {
    // The last colon divides host and port, since a V6 address has colons of its own: "[::1]:8600"
    // gives "[::1]" and "8600", and the brackets come off below. A colon in first place means no
    // host and is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return "--listen " + text + ": HOST:PORT is wanted, e.g. 127.0.0.1:8600";
    }
    *host = text.substr(0, colon);
    if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
        *host = host->substr(1, host->size() - 2);
    }
    long value = 0;
    if (Whole_Parse(text.substr(colon + 1), 0, 65535, &value) != WholeOk) {
        return "--listen " + text + ": the port is a number 0 to 65535 (0: any free one)";
    }
    *port = static_cast<int>(value);
    // Compared after the brackets are off, so "[::]:8600" is caught as well.
    if (*host == "0.0.0.0" || *host == "::" || host->empty()) {
        return "--listen " + text + ": give the one address to listen on, not every "
               "address: each request's Host header must name it";
    }
    return "";
}

// Settles all that can fail early, then leaves serving to a thread of its own while this one waits
// for Ctrl-C and looks for units. Listen errors end with ExitUsage, a folder that cannot be made
// with ExitOutput, and a feed that does not start with the code it reports.
int Serve_Command_Run(const ServeArgs &a) {
    std::string host;
    int port = 0;
    const std::string wrong = Listen_Parse(a.listen, &host, &port);
    if (!wrong.empty()) {
        return Usage_Error(Name, wrong);
    }
    // With an error_code the call does not throw. Its return value is no use here, being false for
    // a folder that already exists, so the error and the folder itself are tested.
    std::error_code error;
    std::filesystem::create_directories(a.records, error);
    if (error || !std::filesystem::is_directory(a.records)) {
        std::fprintf(stderr, "%s: cannot make the folder %s for recordings\n", Name,
                     a.records.c_str());
        return ExitOutput;
    }
    // Refused rather than ignored: without --from these options would have no effect and the user
    // would not learn why.
    if (a.from.from.empty() && a.brokerOptions) {
        return Usage_Error(Name, "--topic, --session, --ca-file and --credentials go with "
                                 "--from mqtt://HOST[:PORT]");
    }
    LiveSettings settings;
    settings.recordsDir = a.records;
    // KiB to bytes: the least allowed, 64, becomes 65536.
    settings.viewerBytesMost = static_cast<size_t>(a.viewerKib) << 10;
    settings.from = a.from.from;
    ServeLimits limits;
    limits.writeSeconds = static_cast<int>(a.writeSeconds);
    // Declared before the feed, which is started with a reference to it, so on every return the
    // feed is destroyed first.
    Live live(settings);
    ServeFeedHandle feed;
    if (!a.from.from.empty()) {
        int failed = 0;
        std::string why;
        feed = Serve_Feed_Start(live, a.from, &failed, &why);
        if (feed == nullptr) {
            std::fprintf(stderr, "%s: %s\n", Name, why.c_str());
            return failed;
        }
    }
    Interrupt_Catch("serve", "stopping the channels and ending the recordings", 2 * 12);
    // Written by the server thread and read only after the join, so it needs no lock; served is
    // atomic because the loop below reads it while that thread runs.
    std::string failure;
    // Starts true, or the loop could end before the server has had its chance to start.
    std::atomic<bool> served{true};
    // The thread uses this function's locals by reference, so no return may come between here and
    // the join.
    std::thread server([&] {
        served = Serve_Run(live, host, port, Token_Make(), limits, &failure);
        if (!served) {
            Serve_Stop();
        }
    });
    // The units nobody here holds are looked at while a page is open.
    while (!Interrupt_Seen() && served) {
        Interrupt_Sleep_Ms(1000);
        // served is read again because the server may have failed during the sleep. With a feed
        // the view shows publishers' units, so this host's are not scanned.
        if (served && feed == nullptr && live.Viewed()) {
            live.Units_Scan();
        }
    }
    // Must come before the join, which waits for Serve_Run to return.
    Serve_Stop();
    server.join();
    feed.reset(); // nothing more arrives while the recordings end
    if (!served) {
        std::fprintf(stderr, "%s: %s\n", Name, failure.c_str());
        return ExitUsage;
    }
    std::fprintf(stderr, "%s: stopped (%s)\n", Name, Interrupt_Name());
    return ExitOk;
}

} // namespace

Command Serve_Command_Add(CLI::App &parent) {
    // Shared because CLI11 writes to these members when it parses, after this function has
    // returned; the callback below holds a copy of the pointer and so keeps them alive until the
    // command runs.
    auto args = std::make_shared<ServeArgs>();
    CLI::App *sub = parent.add_subcommand(
        "serve", "Serve the live view in the browser: every unit, start and stop channels, "
                 "their values plotted live, recordings to download. Prints the URL to open "
                 "(with its token); runs until Ctrl-C. The same commands are an HTTP API (see "
                 "docs/serve.md).");
    // capture_default_str takes the member's present value for the help text, so the defaults
    // belong in ServeArgs and not after this call.
    sub->add_option("--listen", args->listen, "HOST:PORT to listen on; loopback unless you "
                                              "name another address of this machine; port 0: "
                                              "any free one")
        ->capture_default_str();
    sub->add_option("--records", args->records, "the folder recordings are written to and "
                                                "downloaded from")
        ->capture_default_str();
    // How long a viewer may fall behind before it is dropped: more for a
    // slow link, less to bound the server's memory.
    sub->add_option("--viewer-queue", args->viewerKib, "KiB of events that may wait for one "
                                                       "viewer; a viewer further behind is "
                                                       "dropped (its page reconnects)")
        ->capture_default_str()
        ->check(Whole_Range(64, 1 << 20));
    sub->add_option("--write-timeout", args->writeSeconds, "seconds a write to a client may "
                                                           "block before the client is dropped")
        ->capture_default_str()
        ->check(Whole_Range(1, 600));
    // Fills args->from, whose from member decides in Serve_Command_Run between a broker and this
    // host's units.
    Broker_Options_Add(sub, &args->from,
                       "show what nuvari publish sends through this MQTT broker "
                       "(mqtt://HOST[:PORT] or mqtts://...) instead of this host's units: each "
                       "publisher's units, plotted and recorded with the publisher as a column; "
                       "their channels are started and stopped on their hosts");
    return {sub, [args, sub] {
        // Counted when the command runs, as only then has the command line been parsed. CLI11
        // throws for a name it does not know, so these four must match options that sub has.
        size_t given = 0;
        for (const char *name : {"--topic", "--session", "--ca-file", "--credentials"}) {
            given += sub->count(name);
        }
        args->brokerOptions = given > 0;
        return Serve_Command_Run(*args);
    }};
}
