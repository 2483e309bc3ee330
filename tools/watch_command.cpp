// watch: the three channels of a unit, redrawn in place until Ctrl-C.
#include <cstdio>
#include <memory>

#include "channel_view.h"
#include "commands.h"
#include "status_messages.h"
#include "terminal.h"

namespace {

struct WatchArgs {
    int16_t id = 0;
    int intervalMs = 500;
    int count = 0;  // refreshes; 0: until Ctrl-C
    int mode = -1;  // -1: start nothing
    long cycle = 0; // with mode: 0 leaves the cycles as they are
};

// With --mode, all three channels run for the watch's length.
ResultCode Channels_Start(const WatchArgs &a, CallValues *v) {
    for (int c = 0; c < ChannelCount; ++c) {
        const uint8_t channel = static_cast<uint8_t>(c);
        v->channel = c;
        ResultCode r = Ok;
        if (a.cycle != 0) {
            r = Nuvari_Cycle_Set(a.id, channel, static_cast<int32_t>(a.cycle));
        }
        if (r == Ok) {
            r = Nuvari_Counter_Start(a.id, channel, static_cast<uint8_t>(a.mode));
        }
        if (r != Ok) {
            return r;
        }
    }
    return Ok;
}

int Watch_Run(const WatchArgs &a) {
    if (const int failed = Unit_Open_Report("watch", a.id)) {
        return failed;
    }
    CallValues v;
    v.id = a.id;
    ResultCode r = Ok;
    if (a.mode >= 0) {
        v.mode = a.mode;
        v.cycle = a.cycle != 0 ? a.cycle : -1;
        r = Channels_Start(a, &v);
    }
    const bool redraw = Terminal_Is(stdout);
    if (redraw) {
        Terminal_Escapes_Enable(stdout);
    }
    // After a signal: the read under way, then the stops.
    Interrupt_Catch("watch", a.mode >= 0 ? "stopping the channels" : "ending",
                    1 + (a.mode >= 0 ? ChannelCount : 0));
    int lines = 0;
    for (int n = 0; r == Ok && (a.count == 0 || n < a.count) && !Interrupt_Seen(); ++n) {
        if (n > 0) {
            Interrupt_Sleep_Ms(static_cast<uint32_t>(a.intervalMs));
            if (Interrupt_Seen()) {
                break;
            }
        }
        ChannelView views[ChannelCount];
        int channel = 0;
        r = Channel_Views_Read(a.id, views, &channel);
        if (r != Ok) {
            v = CallValues{};
            v.id = a.id;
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
    for (int c = 0; a.mode >= 0 && c < ChannelCount; ++c) {
        const ResultCode stopped = Nuvari_Counter_Stop(a.id, static_cast<uint8_t>(c));
        if (r == Ok && stopped != Ok) {
            r = stopped;
            v.channel = c;
        }
    }
    Nuvari_Device_Close(a.id);
    return r == Ok ? ExitOk : Status_Report("watch", r, v);
}

} // namespace

Command Watch_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<WatchArgs>();
    CLI::App *sub = parent.add_subcommand("watch", "Show a unit's three channels, redrawn in "
                                                   "place until Ctrl-C.");
    Unit_Option_Add(sub, &args->id);
    sub->add_option("--interval", args->intervalMs, "milliseconds between refreshes")
        ->capture_default_str()
        ->check(Whole_Range(1, 3600 * 1000));
    sub->add_option("--count", args->count, "refreshes before ending; 0: until Ctrl-C")
        ->capture_default_str()
        ->check(Whole_Range(0, 1000000000));
    CLI::Option *mode = Mode_Option_Add(sub, &args->mode, "start all three channels first, "
                                                          "and stop them at the end: ");
    Cycle_Option_Add(sub, &args->cycle, "with --mode: ")->needs(mode);
    return {sub, [args] { return Watch_Run(*args); }};
}
