// record: channels of up to four units into one file (or one a channel),
// with the time of each read and what the file is.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "nuvari_version.h"
#include "plot.h"
#include "recording.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_limits.h"
#include "tool_units.h"

namespace {

// Registers the record subcommand and carries one recording from the command line to the exit
// code. The CLI library fills a shared RecordArgs, and Record_Run then either hands over to
// Gather_Run (--from) or plans the channels, picks a format, creates the files, asks the units
// what they are and calls Recording_Run. The Recording holds the state these steps share: its meta
// is filled before the run, its outputs by Outputs_Create, and its failure fields are read
// afterwards. A failure between creating the files and the start of the run takes them away again
// through Outputs_Remove. Channel_Spec_Parse and Channels_Option_Add have external linkage, so
// changes to them can reach other commands.
const char *const Name = "nuvari record";

// Several defaults lie outside what their option accepts, so Record_Run can tell that one was left
// out: --tick takes 1e-9 and up and --duration 0.001 and up, which leaves 0 free to mean not
// given.
struct RecordArgs {
    std::vector<std::string> channels; // ID:CH[:MODE[:CYCLE]]
    int mode = -1;                     // -1: each channel gives its own
    long cycle = 0;                    // 0: each channel gives its own
    double seconds = 0;                // 0: until a signal
    std::string out = "-";
    std::string format; // empty: from the file's extension, else CSV
    std::string time = "seconds";
    bool split = false;
    bool force = false;
    std::string plot; // an SVG of the recording at the end
    double tick = 0;  // seconds a cycle step; 0: the simulated units' when on them, else unknown
    int intervalMs = NUVARI_ACQUIRE_POLL_MS_DEFAULT; // mode 0 is read this often
    std::string note;
    GatherArgs gather; // --from: from publishers through an MQTT broker
};

constexpr double SimulatedTick = 0.001; // the simulated units' cycle step

} // namespace

std::string Channel_Spec_Parse(const std::string &spec, int *id, int *channel, int *mode,
                               long *cycle) {
    // The four arrays run in step: index 0 is the unit, 1 the channel, 2 the mode, 3 the cycle. A
    // part that is not given keeps its start value, so "0:1" ends as 0, 1, -1, 0, where mode -1
    // and cycle 0 tell Channels_Plan to use the common options.
    const long least[] = {UnitIdLeast, 0, 0, CycleLeast};
    const long most[] = {UnitIdMost, ChannelCount - 1, ModeMost, CycleMost};
    const char *names[] = {"unit ID", "channel", "mode", "cycle"};
    long values[] = {0, 0, -1, 0};
    size_t at = 0;
    int parts = 0;
    while (parts < 4) {
        const size_t colon = spec.find(':', at);
        // For the last part colon is npos, and substr takes npos as "to the end". In "2:0:1:10"
        // the parts start at 0, 2, 4 and 6.
        const std::string part = spec.substr(at, colon == std::string::npos ? colon : colon - at);
        const WholeParse parsed = Whole_Parse(part, least[parts], most[parts], &values[parts]);
        if (parsed == WholeNotNumber) {
            return spec + ": the " + names[parts] + " " + part + " is not a number (ID:CH, "
                          "ID:CH:MODE or ID:CH:MODE:CYCLE is wanted)";
        }
        if (parsed == WholeOutOfRange) {
            return spec + ": the " + names[parts] + " " + part + " is out of range: " +
                   std::to_string(least[parts]) + " to " + std::to_string(most[parts]);
        }
        ++parts;
        if (colon == std::string::npos) {
            break;
        }
        at = colon + 1;
        // Reached only when a colon followed the part just read, so a fourth part with a colon
        // behind it is refused, even if nothing comes after that colon. The loop condition alone
        // would end quietly and ignore the rest.
        if (parts == 4) {
            return spec + ": too many parts (ID:CH, ID:CH:MODE or ID:CH:MODE:CYCLE is wanted)";
        }
    }
    // One part alone is a unit without a channel. The outputs are written only below this point,
    // so a refused spec leaves the caller's values as they were.
    if (parts < 2) {
        return spec + ": no channel (ID:CH is wanted, e.g. 0:1)";
    }
    *id = static_cast<int>(values[0]);
    *channel = static_cast<int>(values[1]);
    *mode = static_cast<int>(values[2]);
    *cycle = values[3];
    return "";
}

