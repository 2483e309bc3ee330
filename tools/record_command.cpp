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
#include "plot.h"
#include "recording.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_limits.h"

namespace {

const char *const Name = "nuvari record";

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
};

// "ID:CH[:MODE[:CYCLE]]", each part a whole number in range; mode -1 and
// cycle 0 where not given. "" when it parses, else what is wrong.
std::string Channel_Spec_Parse(const std::string &spec, int *id, int *channel, int *mode,
                               long *cycle) {
    const long least[] = {UnitIdLeast, 0, 0, CycleLeast};
    const long most[] = {UnitIdMost, ChannelCount - 1, ModeMost, CycleMost};
    const char *names[] = {"unit ID", "channel", "mode", "cycle"};
    long values[] = {0, 0, -1, 0};
    size_t at = 0;
    int parts = 0;
    while (parts < 4) {
        const size_t colon = spec.find(':', at);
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
        if (parts == 4) {
            return spec + ": too many parts (ID:CH, ID:CH:MODE or ID:CH:MODE:CYCLE is wanted)";
        }
    }
    if (parts < 2) {
        return spec + ": no channel (ID:CH is wanted, e.g. 0:1)";
    }
    *id = static_cast<int>(values[0]);
    *channel = static_cast<int>(values[1]);
    *mode = static_cast<int>(values[2]);
    *cycle = values[3];
    return "";
}

// The channels with their modes and cycles; "" or the usage error.
std::string Channels_Plan(const RecordArgs &a, std::vector<RecordedChannel> *channels) {
    for (const std::string &spec : a.channels) {
        int id = 0, channel = 0, mode = -1;
        long cycle = 0;
        const std::string wrong = Channel_Spec_Parse(spec, &id, &channel, &mode, &cycle);
        if (!wrong.empty()) {
            return wrong;
        }
        mode = mode >= 0 ? mode : a.mode;
        cycle = cycle > 0 ? cycle : a.cycle;
        const std::string at = "unit " + std::to_string(id) + " channel " + std::to_string(channel);
        if (mode < 0) {
            return at + " has no mode: give --mode, or ID:CH:MODE";
        }
        if (mode != 0 && cycle == 0) {
            return at + " in mode " + std::to_string(mode) +
                   " has no cycle: give --cycle, or ID:CH:MODE:CYCLE";
        }
        for (const RecordedChannel &c : *channels) {
            if (c.unit == id && c.channel == channel) {
                return at + " is given twice";
            }
        }
        channels->push_back(RecordedChannel{static_cast<int16_t>(id),
                                            static_cast<uint8_t>(channel),
                                            static_cast<uint8_t>(mode),
                                            static_cast<int32_t>(mode == 0 ? 0 : cycle), 0});
    }
    return "";
}

// "rec.csv" split into "rec-unit0-ch1.csv".
std::string Split_Path(const std::string &out, const RecordedChannel &c) {
    const std::filesystem::path path(out);
    const std::string name = path.stem().string() + "-unit" + std::to_string(c.unit) + "-ch" +
                             std::to_string(c.channel) + path.extension().string();
    return (path.parent_path() / name).string();
}

struct Output {
    std::string path; // "-": the standard output
    bool created = false;
    std::unique_ptr<EntryWriter> writer;
};

// Refuses to overwrite without --force; creates each file. 0 or the exit code.
int Outputs_Create(const RecordArgs &a, std::vector<Output> &outputs) {
    std::vector<std::string> paths;
    for (const Output &o : outputs) {
        paths.push_back(o.path);
    }
    if (!a.plot.empty()) {
        paths.push_back(a.plot);
    }
    for (const std::string &path : paths) {
        std::error_code error;
        if (path != "-" && !a.force && std::filesystem::exists(path, error)) {
            std::fprintf(stderr, "%s: %s exists; give --force to overwrite it, or another "
                                 "--out\n",
                         Name, path.c_str());
            return ExitOutput;
        }
    }
    for (Output &o : outputs) {
        if (o.path == "-") {
            o.writer->file = stdout;
            o.writer->where = "the standard output";
            continue;
        }
        o.writer->file = std::fopen(o.path.c_str(), "wb");
        o.writer->where = o.path;
        if (o.writer->file == nullptr) {
            std::fprintf(stderr, "%s: cannot create %s (%s); check that its directory exists "
                                 "and is writable\n",
                         Name, o.path.c_str(), std::strerror(errno));
            return ExitOutput;
        }
        o.created = true;
    }
    return ExitOk;
}

