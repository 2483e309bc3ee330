// start, stop and fifo: commands that change a channel or take its entries.
#include <cstdio>
#include <memory>
#include <string>

#include "commands.h"
#include "fifo_take.h"
#include "nuvari.h"
#include "status_messages.h"
#include "tool_limits.h"

namespace {

// The channel is an int so that the option parses it as a number; its range check makes the later
// casts to uint8_t lossless.
struct ChannelArgs {
    int16_t id = 0;
    int channel = 0;
};

// Gathers what a failure report may name; callers add the mode, cycle or count that belongs to the
// call that failed.
CallValues Values_Of(const ChannelArgs &a) {
    CallValues v;
    v.id = a.id;
    v.channel = a.channel;
    return v;
}

struct StartArgs {
    ChannelArgs at;
    int mode = 0;
    long cycle = 0; // 0: leave the cycle as it is
};

// Opens the unit, sets the cycle if one was given, starts the channel, and closes the unit before
// reporting, so both outcomes leave it closed. With --mode 1 --cycle 50 the cycle is set to 50
// first and the channel then starts in mode 1; without --cycle only the start is sent.
int Start_Run(const StartArgs &a) {
    if (const int failed = Unit_Open_Report("start", a.at.id)) {
        return failed;
    }
    const uint8_t channel = static_cast<uint8_t>(a.at.channel);
    CallValues v = Values_Of(a.at);
    ResultCode r = Ok;
    if (a.cycle != 0) {
        v.cycle = a.cycle;
        r = Nuvari_Cycle_Set(a.at.id, channel, static_cast<int32_t>(a.cycle));
    }
    // A refused cycle skips the start, so r still holds the code of the call that failed.
    if (r == Ok) {
        // From here a failure concerns the start, so the report's values swap the cycle for the
        // mode.
        v.cycle = -1;
        v.mode = a.mode;
        r = Nuvari_Counter_Start(a.at.id, channel, static_cast<uint8_t>(a.mode));
    }
    Nuvari_Device_Close(a.at.id);
    if (r != Ok) {
        return Status_Report("start", r, v);
    }
    std::printf("unit %d channel %d started in mode %d", a.at.id, a.at.channel, a.mode);
    if (a.cycle != 0) {
        std::printf(", cycle %ld", a.cycle);
    }
    std::printf("\n");
    return ExitOk;
}

int Stop_Run(const ChannelArgs &a) {
    if (const int failed = Unit_Open_Report("stop", a.id)) {
        return failed;
    }
    const ResultCode r = Nuvari_Counter_Stop(a.id, static_cast<uint8_t>(a.channel));
    // Closed before r is looked at, so a failed stop does not leave the unit open.
    Nuvari_Device_Close(a.id);
    if (r != Ok) {
        return Status_Report("stop", r, Values_Of(a));
    }
    std::printf("unit %d channel %d stopped\n", a.id, a.channel);
    return ExitOk;
}

struct FifoArgs {
    ChannelArgs at;
    int count = FifoReadMost;
    std::string format = "csv";
};

// The entries as CSV under a header line, or as JSON lines.
bool Entries_Print(const int32_t *first, const int32_t *second, int count, bool csv) {
    if (csv) {
        std::fputs("entry,first,second\n", stdout);
    }
    for (int i = 0; i < count; ++i) {
        // Both formats take the same three arguments in the same order, so a changed field must be
        // changed in both. Entries count from 0 within this call.
        std::printf(csv ? "%d,%ld,%ld\n" : "{\"entry\":%d,\"first\":%ld,\"second\":%ld}\n", i,
                    static_cast<long>(first[i]), static_cast<long>(second[i]));
    }
    // The flush brings out a failure still hidden in the buffer; ferror remembers one from an
    // earlier printf whose result was not looked at.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

// Takes the entries, closes the unit, prints what arrived, and only then looks at the result of
// the taking. If 10 were asked for and 4 came before an error, the 4 are printed and the error is
// reported after them.
int Fifo_Run(const FifoArgs &a) {
    if (const int failed = Unit_Open_Report("fifo", a.at.id)) {
        return failed;
    }
    int32_t first[FifoReadMost];
    int32_t second[FifoReadMost];
    // Starts at 0 so that a failure that delivers nothing prints no entries from the unset arrays.
    int delivered = 0;
    const ResultCode r = Fifo_Take(a.at.id, static_cast<uint8_t>(a.at.channel),
                                   static_cast<int16_t>(a.count), first, second, &delivered);
    Nuvari_Device_Close(a.at.id);
    // Entries that arrived are out of the unit: they are shown even after a failure.
    if (!Entries_Print(first, second, delivered, a.format == "csv")) {
        // Lost output outranks a failed read: this exit code is returned even when r is not Ok.
        std::fprintf(stderr, "nuvari fifo: writing to the standard output failed: the entries "
                             "taken out of the FIFO are lost\n");
        return ExitOutput;
    }
    if (r != Ok) {
        CallValues v = Values_Of(a.at);
        v.count = a.count;
        return Status_Report("fifo", r, v);
    }
    return ExitOk;
}

} // namespace

Command Start_Command_Add(CLI::App &parent) {
    // Shared between the options, which write into it during the parse, and the returned function,
    // whose copy of the pointer keeps it alive after this function returns.
    auto args = std::make_shared<StartArgs>();
    CLI::App *sub = parent.add_subcommand("start", "Set a channel's mode (and cycle) and "
                                                   "start it.");
    Channel_Options_Add(sub, &args->at.id, &args->at.channel);
    Mode_Option_Add(sub, &args->mode)->required();
    // Not required: without it the cycle stays 0, which Start_Run takes as leaving it alone.
    Cycle_Option_Add(sub, &args->cycle);
    sub->footer(RunsNote);
    return {sub, [args] { return Start_Run(*args); }};
}

Command Stop_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<ChannelArgs>();
    CLI::App *sub = parent.add_subcommand("stop", "Stop a channel.");
    Channel_Options_Add(sub, &args->id, &args->channel);
    sub->footer(RunsNote);
    return {sub, [args] { return Stop_Run(*args); }};
}

Command Fifo_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<FifoArgs>();
    CLI::App *sub = parent.add_subcommand("fifo", "Take up to --count entries out of a "
                                                  "channel's FIFO and print them.");
    Channel_Options_Add(sub, &args->at.id, &args->at.channel);
    // The upper limit is also the size of Fifo_Run's arrays, so a checked count cannot overrun
    // them.
    sub->add_option("--count", args->count, "entries to take")
        ->capture_default_str()
        ->check(Whole_Range(1, FifoReadMost));
    sub->add_option("--format", args->format, "csv (with a header line) or jsonl")
        ->capture_default_str()
        ->check(CLI::IsMember({"csv", "jsonl"}));
    sub->footer(RunsNote);
    return {sub, [args] { return Fifo_Run(*args); }};
}