// Turns the specs into entries appended to channels, in the order given, and returns an empty
// string or what is wrong. With --mode 0, "0:1" and "2:0:1:10" become unit 0 channel 1 in mode 0
// with cycle 0, and unit 2 channel 0 in mode 1 with cycle 10. It stops at the first bad spec, with
// the entries before it already appended.
std::string Channels_Plan(const std::vector<std::string> &specs, int everyMode, long everyCycle,
                          std::vector<ChannelMeta> *channels) {
    for (const std::string &spec : specs) {
        int id = 0, channel = 0, mode = -1;
        long cycle = 0;
        const std::string wrong = Channel_Spec_Parse(spec, &id, &channel, &mode, &cycle);
        if (!wrong.empty()) {
            return wrong;
        }
        // What the spec says itself wins. Mode 0 is a real choice, so "not given" is tested as
        // below 0 for the mode, but as 0 for the cycle.
        mode = mode >= 0 ? mode : everyMode;
        cycle = cycle > 0 ? cycle : everyCycle;
        const std::string at = "unit " + std::to_string(id) + " channel " + std::to_string(channel);
        if (mode < 0) {
            return at + " has no mode: give --mode, or ID:CH:MODE";
        }
        // Mode 0 needs no cycle, because its values are read at the poll interval.
        if (mode != 0 && cycle == 0) {
            return at + " in mode " + std::to_string(mode) +
                   " has no cycle: give --cycle, or ID:CH:MODE:CYCLE";
        }
        // The same unit and channel may appear only once, even with another mode or cycle: later
        // lookups such as Channel_Find go by these two numbers alone.
        for (const ChannelMeta &c : *channels) {
            if (c.unit == id && c.channel == channel) {
                return at + " is given twice";
            }
        }
        ChannelMeta c;
        c.unit = static_cast<int16_t>(id);
        c.channel = static_cast<uint8_t>(channel);
        c.mode = static_cast<uint8_t>(mode);
        // A cycle given for mode 0, by its spec or by --cycle, is dropped, so the metadata shows 0
        // for it.
        c.cycle = static_cast<int32_t>(mode == 0 ? 0 : cycle);
        channels->push_back(c);
    }
    return "";
}

CLI::Option *Channels_Option_Add(CLI::App *sub, std::vector<std::string> *specs,
                                 const std::string &after) {
    return sub
        ->add_option("CHANNELS", *specs,
                     "ID:CH, ID:CH:MODE or ID:CH:MODE:CYCLE (e.g. 0:1 2:0:1:10), one or more" +
                         after)
        ->check(CLI::Validator(
            [](std::string &spec) {
                // The numbers parsed here are thrown away; only the message counts, and CLI11
                // takes an empty string as valid. Channels_Plan parses the same text again once
                // --mode and --cycle are known.
                int id = 0, channel = 0, mode = 0;
                long cycle = 0;
                return Channel_Spec_Parse(spec, &id, &channel, &mode, &cycle);
            },
            "ID:CH[:MODE[:CYCLE]]"));
}

