// demo: a short scripted tour of the library on the units that answer,
// everything in this one process (simulated units are fresh in each run).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "channel_view.h"
#include "commands.h"
#include "nuvari_version.h"
#include "fifo_take.h"
#include "recording.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_units.h"

namespace {

struct DemoArgs {
    double seconds = 2; // the recording's length
    std::string out;    // empty: a file in the temporary directory
};

struct ChannelPlan {
    uint8_t mode;
    int32_t cycle;
    const char *what; // the mode as the simulated units define it
};

// The index is the channel number, so each of the ChannelCount channels needs a row here:
// Channels_Start walks them all. Cycles count ticks of the time base, so with the simulated units'
// 1 ms a cycle of 100 is 100 ms.
const ChannelPlan Plans[ChannelCount] = {
    {0, 1, "free counting: the values are one 32-bit count, low half first"},
    {1, 100, "periodic sampling: every 100 ms (pulses, sample number) into the FIFO"},
    {2, 300, "one cycle of 300 ms, then the channel stops by itself"},
};

// This is the channel whose plan row fills the FIFO: step 5 reads it and step 7 records it again
// at a tenth of the planned cycle. At 1 ms a tick, cycle 10 gives an entry each 10 ms, so the
// default 2 s make about 200 entries.
constexpr uint8_t RecordChannel = 1;
constexpr int32_t RecordCycle = 10;

// Tries the IDs from the lowest up and takes the first that opens. The unit is closed again at
// once, because Demo_Run opens it itself as a step of its own; -1 means that none answered.
int16_t First_Unit_Find() {
    for (int16_t id = 0; id < 4; ++id) {
        if (Nuvari_Device_Open(id) == Ok) {
            Nuvari_Device_Close(id);
            return id;
        }
    }
    return -1;
}

// Returns at the first failure and leaves the channels before it running, so the caller has to
// follow with Channels_Stop even then. The call values are filled in before the calls of each
// channel, so on failure they describe the channel that failed; -1 marks a value that does not
// apply.
ResultCode Channels_Start(int16_t id, CallValues *v) {
    for (int c = 0; c < ChannelCount; ++c) {
        const ChannelPlan &p = Plans[c];
        *v = CallValues{id, c, p.mode, p.cycle, -1};
        ResultCode r = Nuvari_Cycle_Set(id, static_cast<uint8_t>(c), p.cycle);
        if (r == Ok) {
            r = Nuvari_Counter_Start(id, static_cast<uint8_t>(c), p.mode);
        }
        if (r != Ok) {
            return r;
        }
        std::printf("   channel %d: cycle %ld, mode %d (%s)\n", c, static_cast<long>(p.cycle),
                    p.mode, p.what);
    }
    return Ok;
}

ResultCode Table_Show(int16_t id, const char *when, CallValues *v) {
    ChannelView views[ChannelCount];
    int channel = 0;
    // On failure the channel set by this read goes into the call values for the status report; on
    // success the caller's values stay as they were.
    const ResultCode r = Channel_Views_Read(id, views, &channel);
    if (r != Ok) {
        *v = CallValues{id, channel, -1, -1, -1};
        return r;
    }
    std::printf("   %s:\n", when);
    Channel_Table_Print(stdout, "     ", id, views, false);
    return Ok;
}

ResultCode Fifo_Show(int16_t id, CallValues *v) {
    int32_t first[FifoReadMost];
    int32_t second[FifoReadMost];
    int delivered = 0;
    *v = CallValues{id, RecordChannel, -1, -1, FifoReadMost};
    const ResultCode r = Fifo_Take(id, RecordChannel, FifoReadMost, first, second, &delivered);
    // Printed before the result is looked at: a read that failed part way has still taken these
    // entries out of the unit's FIFO, and they could not be read again.
    std::printf("   %d entries (pulses in the period, sample number):", delivered);
    for (int i = 0; i < delivered; ++i) {
        std::printf(" (%ld, %ld)", static_cast<long>(first[i]), static_cast<long>(second[i]));
    }
    std::printf("\n");
    return r;
}

// Every channel, also after one fails; the first failure is the result.
ResultCode Channels_Stop(int16_t id, CallValues *v) {
    ResultCode first = Ok;
    for (int c = 0; c < ChannelCount; ++c) {
        const ResultCode r = Nuvari_Counter_Stop(id, static_cast<uint8_t>(c));
        // The call values belong to the first failure, so later ones must not touch them: if
        // channels 0 and 2 both fail, channel 0 is reported.
        if (first == Ok && r != Ok) {
            first = r;
            *v = CallValues{id, c, -1, -1, -1};
        }
    }
    return first;
}

// The recording into a file, through the acquisition engine, then its
// first lines.
int Recording_Show(int16_t id, const DemoArgs &a, const std::string &path, CallValues *v,
                   ResultCode *r) {
    std::string wrong;
    Recording rec;
    RecordingOutput out;
    out.writer = Record_Format_Named("csv")->writerOpen(path, &wrong);
    // The unit is still open here and the library status still Ok, so Demo_Run goes on to close
    // the unit and returns this exit code.
    if (out.writer == nullptr) {
        std::fprintf(stderr, "nuvari demo: %s; give another file with --out\n", wrong.c_str());
        return ExitOutput;
    }
    rec.outputs.push_back(std::move(out));
    RecordingMeta &meta = rec.meta;
    meta.toolVersion = meta.libraryVersion = NUVARI_VERSION;
    meta.host = Host_Name_Get();
    meta.command = Command_Line_Text();
    if (Units_Simulated()) {
        meta.timeBase = 0.001;
        meta.timeBaseFrom = "the simulated units' 1 ms";
    }
    meta.units.push_back(Unit_Meta_Get(id));
    ChannelMeta c;
    c.unit = id;
    c.channel = RecordChannel;
    c.mode = 1;
    c.cycle = RecordCycle;
    meta.channels.push_back(c);
    rec.seconds = a.seconds;
    *v = CallValues{id, RecordChannel, 1, RecordCycle, -1};
    // The engine opens the unit itself, so that it could reopen it.
    Nuvari_Device_Close(id);
    *r = Recording_Run(rec);
    // Demo_Run closes the unit once at its end, whichever way this function returned, so the unit
    // is opened again for it.
    Nuvari_Device_Open(id);
    // Letting go of the writer comes before the file is read back below, so that the preview does
    // not depend on what a writer still holds.
    rec.outputs.clear();
    // A library failure travels in the status, not in the exit code: Demo_Run looks at the status
    // first and reports it with the call values, so this ExitOk does not hide it.
    if (*r != Ok) {
        return ExitOk;
    }
    if (rec.outputFailed) {
        std::fprintf(stderr, "nuvari demo: writing to %s failed\n", path.c_str());
        return ExitOutput;
    }
    Recording_Summary_Print(stdout, "demo", rec, path);
    std::printf("   its first lines after the metadata:\n");
    if (std::FILE *back = std::fopen(path.c_str(), "rb")) {
        char line[400];
        // Only printed lines count towards the six; lines starting with '#' are passed over, and a
        // shorter file ends the loop early.
        for (int n = 0; n < 6 && std::fgets(line, sizeof line, back) != nullptr;) {
            if (line[0] != '#') {
                std::printf("     %s", line);
                ++n;
            }
        }
        std::fclose(back);
    }
    return Recording_Exit(rec);
}

int Demo_Run(const DemoArgs &a) {
    const std::string path =
        a.out.empty() ? (std::filesystem::temp_directory_path() / "nuvari-demo.csv").string()
                      : a.out;
    std::printf("NUVARI demo: the library at work on the units that answer.\n\n");
    std::printf("1. Finding units: trying IDs %d to %d through open and close.\n", UnitIdLeast,
                UnitIdMost);
    const int16_t id = First_Unit_Find();
    if (id < 0) {
        return Units_List(false); // says why none answers
    }
    std::printf("   unit %d answers first.\n", id);
    std::printf("2. Opening unit %d (open goes by the ID a unit reports, not by its place on "
                "the bus).\n",
                id);
    // A nonzero value is the exit code of a failed open. Nothing has been started by then, so
    // there is nothing to stop or close.
    if (const int failed = Unit_Open_Report("demo", id)) {
        return failed;
    }
    // A signal ends the tour between steps: the channels are still stopped
    // and the unit closed (the call under way, then the three stops).
    Interrupt_Catch("demo", "ending after the step under way, with the channels stopped",
                    1 + ChannelCount);
    // Asked before each step: both a failed call and a signal skip the steps that are left, but
    // control still reaches Channels_Stop and the close below.
    auto going = [](ResultCode r) { return r == Ok && !Interrupt_Seen(); };
    CallValues v;
    std::printf("3. Setting each channel's cycle and starting it in its own mode:\n");
    ResultCode r = Channels_Start(id, &v);
    if (going(r)) {
        std::printf("4. Watching the channels count:\n");
        r = Table_Show(id, "just started", &v);
    }
    if (going(r)) {
        // Two waits of 500 ms put about ten 100 ms samples into channel 1's FIFO before step 5,
        // while the single 300 ms cycle of channel 2 ends within the first wait.
        Interrupt_Sleep_Ms(500);
    }
    if (going(r)) {
        r = Table_Show(id, "after 0.5 s", &v);
    }
    if (going(r)) {
        Interrupt_Sleep_Ms(500);
    }
    if (going(r)) {
        r = Table_Show(id, "after 1 s: channel 2 has ended its one cycle", &v);
    }
    if (going(r)) {
        std::printf("5. Reading channel %d's FIFO:\n", RecordChannel);
        r = Fifo_Show(id, &v);
    }
    if (going(r)) {
        std::printf("6. Stopping the channels.\n");
    }
    CallValues stopValues;
    // Runs whatever happened above, since a failure or a signal may have left some channels
    // counting. It has its own call values, so that an earlier failure keeps the ones that belong
    // to it.
    const ResultCode stopped = Channels_Stop(id, &stopValues);
    if (r == Ok && stopped != Ok) {
        r = stopped;
        v = stopValues;
    }
    int exit = ExitOk;
    // Recording comes after the stop because it sets up channel 1 afresh, with another cycle than
    // the tour used.
    if (going(r)) {
        std::printf("7. Recording channel %d in mode 1 at cycle %ld for %.1f s into %s:\n",
                    RecordChannel, static_cast<long>(RecordCycle), a.seconds, path.c_str());
        exit = Recording_Show(id, a, path, &v, &r);
    }
    Nuvari_Device_Close(id);
    // The library status outranks the exit code and the signal: with a failed call, neither of the
    // two endings below is printed.
    if (r != Ok) {
        return Status_Report("demo", r, v);
    }
    if (Interrupt_Seen()) {
        std::printf("Ended by %s: the channels are stopped and unit %d is closed.\n",
                    Interrupt_Name(), id);
        return exit;
    }
    if (exit == ExitOk) {
        std::printf("8. Unit %d closed. Next: `nuvari --help`, and `nuvari record --help` to "
                    "record channels of your own.\n",
                    id);
    }
    return exit;
}

} // namespace

Command Demo_Command_Add(CLI::App &parent) {
    // Shared ownership keeps the arguments alive after this function returns: the parser writes
    // into them later, and the returned action reads them after that.
    auto args = std::make_shared<DemoArgs>();
    CLI::App *sub = parent.add_subcommand(
        "demo", "A short tour on the units that answer (made for the simulated ones): finds "
                "them, opens one, starts its channels in each mode, shows values and FIFO, "
                "records a few seconds, closes.");
    sub->add_option("--duration", args->seconds, "seconds of the recording")
        ->capture_default_str()
        ->check(Number_Range(0.001, 60.0));
    sub->add_option("--out", args->out,
                    "the recording's file (default: nuvari-demo.csv in the temporary "
                    "directory)");
    return {sub, [args] { return Demo_Run(*args); }};
}
