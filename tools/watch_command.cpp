// watch: the three channels of a unit, redrawn in place until Ctrl-C.
#include <cstdio>
#include <memory>

#include "channel_view.h"
#include "commands.h"
#include "nuvari_acquire.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_units.h"

namespace {

// Filled in by the option parser, so the defaults here are what a run gets when an option is
// absent. Watch_Run relies on two of them: mode -1 selects plain reading, and cycle 0 counts as
// not given.
struct WatchArgs {
    int16_t id = 0;
    int intervalMs = 500;
    int count = 0;  // refreshes; 0: until Ctrl-C
    int mode = -1;  // -1: start nothing, only look
    long cycle = 0; // with mode 1 or 2: the cycle set
};

// Each refresh: what the records so far say of a channel.
struct ChannelLive {
    // Points only at string literals, so nothing is owned or freed. It stays "starting" until a
    // record for the channel sets another state.
    const char *state = "starting";
    long first = 0;
    long second = 0;
    unsigned long long entries = 0;
};

// Folds one record into the rows. Entries and the end record leave the event text alone, so the
// last notable event stays on show however many entries follow it.
void Live_Update(ChannelLive live[ChannelCount], const NuvariRecord &r, std::string *event) {
    if (r.kind != NuvariRecord_Entry && r.kind != NuvariRecord_End) {
        *event = std::string(Nuvari_Record_Kind_Name(r.kind)) +
                 (r.channel != 255 ? " (channel " + std::to_string(r.channel) + ")" : "");
    }
    // Channel 255 addresses the whole unit: a record with 255 updates every row, while one with
    // channel 1 skips rows 0 and 2.
    for (int c = 0; c < ChannelCount; ++c) {
        if (r.channel != 255 && r.channel != c) {
            continue;
        }
        ChannelLive &l = live[c];
        switch (r.kind) {
        case NuvariRecord_Entry:
            l.first = r.first;
            l.second = r.second;
            ++l.entries;
            // An entry proves the channel is delivering, so a row that said "unplugged" goes back
            // to "running" here without needing a record of its own.
            l.state = "running";
            break;
        case NuvariRecord_ChannelStarted: l.state = "running"; break;
        case NuvariRecord_ChannelEnded: l.state = "ended"; break;
        case NuvariRecord_ChannelStopped: l.state = "stopped"; break;
        case NuvariRecord_ChannelLeftRunning: l.state = "LEFT RUNNING"; break;
        case NuvariRecord_UnitUnplugged: l.state = "unplugged"; break;
        case NuvariRecord_UnitFailed: l.state = "failing"; break;
        case NuvariRecord_UnitLost: l.state = "lost"; break;
        default: break;
        }
    }
}

// Returns the number of lines printed, which the caller uses to move the cursor back up. Unit,
// header and event lines make 3, plus one per channel: 6 for three channels. A line added here
// must be added to the return value too.
int Live_Table_Print(int16_t id, const ChannelLive live[ChannelCount], const std::string &event,
                     bool redraw) {
    // The escape erases the rest of the line, so a shorter text, such as "none" after a long
    // event, leaves no remains of the previous table.
    const char *end = redraw ? "\x1b[K\n" : "\n";
    std::printf("unit %d%s", id, end);
    std::printf("channel  status      first  second  entries%s", end);
    for (int c = 0; c < ChannelCount; ++c) {
        std::printf("%7d  %-7s  %8ld  %6ld  %7llu%s", c, live[c].state, live[c].first,
                    live[c].second, live[c].entries, end);
    }
    std::printf("last event: %s%s", event.empty() ? "none" : event.c_str(), end);
    std::fflush(stdout);
    return 3 + ChannelCount;
}

// With --mode: the three channels run on an acquisition, which stops them
// at the end and picks the unit up again when it comes back.
int Watch_Acquire(const WatchArgs &a) {
    NuvariAcquisition *acq = nullptr;
    NuvariConsumer *consumer = nullptr;
    ResultCode r = Nuvari_Acquisition_Create(&acq);
    if (r == Ok && Units_Simulated()) {
        r = Nuvari_Acquisition_TimeBase_Set(acq, 0.001);
    }
    // The result is part of the loop condition, so the first channel refused ends the loop and its
    // code reaches the report below.
    for (int c = 0; r == Ok && c < ChannelCount; ++c) {
        // Mode 0 takes no cycle from the user, so the minimum is passed. For the other modes
        // Watch_Run has already turned away a cycle of 0.
        r = Nuvari_Acquisition_Channel_Add(acq, a.id, static_cast<uint8_t>(c),
                                           static_cast<uint8_t>(a.mode),
                                           a.mode == 0 ? NUVARI_CYCLE_MIN
                                                       : static_cast<int32_t>(a.cycle));
    }
    if (r == Ok) {
        r = Nuvari_Consumer_Create(acq, 65536, &consumer);
    }
    if (r == Ok) {
        r = Nuvari_Acquisition_Start(acq);
    }
    CallValues v;
    v.id = a.id;
    v.mode = a.mode;
    v.cycle = a.cycle;
    if (r != Ok) {
        Nuvari_Acquisition_Destroy(acq);
        if (r == DeviceNotFound) {
            Units_None_Explain("watch");
        }
        return Status_Report("watch", r, v);
    }
    const bool redraw = Terminal_Is(stdout);
    if (redraw) {
        Terminal_Escapes_Enable(stdout);
    }
    // After a signal the acquisition stops the three channels and drains them.
    Interrupt_Catch("watch", "stopping the channels", 2 * ChannelCount);
    ChannelLive live[ChannelCount];
    std::string event;
    NuvariRecord records[512];
    uint32_t n = 0;
    int lines = 0;
    bool ended = false;
    // The first pass does not wait, so a count of 3 at 500 ms sleeps twice, about 1000 ms in all.
    // A signal during the sleep still lets this pass pull and print once more.
    for (int refresh = 0; !ended && (a.count == 0 || refresh < a.count) && !Interrupt_Seen();
         ++refresh) {
        if (refresh > 0) {
            Interrupt_Sleep_Ms(static_cast<uint32_t>(a.intervalMs));
        }
        ResultCode pulled = Ok;
        // Pulls until nothing is waiting, so the table shows the newest state. With 1200 records
        // waiting, batches of at most 512 need three rounds or more, then an empty one ends the
        // loop.
        while ((pulled = Nuvari_Consumer_Pull(consumer, records, 512, &n, 0)) == Ok && n > 0) {
            for (uint32_t i = 0; i < n; ++i) {
                Live_Update(live, records[i], &event);
            }
        }
        // Only noted here, not acted on at once, so the records pulled just before the end still
        // appear in a last table.
        ended = pulled == AcquireEnded;
        if (redraw && lines > 0) {
            std::printf("\x1b[%dA", lines); // back to the table's first line
        } else if (lines > 0) {
            std::printf("\n");
        }
        lines = Live_Table_Print(a.id, live, event, redraw);
        if (std::ferror(stdout)) {
            break; // the output takes nothing more: said, as exit 3, at the end
        }
    }
    // Reached however the loop ended: count, signal, end of the acquisition or failed output. The
    // stop comes before the destroy because it supplies the number of channels left running, which
    // decides the exit code.
    int32_t left = 0;
    Nuvari_Acquisition_Stop(acq, &left);
    Nuvari_Acquisition_Destroy(acq);
    if (left > 0) {
        std::fprintf(stderr, "nuvari watch: %d %s of unit %d could not be stopped and may still "
                             "be running; stop them with `nuvari stop` once the unit answers\n",
                     left, left == 1 ? "channel" : "channels", a.id);
        return ExitLeftRunning;
    }
    return ExitOk;
}

int Watch_Run(const WatchArgs &a) {
    if (a.mode >= 0) {
        // Checked before anything is opened or started, so a missing cycle costs only a usage
        // error.
        if (a.mode != 0 && a.cycle == 0) {
            return Usage_Error("nuvari watch", "--mode " + std::to_string(a.mode) +
                                                   " needs --cycle: the channels are set and "
                                                   "started");
        }
        return Watch_Acquire(a);
    }
    // A nonzero value is already the exit code and is passed on as it is; zero means the unit can
    // be read.
    if (const int failed = Unit_Open_Report("watch", a.id)) {
        return failed;
    }
    CallValues v;
    v.id = a.id;
    ResultCode r = Ok;
    const bool redraw = Terminal_Is(stdout);
    if (redraw) {
        Terminal_Escapes_Enable(stdout);
    }
    // After a signal: the read under way.
    Interrupt_Catch("watch", "ending", 1);
    int lines = 0;
    for (int n = 0; r == Ok && (a.count == 0 || n < a.count) && !Interrupt_Seen(); ++n) {
        if (n > 0) {
            Interrupt_Sleep_Ms(static_cast<uint32_t>(a.intervalMs));
            // Checked again after the wait, so a signal during the sleep ends the command without
            // another read of the unit.
            if (Interrupt_Seen()) {
                break;
            }
        }
        ChannelView views[ChannelCount];
        int channel = 0;
        // On failure the channel number goes into the report and the views are not printed.
        r = Channel_Views_Read(a.id, views, &channel);
        if (r != Ok) {
            v.channel = channel;
            break;
        }
        if (redraw && lines > 0) {
            std::printf("\x1b[%dA", lines); // back to the table's first line
        } else if (lines > 0) {
            std::printf("\n");
        }
        lines = Channel_Table_Print(stdout, "", a.id, views, redraw);
        if (std::ferror(stdout)) {
            break; // the output takes nothing more: said, as exit 3, at the end
        }
    }
    // Every way out of the loop comes through here, so the unit is closed before the result is
    // reported. A signal or failed output leaves r at Ok.
    Nuvari_Device_Close(a.id);
    return r == Ok ? ExitOk : Status_Report("watch", r, v);
}

} // namespace