namespace {

// "rec.csv" split into "rec-unit0-ch1.csv".
std::string Split_Path(const std::string &out, const ChannelMeta &c) {
    // Only the last extension is split off: "runs/a.b.csv" gives "runs/a.b-unit0-ch1.csv". A name
    // without an extension stays without one, and the directory is kept.
    const std::filesystem::path path(out);
    const std::string name = path.stem().string() + "-unit" + std::to_string(c.unit) + "-ch" +
                             std::to_string(c.channel) + path.extension().string();
    return (path.parent_path() / name).string();
}

// Refuses to overwrite without --force; creates each file. 0 or the exit code.
int Outputs_Create(const RecordArgs &a, const RecordFormat &format,
                   const std::vector<std::string> &paths, Recording &rec) {
    std::vector<std::string> all = paths;
    if (!a.plot.empty()) {
        all.push_back(a.plot);
    }
    // Every path, the plot's included, is checked before the first file is opened, so a refusal
    // here leaves nothing half made.
    for (const std::string &path : all) {
        std::error_code error;
        if (path != "-" && !a.force && std::filesystem::exists(path, error)) {
            std::fprintf(stderr, "%s: %s exists; give --force to overwrite it, or another "
                                 "--out\n",
                         Name, path.c_str());
            return ExitOutput;
        }
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string wrong;
        RecordingOutput o;
        // An output enters rec.outputs only after its writer opened. Outputs_Remove relies on
        // this: the size of rec.outputs says how many of the paths, from the front, were made.
        o.writer = format.writerOpen(paths[i], &wrong);
        if (o.writer == nullptr) {
            std::fprintf(stderr, "%s: %s\n", Name, wrong.c_str());
            return ExitOutput;
        }
        // With --split there is one path for each channel in the same order, so path i belongs to
        // channel i. Otherwise the list stays empty.
        if (a.split) {
            o.channels.push_back(i);
        }
        rec.outputs.push_back(std::move(o));
    }
    return ExitOk;
}

// Removes the files made (those of the outputs, never one that was kept
// for want of --force): nothing was recorded.
void Outputs_Remove(Recording &rec, const std::vector<std::string> &paths) {
    // The count must be taken before the clear, which sets it to 0; the files are closed before
    // they are removed because some systems refuse to delete an open file.
    const size_t made = rec.outputs.size();
    rec.outputs.clear(); // closes them
    for (size_t i = 0; i < made; ++i) {
        std::error_code error;
        if (paths[i] != "-") {
            std::filesystem::remove(paths[i], error);
        }
    }
}

// Each unit once, asked what it is while this process holds it for a
// moment (then let go, so that the acquisition opens it and can reopen it
// when it comes back). 0 or the exit code.
int Units_Describe(RecordingMeta &meta) {
    // Several channels may share a unit, so a unit already in meta.units is skipped: 0:0, 0:1 and
    // 2:0 open unit 0 and unit 2 once each.
    for (const ChannelMeta &c : meta.channels) {
        bool have = false;
        for (const UnitMeta &u : meta.units) {
            have = have || u.id == c.unit;
        }
        if (have) {
            continue;
        }
        // A failure ends the loop at once; the units asked before it have been closed again by
        // then.
        if (const int failed = Unit_Open_Report("record", c.unit)) {
            return failed;
        }
        meta.units.push_back(Unit_Meta_Get(c.unit));
        Nuvari_Device_Close(c.unit);
    }
    return ExitOk;
}

int Record_Run(const RecordArgs &a) {
    // Gathering takes its channels from the publishers, so this branch has to return before the
    // checks below, which demand CHANNELS.
    if (!a.gather.from.empty()) {
        if (!a.channels.empty()) {
            return Usage_Error(Name, "--from gathers what publishers send: give no channels "
                                     "with it");
        }
        if (a.split || !a.plot.empty() || a.tick > 0) {
            return Usage_Error(Name, "--split, --plot and --tick are for recording units here, "
                                     "not with --from");
        }
        const RecordFormat *format =
            a.format.empty() ? Record_Format_For_Path(a.out) : Record_Format_Named(a.format);
        // CSV is assumed only where the name says nothing: standard output or no extension. An
        // extension that matches no format is refused instead of being written as CSV under a
        // misleading name.
        if (format == nullptr &&
            (a.out == "-" || std::filesystem::path(a.out).extension().empty())) {
            format = Record_Format_Named("csv");
        }
        if (format == nullptr) {
            return Usage_Error(Name, a.out + ": the extension names no format nuvari writes; "
                                     "give --format");
        }
        return Gather_Run(a.gather, *format, a.out, a.force, a.seconds, a.time == "iso",
                          a.note);
    }
    // Checked here and not with CLI11's required(), because the same command is valid without
    // channels when --from is given.
    if (a.channels.empty()) {
        return Usage_Error(Name, "CHANNELS is required: give ID:CH[:MODE[:CYCLE]], or --from a "
                                 "broker");
    }
    Recording rec;
    RecordingMeta &meta = rec.meta;
    const std::string wrong = Channels_Plan(a.channels, a.mode, a.cycle, &meta.channels);
    if (!wrong.empty()) {
        return Usage_Error(Name, wrong);
    }
    if (a.split && a.out == "-") {
        return Usage_Error(Name, "--split needs --out FILE: each channel's file is named "
                                    "after it");
    }
    if (!a.plot.empty() && a.out == "-") {
        return Usage_Error(Name, "--plot needs --out FILE: the plot is drawn from the file");
    }
    const RecordFormat *format =
        a.format.empty() ? Record_Format_For_Path(a.out) : Record_Format_Named(a.format);
    if (format == nullptr && (a.out == "-" || std::filesystem::path(a.out).extension().empty())) {
        format = Record_Format_Named("csv"); // the standard output, or a name without extension
    }
    if (format == nullptr) {
        return Usage_Error(Name, a.out + ": nuvari writes " + Record_Format_Names() +
                                 ", and the extension says none of them; give --format (or "
                                 "name the file " + Record_Format_Extensions() + ")");
    }
    std::vector<std::string> paths;
    // Without --split only the first channel adds a path, so there is one file for all. With it,
    // rec.csv and the channels 0:1 and 2:0 give rec-unit0-ch1.csv and rec-unit2-ch0.csv.
    for (const ChannelMeta &c : meta.channels) {
        if (paths.empty() || a.split) {
            paths.push_back(a.split ? Split_Path(a.out, c) : a.out);
        }
    }
    meta.toolVersion = NUVARI_VERSION;
    meta.libraryVersion = NUVARI_VERSION;
    meta.host = Host_Name_Get();
    meta.command = Command_Line_Text();
    meta.note = a.note;
    meta.time = a.time == "iso" ? TimeFormat::Iso : TimeFormat::Seconds;
    meta.pollMs = static_cast<uint32_t>(a.intervalMs);
    // --tick wins over the simulated units' step. With neither, the time base keeps its default,
    // and timeBaseFrom records where a known one came from.
    if (a.tick > 0) {
        meta.timeBase = a.tick;
        meta.timeBaseFrom = "given by --tick";
    } else if (Units_Simulated()) {
        meta.timeBase = SimulatedTick;
        meta.timeBaseFrom = "the simulated units' 1 ms";
    }
    // The files come before the units, so a path that cannot be written is reported before any
    // unit is opened. Outputs_Remove is called even when only some of the files were made.
    if (const int failed = Outputs_Create(a, *format, paths, rec)) {
        Outputs_Remove(rec, paths);
        return failed;
    }
    if (const int failed = Units_Describe(meta)) {
        Outputs_Remove(rec, paths);
        return failed;
    }
    // After a signal each unit's thread stops its channels and drains them:
    // two calls a channel of the unit with most.
    int mostOnUnit = 0;
    // Finds the largest number of recorded channels on one unit. For 0:0, 0:1 and 2:0 that is 2,
    // so Interrupt_Catch is told 4 calls.
    for (const UnitMeta &u : meta.units) {
        int mine = 0;
        for (const ChannelMeta &c : meta.channels) {
            mine += c.unit == u.id ? 1 : 0;
        }
        mostOnUnit = mine > mostOnUnit ? mine : mostOnUnit;
    }
    Interrupt_Catch("record", "stopping the channels, then the summary", 2 * mostOnUnit);
    rec.seconds = a.seconds;
    // Progress is shown only when stderr is a terminal, so a log that stderr is sent to does not
    // fill with it.
    rec.progress = Terminal_Is(stderr);
    if (rec.progress) {
        Terminal_Escapes_Enable(stderr);
    }
    const ResultCode started = Recording_Run(rec);
    // The run did not start, so the files hold no recording and are removed before the failure is
    // reported.
    if (started != Ok) {
        Outputs_Remove(rec, paths);
        CallValues v;
        v.id = rec.startFailure.unit;
        // 255 stands for "no channel" in the failure and becomes -1 for the report. When the
        // failure does name a recorded channel, its mode and cycle go into the message as well.
        v.channel = rec.startFailure.channel == 255 ? -1 : rec.startFailure.channel;
        if (const ChannelMeta *c = Channel_Find(meta, v.id, v.channel)) {
            v.mode = c->mode;
            v.cycle = c->cycle;
        }
        return Status_Report("record", started, v);
    }
    std::string where = a.out == "-" ? "the standard output" : a.out;
    if (paths.size() > 1) {
        where = std::to_string(paths.size()) + " files (" + paths.front() + ", ...)";
    }
    Recording_Summary_Print(stderr, "record", rec, where);
    if (rec.pipeClosed) {
        std::clearerr(stdout); // a reader that went away ended the run: no failure to report
    }
    // A closed pipe is left out, since the reader chose to stop. The system's reason is added only
    // when an error number was kept.
    if (rec.outputFailed && !rec.pipeClosed) {
        const std::string why =
            rec.writeError != 0 ? std::string(" (") + std::strerror(rec.writeError) + ")" : "";
        std::fprintf(stderr, "%s: writing to %s failed%s; check the free space and any file "
                             "size limit (ulimit -f), then record again\n",
                     Name, where.c_str(), why.c_str());
    }
    // Recording_Exit decides the code; the two branches below only add a line that explains it.
    int exit = Recording_Exit(rec);
    if (exit == ExitLeftRunning) {
        std::fprintf(stderr, "%s: %d %s could not be stopped and may still be running (see "
                             "above)\n",
                     Name, rec.leftRunning, rec.leftRunning == 1 ? "channel" : "channels");
    } else if (exit == ExitEntriesLost) {
        std::fprintf(stderr, "%s: entries may have been lost (see the warnings above)\n",
                     Name);
    }
    // The plot is drawn from the written files, so it is skipped after a failed write. Its own
    // result counts only when the recording ended with ExitOk, so a plot that succeeds cannot hide
    // lost entries or a channel left running.
    if (!a.plot.empty() && !rec.outputFailed) {
        const int drawn = Plot_Draw_Report("record", paths, a.plot);
        exit = exit == ExitOk ? drawn : exit;
    }
    return exit;
}

} // namespace