// Closes the files; with `remove` deletes those made (nothing was recorded).
bool Outputs_Close(std::vector<Output> &outputs, bool remove) {
    bool closed = true;
    for (Output &o : outputs) {
        if (o.writer->file == stdout) {
            closed = std::fflush(stdout) == 0 && closed;
        } else if (o.writer->file != nullptr) {
            closed = std::fclose(o.writer->file) == 0 && closed;
        }
        o.writer->file = nullptr;
        if (remove && o.created) {
            std::error_code error;
            std::filesystem::remove(o.path, error);
        }
    }
    return closed;
}

void Units_Close(const std::vector<int16_t> &units) {
    for (int16_t id : units) {
        Nuvari_Device_Close(id);
    }
}

// The exit code of a run: output first, then a failed channel, then losses.
int Outcome_Exit(const Recording &rec, bool outputFailed, bool pipeClosed) {
    if (outputFailed && !pipeClosed) {
        return ExitOutput;
    }
    for (const ChannelTally &t : rec.tallies) {
        if (t.failure != Ok) {
            return Status_Exit_Get(t.failure);
        }
    }
    for (const ChannelTally &t : rec.tallies) {
        if (Tally_Lost_May(t)) {
            return ExitEntriesLost;
        }
    }
    return ExitOk;
}

int Record_Run(const RecordArgs &a) {
    Recording rec;
    const std::string wrong = Channels_Plan(a, &rec.channels);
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
    EntryFormat format = EntryFormat::Csv;
    if (!a.format.empty()) {
        Entry_Format_Parse(a.format, &format); // checked by the command line
    } else if (!Entry_Format_For_Path(a.out, &format)) {
        return Usage_Error(Name, a.out + ": nuvari writes csv, jsonl or json, and the "
                                 "extension says none of them; give --format (or name the "
                                 "file .csv, .jsonl or .json)");
    }
    for (const RecordedChannel &c : rec.channels) {
        if (c.mode == 0) {
            std::fprintf(stderr, "%s: note: mode 0 (free counting) does not fill the FIFO: "
                                 "unit %d channel %d records no entries; `nuvari watch` shows "
                                 "its count\n",
                         Name, c.unit, c.channel);
        }
    }
    std::vector<Output> outputs;
    for (const RecordedChannel &c : rec.channels) {
        if (outputs.empty() || a.split) {
            outputs.push_back(Output{a.split ? Split_Path(a.out, c) : a.out, false,
                                     std::make_unique<EntryWriter>()});
            outputs.back().writer->format = format;
            outputs.back().writer->time = a.time == "iso" ? TimeFormat::Iso : TimeFormat::Seconds;
        }
        rec.writers.push_back(outputs.back().writer.get());
    }
    if (const int failed = Outputs_Create(a, outputs)) {
        Outputs_Close(outputs, true);
        return failed;
    }
    std::vector<int16_t> units;
    for (const RecordedChannel &c : rec.channels) {
        bool have = false;
        for (int16_t id : units) {
            have = have || id == c.unit;
        }
        if (have) {
            continue;
        }
        if (const int failed = Unit_Open_Report("record", c.unit)) {
            Units_Close(units);
            Outputs_Close(outputs, true);
            return failed;
        }
        units.push_back(c.unit);
    }
    // After a signal each unit, on a thread of its own, ends the round under
    // way and stops its channels: two calls a channel of the unit with most.
    int mostOnUnit = 0;
    for (int16_t id : units) {
        int mine = 0;
        for (const RecordedChannel &c : rec.channels) {
            mine += c.unit == id ? 1 : 0;
        }
        mostOnUnit = mine > mostOnUnit ? mine : mostOnUnit;
    }
    Interrupt_Catch("record", "stopping the channels, then the summary", 2 * mostOnUnit);
    rec.seconds = a.seconds;
    rec.progress = Terminal_Is(stderr);
    rec.began = Terminal_Seconds_Now();
    const double beganUnix = Clock_Unix_Now();
    size_t failedAt = 0;
    const ResultCode started = Recording_Channels_Start(rec, &failedAt);
    if (started != Ok) {
        Units_Close(units);
        Outputs_Close(outputs, true);
        CallValues v;
        v.id = rec.channels[failedAt].unit;
        v.channel = rec.channels[failedAt].channel;
        v.mode = rec.channels[failedAt].mode;
        v.cycle = rec.channels[failedAt].cycle;
        return Status_Report("record", started, v);
    }
    bool written = true;
    for (Output &o : outputs) {
        // A file names its channels once they have started: with their start.
        for (size_t i = 0; i < rec.channels.size(); ++i) {
            if (rec.writers[i] == o.writer.get()) {
                o.writer->channels.push_back(rec.channels[i]);
            }
        }
        o.writer->beganUnix = beganUnix;
        written = Entry_Writer_Start(*o.writer, Tool_Version_Get()) && written;
    }
    if (rec.progress) {
        Terminal_Escapes_Enable(stderr);
    }
    const RecordingEnd end = written ? Recording_Run(rec) : RecordingEnd{0, "not begun"};
    if (!written) {
        for (const RecordedChannel &c : rec.channels) {
            Nuvari_Counter_Stop(c.unit, c.channel);
        }
    }
    Units_Close(units);
    bool outputFailed = false;
    bool pipeClosed = false;
    int cause = 0; // errno of the first write that failed
    for (Output &o : outputs) {
        std::vector<ChannelTally> tallies;
        for (size_t i = 0; i < rec.channels.size(); ++i) {
            if (rec.writers[i] == o.writer.get()) {
                tallies.push_back(rec.tallies[i]);
            }
        }
        Entry_Writer_End(*o.writer, end, tallies);
        cause = cause == 0 ? o.writer->error : cause;
        outputFailed = outputFailed || o.writer->failed;
        pipeClosed = pipeClosed || o.writer->pipeClosed;
    }
    outputFailed = !Outputs_Close(outputs, false) || outputFailed;
    if (pipeClosed) {
        std::clearerr(stdout); // a reader that went away ended the run: no failure to report
    }
    std::string where = outputs.front().writer->where;
    if (outputs.size() > 1) {
        where = std::to_string(outputs.size()) + " files (" + outputs.front().path + ", ...)";
    }
    Recording_Summary_Print(stderr, "record", rec, end, where);
    if (outputFailed && !pipeClosed) {
        const std::string why = cause != 0 ? std::string(" (") + std::strerror(cause) + ")" : "";
        std::fprintf(stderr, "%s: writing to %s failed%s; check the free space and any file "
                             "size limit (ulimit -f), then record again\n",
                     Name, where.c_str(), why.c_str());
    }
    int exit = Outcome_Exit(rec, outputFailed, pipeClosed);
    if (exit == ExitEntriesLost) {
        std::fprintf(stderr, "%s: entries may have been lost (see the warnings above)\n",
                     Name);
    }
    if (!a.plot.empty() && written) {
        std::vector<std::string> files;
        for (const Output &o : outputs) {
            files.push_back(o.path);
        }
        const int drawn = Plot_Draw_Report("record", files, a.plot);
        exit = exit == ExitOk ? drawn : exit;
    }
    return exit;
}

} // namespace