Command Watch_Command_Add(CLI::App &parent) {
    // Parsing writes to these fields after this function has returned. The lambda's copy of the
    // shared pointer keeps them alive until the command runs.
    auto args = std::make_shared<WatchArgs>();
    CLI::App *sub = parent.add_subcommand("watch", "Show a unit's three channels, redrawn in "
                                                   "place until Ctrl-C.");
    Unit_Option_Add(sub, &args->id);
    // One millisecond to one hour; the lower bound also keeps the later cast to unsigned from
    // seeing a negative number.
    sub->add_option("--interval", args->intervalMs, "milliseconds between refreshes")
        ->capture_default_str()
        ->check(Whole_Range(1, 3600 * 1000));
    sub->add_option("--count", args->count, "refreshes before ending; 0: until Ctrl-C")
        ->capture_default_str()
        ->check(Whole_Range(0, 1000000000));
    CLI::Option *mode = Mode_Option_Add(sub, &args->mode, "record all three channels in this "
                                                          "mode (an acquisition: stopped at "
                                                          "the end, picked up again when the "
                                                          "unit comes back): ");
    // The parser refuses --cycle without --mode. The reverse, mode 1 or 2 without a cycle, depends
    // on the mode's value and is caught in Watch_Run.
    Cycle_Option_Add(sub, &args->cycle, "with --mode 1 or 2: ")->needs(mode);
    return {sub, [args] { return Watch_Run(*args); }};
}