Command Record_Command_Add(CLI::App &parent) {
    // Shared because the options write into it during parsing and the returned lambda reads it
    // later, after this function has ended.
    auto args = std::make_shared<RecordArgs>();
    CLI::App *sub = parent.add_subcommand(
        "record", "Record channels of up to four units into one file (or one a channel) as "
                  "they come: FIFO entries in modes 1 and 2, the values read at --interval in "
                  "mode 0, each with its own time, and every event (a full FIFO, samples "
                  "missing, a unit unplugged and back) in order with them. Stops them after "
                  "--duration seconds or on Ctrl-C, SIGTERM or SIGHUP. The summary goes to "
                  "stderr; progress shows on a terminal.");
    Channels_Option_Add(sub, &args->channels, " (none with --from)");
    Mode_Option_Add(sub, &args->mode, "every channel's mode, unless it gives its own: ");
    Cycle_Option_Add(sub, &args->cycle, "every channel's cycle, unless it gives its own; "
                                        "needed for modes 1 and 2: ");
    // The upper limit is 31 days, 2678400 seconds. Leaving the option out keeps 0, which the range
    // itself does not accept.
    sub->add_option("--duration", args->seconds, "seconds to record, at most (default: until "
                                                 "Ctrl-C)")
        ->check(Number_Range(0.001, 31.0 * 24 * 3600));
    // The default "-" is what makes --split and --plot ask for a file name in Record_Run.
    sub->add_option("--out", args->out, "the file to write; - is the standard output")
        ->capture_default_str();
    sub->add_option("--format", args->format,
                    "csv, jsonl (JSON lines), json (one document) or hdf5 where built with "
                    "HDF5; default: by the file's extension (" + Record_Format_Extensions() +
                    "); csv on the standard output. Long runs belong in .csv, .jsonl or .h5: "
                    "a .json cut by a kill needs nuvari convert")
        ->check(CLI::IsMember(Record_Format_List()));
    sub->add_option("--time", args->time, "each line's time: seconds after the beginning, or "
                                          "iso (ISO 8601 UTC)")
        ->capture_default_str()
        ->check(CLI::IsMember({"seconds", "iso"}));
    sub->add_option("--tick", args->tick,
                    "seconds of one cycle step of the units, for the sample times (cycle x "
                    "tick is the period); default: 0.001 on the simulated units, else unknown "
                    "(no sample_time column)")
        ->check(Number_Range(1e-9, 1.0));
    sub->add_option("--interval", args->intervalMs, "milliseconds between reads of the "
                                                   "channels in mode 0")
        ->capture_default_str()
        ->check(Whole_Range(1, NUVARI_ACQUIRE_MS_MAX));
    sub->add_option("--note", args->note, "a note of yours, kept in the file's metadata");
    sub->add_flag("--split", args->split, "one file a channel: FILE-unitU-chC.EXT");
    sub->add_flag("--force", args->force, "overwrite files that exist");
    sub->add_option("--plot", args->plot, "draw the recording as an SVG file at the end");
    Gather_Options_Add(sub, &args->gather);
    return {sub, [args] { return Record_Run(*args); }};
}