Command Record_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<RecordArgs>();
    CLI::App *sub = parent.add_subcommand(
        "record", "Start channels of up to four units, write their FIFO entries to one file "
                  "(or one a channel) as they come, each with the time of its read, and stop "
                  "them after --duration seconds or on Ctrl-C, SIGTERM or SIGHUP. The "
                  "summary goes to stderr; progress shows on a terminal.");
    sub->add_option("CHANNELS", args->channels,
                    "ID:CH, ID:CH:MODE or ID:CH:MODE:CYCLE (e.g. 0:1 2:0:1:10), one or more")
        ->required()
        ->check(CLI::Validator(
            [](std::string &spec) {
                int id = 0, channel = 0, mode = 0;
                long cycle = 0;
                return Channel_Spec_Parse(spec, &id, &channel, &mode, &cycle);
            },
            "ID:CH[:MODE[:CYCLE]]"));
    Mode_Option_Add(sub, &args->mode, "every channel's mode, unless it gives its own: ");
    Cycle_Option_Add(sub, &args->cycle, "every channel's cycle, unless it gives its own; "
                                        "needed for modes 1 and 2: ");
    sub->add_option("--duration", args->seconds, "seconds to record, at most (default: until "
                                                 "Ctrl-C)")
        ->check(Number_Range(0.001, 31.0 * 24 * 3600));
    sub->add_option("--out", args->out, "the file to write; - is the standard output")
        ->capture_default_str();
    sub->add_option("--format", args->format,
                    "csv, jsonl (JSON lines) or json (one document); default: by the file's "
                    "extension (.csv, .jsonl, .json; another is refused), csv without one")
        ->check(CLI::IsMember(Entry_Format_Names()));
    sub->add_option("--time", args->time, "each line's time: seconds after the beginning, or "
                                          "iso (ISO 8601 UTC)")
        ->capture_default_str()
        ->check(CLI::IsMember({"seconds", "iso"}));
    sub->add_flag("--split", args->split, "one file a channel: FILE-unitU-chC.EXT");
    sub->add_flag("--force", args->force, "overwrite files that exist");
    sub->add_option("--plot", args->plot, "draw the recording as an SVG file at the end");
    return {sub, [args] { return Record_Run(*args); }};
}
