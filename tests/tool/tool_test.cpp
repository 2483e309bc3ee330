// The nuvari tool run as a process against simulated units: exit codes,
// messages, and recordings checked against what the unit model produces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nuvari_simulated/simulated_bus.h>

#include "nuvari_version.h"

#include "status_messages.h"
#include "tool_process.h"

namespace {

using Args = std::vector<std::string>;

// One row without an event. The last two values depend on the mode: for a sampled channel `first`
// is the pulses of one period and `second` the unit's own sample number, while in mode 0 they are
// the low and high 16 bits of one running count.
struct Entry {
    double time;       // host time
    double sampleTime; // -1 where the row has none
    int unit;
    int channel;
    long long index;   // sample index; -1 where the row has none
    long first;
    long second;
};

// One row whose event column is filled. An empty count is read as 0, and the call column is
// checked for being there but not kept.
struct Event {
    double time;
    int unit;    // -1 for none
    int channel; // -1 for none
    std::string what;
    long long count;
    std::string status;
};

// A CSV recording read back: its `#` lines by key, its entries and events.
// Every line must be whole and well formed, the metadata before the columns.
struct CsvRecording {
    // A multimap, because a key such as `channel` stands once for each channel. Equal keys keep
    // the order they were inserted in, so walking them gives the lines in file order.
    std::multimap<std::string, std::string> meta;
    std::vector<Entry> entries;
    std::vector<Event> events;
    // Whether the header names a sample_time column. It decides how many fields a row must have.
    bool sampleTimes = false;
};

// Cuts at each comma and keeps empty fields, the last one too: "a,,b," gives "a", "", "b" and "".
// Quotes have no meaning here, so a comma inside a value adds a field and fails the count in
// Csv_Parse.
std::vector<std::string> Fields_Split(const std::string &line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (;;) {
        const size_t comma = line.find(',', at);
        // Without a further comma the length is npos, which substr takes as the rest of the line.
        fields.push_back(line.substr(at, comma == std::string::npos ? comma : comma - at));
        if (comma == std::string::npos) {
            return fields;
        }
        at = comma + 1;
    }
}

// Sorts the lines into three kinds: `# ` lines go to `meta` wherever they stand, the first other
// line has to be the header, and what follows it is rows. The checks are EXPECTs, so parsing goes
// on after a failure and the caller still gets what could be read. A field that should be a number
// and is not makes std::stod and its kin throw, which fails the test.
CsvRecording Csv_Parse(const std::string &text) {
    CsvRecording r;
    std::istringstream in(text);
    std::string line;
    bool columns = false;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            const size_t colon = line.find(": ");
            // For "# began: X" the colon is at 7, so the key is the 5 characters from 2 and the
            // value starts at 9. The first ": " divides the line, so a value may hold more of
            // them. Without one, the length wraps to a huge number that substr cuts down to the
            // rest of the line, and the value is empty.
            r.meta.emplace(line.substr(2, colon - 2),
                           colon == std::string::npos ? "" : line.substr(colon + 2));
            continue;
        }
        if (!columns) {
            // The header tells which of the two layouts the file has, and is then compared whole
            // with that layout, so a renamed or moved column fails here and not as a strange value
            // later.
            r.sampleTimes = line.find(",sample_time,") != std::string::npos;
            EXPECT_EQ(line, std::string("host_time,") + (r.sampleTimes ? "sample_time," : "") +
                                "unit,channel,sample_index,first,second,event,count,call,status");
            columns = true;
            continue;
        }
        std::vector<std::string> f = Fields_Split(line);
        // An empty field is put where sample_time would be, so that one set of positions serves
        // both layouts: 2 unit, 3 channel, 4 sample index, 5 first, 6 second, 7 event, 8 count, 10
        // status.
        if (!r.sampleTimes && f.size() == 10) {
            f.insert(f.begin() + 1, "");
        }
        EXPECT_EQ(f.size(), 11u) << "line: " << line;
        // The failure is already reported; going on with a short row would read past the end of
        // `f`.
        if (f.size() != 11) {
            continue;
        }
        auto number = [](const std::string &t, double none) {
            return t.empty() ? none : std::stod(t);
        };
        // The event column alone tells the kinds apart. Entries need a unit, a channel and both
        // values, as std::stoi and std::stol throw on an empty field; events may leave the unit
        // and channel empty.
        if (f[7].empty()) {
            r.entries.push_back(Entry{std::stod(f[0]), number(f[1], -1), std::stoi(f[2]),
                                      std::stoi(f[3]), f[4].empty() ? -1 : std::stoll(f[4]),
                                      std::stol(f[5]), std::stol(f[6])});
        } else {
            r.events.push_back(Event{std::stod(f[0]), f[2].empty() ? -1 : std::stoi(f[2]),
                                     f[3].empty() ? -1 : std::stoi(f[3]), f[7],
                                     f[8].empty() ? 0 : std::stoll(f[8]), f[10]});
        }
    }
    // Empty text fails here, for it has no header. The check after it catches a last line cut
    // short, which std::getline would hand over like any other.
    EXPECT_TRUE(columns) << text;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is whole";
    return r;
}

// Picks one channel's rows and keeps their order in the file, which Samples_Check relies on when
// it compares each entry with its position.
std::vector<Entry> Channel_Entries(const std::vector<Entry> &all, int unit, int channel) {
    std::vector<Entry> mine;
    for (const Entry &e : all) {
        if (e.unit == unit && e.channel == channel) {
            mine.push_back(e);
        }
    }
    return mine;
}

// What the model promises for periodic sampling and one-cycle runs: sample
// numbers 1, 2, 3 ... without a gap or a repeat, and periods whose pulses
// add up to floor(n * period * rate); read times that never go back.
void Samples_Check(const std::vector<Entry> &entries, uint32_t rate, long cycle) {
    long pulses = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        // `index` is the number the tool wrote and `second` the one the unit gave. Both have to
        // equal the position counted from 1, so an entry dropped or doubled on either side shows
        // at the first place where it happens.
        ASSERT_EQ(entries[i].index, static_cast<long long>(i + 1)) << "the sample index";
        ASSERT_EQ(entries[i].second, static_cast<long>(i + 1))
            << "sample " << i + 1 << " lost or repeated";
        ASSERT_TRUE(i == 0 || entries[i].time >= entries[i - 1].time);
        pulses += entries[i].first;
    }
    // Cycle steps are milliseconds here, hence the division by 1000. It comes last, so that a
    // single rounding down is made for the whole run: 20 entries of cycle 5 at 1234 pulses a
    // second give 20 * 5 * 1234 / 1000 = 123, while rounding each period down to 6 first would
    // give 120.
    const unsigned long long expected =
        static_cast<unsigned long long>(entries.size()) * static_cast<unsigned long long>(cycle) *
        rate / 1000;
    EXPECT_EQ(static_cast<unsigned long long>(pulses), expected);
}

// Gives an empty string when the part is found. Compared with "" by EXPECT_EQ, a failure then
// prints both the missing part and the whole text searched, which a bare true or false could not.
std::string Contains(const std::string &text, const std::string &part) {
    return text.find(part) == std::string::npos ? "missing \"" + part + "\" in:\n" + text : "";
}

// One command line that has to fail. Without a value `units` leaves NUVARI_SIM_UNITS out of the
// tool's environment, and `message` needs to be just a part of stderr.
struct FailureCase {
    Args args;
    std::optional<std::string> units;
    int exit;
    const char *message; // on stderr
};

TEST(Tool, BadArgumentsShowTheUsageAndChangeNothing) {
    const std::string dir = Scratch_Dir("usage");
    // The recording cases name this path or others under `dir`. None may come into being, which is
    // why the directory is looked at after every case.
    const std::string out = dir + "/never.csv";
    const FailureCase cases[] = {
        {{}, {}, ExitUsage, "a command is required"},
        {{"frobnicate"}, {}, ExitUsage, "not expected: frobnicate"},
        {{"show"}, {}, ExitUsage, "ID is required"},
        {{"show", "4"}, {}, ExitUsage, "nuvari show: ID: 4 is out of range: 0 to 3\n"},
        {{"show", "two"}, {}, ExitUsage, "ID: two is not a number"},
        {{"show", "1.5"}, {}, ExitUsage, "ID: 1.5 is not a number"},
        {{"show", "99999999999999999999"}, {}, ExitUsage, "is out of range: 0 to 3"},
        {{"start", "0", "3", "--mode", "1"}, {}, ExitUsage, "CH: 3 is out of range: 0 to 2"},
        {{"start", "0", "0"}, {}, ExitUsage, "--mode is required"},
        {{"start", "0", "0", "--mode", "1", "--cycle", "65537"}, {}, ExitUsage,
         "--cycle: 65537 is out of range: 1 to 65536"},
        {{"start", "0", "0", "--mode", "x1"}, {}, ExitUsage, "--mode: x1 is not a number"},
        {{"fifo", "0", "0", "--count", "0"}, {}, ExitUsage, "0 is out of range: 1 to 512"},
        {{"fifo", "0", "0", "--format", "xml"}, {}, ExitUsage,
         "Run `nuvari fifo --help` for its usage."},
        {{"watch", "0", "--cycle", "5"}, {}, ExitUsage, "--cycle requires --mode"},
        {{"record", "0:0", "--mode", "3", "--cycle", "1", "--out", out}, {}, ExitUsage,
         "nuvari record: --mode: 3 is out of range: 0 to 2"},
        {{"record", "0:0", "--mode", "1", "--cycle", "1", "--duration", "0", "--out", out},
         {},
         ExitUsage,
         "--duration: 0 is out of range"},
        {{"record", "--mode", "1", "--cycle", "1", "--out", out}, {}, ExitUsage,
         "CHANNELS is required"},
        {{"record", "0:3", "--mode", "1", "--cycle", "1", "--out", out}, {}, ExitUsage,
         "0:3: the channel 3 is out of range: 0 to 2"},
        {{"record", "0:x", "--mode", "1", "--cycle", "1", "--out", out}, {}, ExitUsage,
         "0:x: the channel x is not a number"},
        {{"record", "0", "--mode", "1", "--cycle", "1", "--out", out}, {}, ExitUsage,
         "0: no channel"},
        {{"record", "0:1:1:10:5", "--out", out}, {}, ExitUsage, "too many parts"},
        {{"record", "0:1:1:0", "--out", out}, {}, ExitUsage, "the cycle 0 is out of range"},
        {{"record", "0:1", "--cycle", "5", "--out", out}, {}, ExitUsage,
         "unit 0 channel 1 has no mode: give --mode, or ID:CH:MODE"},
        {{"record", "0:1", "2:0:2", "--out", out, "--mode", "1"}, {}, ExitUsage,
         "unit 0 channel 1 in mode 1 has no cycle"},
        {{"record", "0:1", "0:1:2:5", "--mode", "1", "--cycle", "4", "--out", out}, {}, ExitUsage,
         "unit 0 channel 1 is given twice"},
        {{"record", "0:1", "--mode", "1", "--cycle", "4", "--split"}, {}, ExitUsage,
         "--split needs --out FILE"},
        {{"record", "0:1", "--mode", "1", "--cycle", "4", "--format", "xml", "--out", out}, {},
         ExitUsage, "--format: xml not in {csv,jsonl,json"},
        {{"record", "0:1", "--mode", "1", "--cycle", "4", "--duration", "0.2", "--out",
          dir + "/run.parquet"},
         {},
         ExitUsage, "run.parquet: nuvari writes csv, jsonl"},
        {{"plot", dir + "/nothing.csv"}, {}, ExitUsage, "File does not exist"},
        // What the library answers, each with its message and exit code.
        {{"show", "2"}, "0,1", 16, "no unit answers with ID 2; run `nuvari list`"},
        {{"read", "0", "0"}, "0,1,2,3,0", 14, "more than four units are plugged in"},
        {{"list"}, "", 16, "no unit answers with any ID from 0 to 3"},
        {{"list"}, "0,1,2,3,0", 14, "more than four units are plugged in"},
        {{"record", "1:0", "3:0", "--mode", "1", "--cycle", "1", "--duration", "1", "--out",
          out},
         "1",
         16,
         "no unit answers with ID 3"},
        {{"record", "1:0", "--mode", "1", "--cycle", "1", "--duration", "1", "--out",
          dir + "/missing/x.csv"},
         "1",
         ExitOutput,
         "cannot create"},
        // The simulated units: their own checks, and a malformed list of them.
        {{"sim", "unplug", "7"}, {}, 16, "no simulated unit answers with ID 7"},
        {{"sim", "rate", "0", "0", "1000001"}, {}, ExitUsage, "PULSES_PER_S: 1000001 is out of range: 0 to 1000000"},
        {{"sim", "silent", "0", "maybe"}, {}, ExitUsage, "STATE: maybe not in {on,off}"},
        {{"sim", "reset", "--units", "1,256"}, {}, ExitUsage, "256 is out of range: 0 to 255"},
        {{"show", "0"}, "2,x", 16, "NUVARI_SIM_UNITS=\"2,x\" is not a list of unit IDs"},
        {{"sim", "show"}, "2,x", ExitNoSimulation, "cannot be used"},
    };
    // Each case is its own process with fresh units, so no case can depend on what an earlier one
    // did.
    for (const FailureCase &c : cases) {
        std::string line;
        for (const std::string &a : c.args) {
            line += " " + a;
        }
        SCOPED_TRACE("nuvari" + line);
        const ToolRun run = Tool_Run(c.args, c.units);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_EQ(Contains(run.err, c.message), "");
        EXPECT_EQ(run.out, "") << "nothing on stdout";
        // A usage error ends in exactly two lines, counted by their newlines. The other codes come
        // from the library, the output or the simulation, and their messages are free in length.
        if (c.exit == ExitUsage) {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2)
                << "the line at fault and where the help is, not the help:\n" << run.err;
        }
        // Checked inside the loop, so the first case that leaves a file behind is the one
        // reported, with its command line in the trace.
        EXPECT_TRUE(std::filesystem::is_empty(dir)) << "no recording begun";
    }
    std::filesystem::remove_all(dir);
}

TEST(Tool, EveryStatusHasAMessageAndAnExitCodeOfItsOwn) {
    // Channel 1 is within its range and mode 5 is not. The message for ParamOutOfRange has to name
    // both values with their ranges, as the status itself does not tell which one was refused.
    CallValues v;
    v.id = 2;
    v.channel = 1;
    v.mode = 5;
    // The set starts with codes the tool uses for itself. insert() reports false for a value
    // already there, so a status that shares a code with one of these, or with another status,
    // fails.
    std::set<int> exits = {ExitOk, ExitUsage, ExitOutput};
    for (ResultCode status : {IdOutOfRange, AlreadyOpen, TooManyDevices, OpenFailed,
                              DeviceNotFound, NotOpen, ParamOutOfRange, TransferFailed}) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(exits.insert(Status_Exit_Get(status)).second) << "exit code shared";
        // TooManyDevices concerns the units as a whole, so its message has no single ID to name.
        if (status != TooManyDevices) {
            EXPECT_NE(Status_Message_Get(status, v).find('2'), std::string::npos)
                << "names the unit";
        }
    }
    EXPECT_EQ(Status_Message_Get(AlreadyOpen, v),
              "unit 2 is already open in this process; close it before opening it again");
    EXPECT_EQ(Status_Message_Get(ParamOutOfRange, v),
              "a value is out of range for unit 2: channel 1 (0 to 2), mode 5 (0 to 2)");
    // Values that are no known status must still give an exit code, and the same one for all of
    // them.
    EXPECT_EQ(Status_Exit_Get(2), ExitUnknownStatus);
    EXPECT_EQ(Status_Exit_Get(42), ExitUnknownStatus);
}

struct LookCase {
    Args args;
    std::optional<std::string> units;
    const char *output; // on stdout
};

// Each case gets fresh units through Tool_Run's own directory, so the zeros and "stopped" hold
// even after the case that starts a channel. The output is compared in part, which lets a case
// quote one row of a table. Units given as "3,1" have to come out in rising order.
TEST(Tool, CommandsReportWhatFreshUnitsShow) {
    const LookCase cases[] = {
        {{"list"}, "3,1", "unit 1\nunit 3\n"},
        {{"list"}, {}, "unit 0\nunit 1\nunit 2\nunit 3\n"},
        {{"show", "2"}, {}, "      2  stopped         0       0     0\n"},
        {{"read", "1", "2"}, {}, "unit 1 channel 2: stopped, first 0, second 0, fifo 0\n"},
        {{"start", "3", "1", "--mode", "2", "--cycle", "500"}, {},
         "unit 3 channel 1 started in mode 2, cycle 500\n"},
        {{"stop", "0", "2"}, {}, "unit 0 channel 2 stopped\n"},
        {{"fifo", "0", "1"}, {}, "entry,first,second\n"},
        {{"list", "--format", "json"}, "3,1",
         "{\"units\":[{\"id\":1,\"held\":false},{\"id\":3,\"held\":false}]}\n"},
        {{"show", "2", "--format", "json"}, {},
         "{\"unit\":2,\"channels\":[{\"channel\":0,\"running\":false,\"first\":0,"
         "\"second\":0,\"fifo\":0},{\"channel\":1,"},
        {{"read", "1", "2", "--format", "json"}, {},
         "{\"unit\":1,\"channel\":2,\"running\":false,\"first\":0,\"second\":0,\"fifo\":0}\n"},
        {{"fifo", "0", "1", "--format", "jsonl", "--count", "3"}, {}, ""},
    };
    for (const LookCase &c : cases) {
        SCOPED_TRACE(c.args.front());
        const ToolRun run = Tool_Run(c.args, c.units);
        EXPECT_EQ(run.exit, ExitOk) << run.err;
        EXPECT_EQ(Contains(run.out, c.output), "");
        // A command that succeeds keeps stderr empty, so scripts can take anything there as
        // trouble.
        EXPECT_EQ(run.err, "");
    }
}

TEST(Tool, HelpOnEveryCommand) {
    for (const char *command : {"list", "show", "start", "stop", "read", "fifo", "record",
                                "plot", "watch", "demo"}) {
        SCOPED_TRACE(command);
        const ToolRun run = Tool_Run({command, "--help"});
        EXPECT_EQ(run.exit, ExitOk);
        EXPECT_EQ(Contains(run.out, std::string("Usage: nuvari ") + command), "");
    }
    // The general help also lists the exit codes; this looks for one of its lines.
    EXPECT_EQ(Contains(Tool_Run({"--help"}).out, "19 transfer failed"), "");
    const ToolRun version = Tool_Run({"--version"});
    EXPECT_EQ(version.exit, ExitOk);
    // NUVARI_VERSION is joined to its neighbours by the compiler, so it has to be a string
    // literal.
    EXPECT_EQ(version.out, "nuvari " NUVARI_VERSION "\n");
}

// One channel of a recording as the test asked for it.
struct Planned {
    int unit;
    int channel;
    int mode;
    long cycle;
};

struct RecordCase {
    const char *what;
    Args args; // the channels and their options
    std::vector<Planned> channels;
};

// Builds the start of a `channel` metadata line, up to and with the space after "started", so that
// what follows its length is the start time. {2, 1, 1, 5} gives "unit 2 channel 1 mode 1 cycle 5
// started ". Mode 0 is written with cycle 0, whatever the plan holds.
std::string Channel_Meta(const Planned &p) {
    return "unit " + std::to_string(p.unit) + " channel " + std::to_string(p.channel) + " mode " +
           std::to_string(p.mode) + " cycle " + std::to_string(p.mode == 0 ? 0 : p.cycle) +
           " started ";
}

// Runs `record` once for each way of naming channels and compares three accounts of the run with
// the plan: the metadata, the rows, and the summary on stderr. The order of `channels` in a case
// matters, for it has to be the order of the metadata lines.
TEST(Tool, RecordWritesEveryEntryOfEveryChannelWithItsTimeAndOrigin) {
    const RecordCase cases[] = {
        {"one channel", {"2:1", "--mode", "1", "--cycle", "5"}, {{2, 1, 1, 5}}},
        {"three channels of two units",
         {"2:0", "2:2", "0:1", "--mode", "1", "--cycle", "4"},
         {{2, 0, 1, 4}, {2, 2, 1, 4}, {0, 1, 1, 4}}},
        {"each with its own mode and cycle",
         {"2:0:1:3", "0:2:2:40", "0:1:1:7"},
         {{2, 0, 1, 3}, {0, 2, 2, 40}, {0, 1, 1, 7}}},
        {"a common mode, a cycle of its own",
         {"0:0:1:2", "2:1", "--mode", "1", "--cycle", "9"},
         {{0, 0, 1, 2}, {2, 1, 1, 9}}},
        {"free counting needs no cycle and is read at the poll interval",
         {"2:0", "--mode", "0", "0:2:1:6"},
         {{2, 0, 0, 0}, {0, 2, 1, 6}}},
    };
    const std::string dir = Scratch_Dir("record");
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir + "/r.csv";
        Args args = {"record"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--duration", "0.3", "--out", out});
        const ToolRun run = Tool_Run(args, "2,0");
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        const CsvRecording rec = Csv_Parse(File_Read(out));
        EXPECT_EQ(rec.meta.find("tool")->second, "nuvari " NUVARI_VERSION);
        ASSERT_EQ(rec.meta.count("began"), 1u);
        // YYYY-MM-DDTHH:MM:SS is 19 characters, the point and six digits make 26, and the Z makes
        // 27.
        EXPECT_EQ(rec.meta.find("began")->second.size(), 27u) << "ISO 8601 UTC to the µs";
        EXPECT_EQ(rec.meta.count("ended"), 1u) << "the summary closes the file";
        // An ASSERT, because the loop below steps through the channel lines once for each planned
        // channel and would run past their end if there were fewer.
        ASSERT_EQ(rec.meta.count("channel"), c.channels.size());
        auto meta = rec.meta.equal_range("channel");
        size_t total = 0;
        for (const Planned &p : c.channels) {
            SCOPED_TRACE(Channel_Meta(p));
            const std::string channelLine = meta.first->second;
            EXPECT_EQ(channelLine.rfind(Channel_Meta(p), 0), 0u) << channelLine;
            ++meta.first;
            // The start time stands right behind the prefix; std::stod reads it and stops at the
            // first character that is not part of a number.
            const double started = std::stod(channelLine.substr(Channel_Meta(p).size()));
            const auto entries = Channel_Entries(rec.entries, p.unit, p.channel);
            total += entries.size();
            if (p.mode == 0) {
                // Polled values: one 32-bit count, low half first, that never goes back;
                // no sample number, no sample time.
                EXPECT_GE(entries.size(), 3u);
                long long last = 0;
                for (const Entry &e : entries) {
                    EXPECT_EQ(e.index, -1);
                    EXPECT_EQ(e.sampleTime, -1.0);
                    // `first` is the low half: 10 and 1 mean 10 + 65536 * 1 = 65546. Comparing
                    // `first` alone would seem to go back each time the low half wraps.
                    const long long count = e.first + 65536LL * e.second;
                    EXPECT_GE(count, last);
                    last = count;
                }
                EXPECT_GT(last, 0);
            } else {
                // Mode 2 takes a single cycle. The 40 steps of its case are 40 ms, well inside the
                // 0.3 s recorded, so its one sample has to be there.
                if (p.mode == 2) {
                    EXPECT_EQ(entries.size(), 1u);
                } else {
                    // Half of what 300 ms can hold, as a loaded machine may start late: 300 / 5 /
                    // 2 = 30 entries for cycle 5. That none is missing in between is left to
                    // Samples_Check.
                    EXPECT_GE(entries.size(), 300u / p.cycle / 2);
                }
                Samples_Check(entries, SIM_RATE_DEFAULT(p.unit, p.channel), p.cycle);
                // On the simulated units the time base is known: each sample at its own time.
                for (const Entry &e : entries) {
                    // Sample n ends n cycles after the start: with cycle 5, the third one lies
                    // 0.015 s after `started`. The time comes from the index and not from when the
                    // row was read, so the tolerance can be 2 µs where read times would be off by
                    // milliseconds.
                    EXPECT_NEAR(e.sampleTime, started + e.index * p.cycle * 0.001, 2e-6);
                }
            }
            for (const Entry &e : entries) {
                // Host times count from the beginning of the recording, so a run of 0.3 s stays
                // far below 5. A clock time written here by mistake would be much larger.
                EXPECT_GE(e.time, 0.0);
                EXPECT_LT(e.time, 5.0);
            }
            // The summary line is built anew from the plan: mode 0 shows no cycle, and a count of
            // one takes the singular, which the mode 2 channel exercises.
            std::string line = "unit " + std::to_string(p.unit) + " channel " +
                               std::to_string(p.channel) + " (mode " + std::to_string(p.mode);
            line += p.mode == 0 ? "" : ", cycle " + std::to_string(p.cycle);
            EXPECT_EQ(Contains(run.err, line + "): " + std::to_string(entries.size()) +
                                            (entries.size() == 1 ? " entry" : " entries")),
                      "");
        }
        // The channels' entries add up to all the rows, so no row belongs to a channel outside the
        // plan.
        EXPECT_EQ(total, rec.entries.size()) << "only the channels asked for";
        // The next case writes to the same path, and `record` refuses an existing file unless it
        // is given --force.
        std::filesystem::remove(out);
    }
    std::filesystem::remove_all(dir);
}

TEST(Tool, RecordWritesWhereAndHowItIsAsked) {
    const std::string dir = Scratch_Dir("where");
    const Args channels = {"record", "1:0", "1:2", "--mode", "1", "--cycle", "10",
                           "--duration", "0.2"};
    // Adds options to a copy of the common command line, so the blocks below do not see one
    // another's.
    auto with = [&channels](const Args &more) {
        Args args = channels;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    {
        SCOPED_TRACE("--out - is the standard output");
        const ToolRun run = Tool_Run(with({"--out", "-"}));
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        EXPECT_FALSE(Csv_Parse(run.out).entries.empty());
        // The tool inherits the test's working directory, so this is where a file named "-" would
        // turn up had the dash been taken for a name.
        EXPECT_FALSE(File_Exists("-"));
    }
    {
        SCOPED_TRACE("--split: one file a channel, each naming its own");
        const ToolRun run = Tool_Run(with({"--out", dir + "/s.csv", "--split"}));
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        // The unit and channel go in front of the extension: s.csv becomes s-unit1-ch0.csv and
        // s-unit1-ch2.csv. Each is a complete recording with its own header and a single channel
        // line, and the name as given is not created.
        for (int channel : {0, 2}) {
            const CsvRecording rec =
                Csv_Parse(File_Read(dir + "/s-unit1-ch" + std::to_string(channel) + ".csv"));
            ASSERT_EQ(rec.meta.count("channel"), 1u);
            EXPECT_EQ(rec.meta.find("channel")->second.rfind(Channel_Meta({1, channel, 1, 10}), 0),
                      0u);
            EXPECT_FALSE(rec.entries.empty());
            EXPECT_EQ(rec.entries.size(), Channel_Entries(rec.entries, 1, channel).size());
        }
        EXPECT_FALSE(File_Exists(dir + "/s.csv"));
    }
    {
        SCOPED_TRACE("--time iso");
        const ToolRun run = Tool_Run(with({"--out", "-", "--time", "iso"}));
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        std::istringstream in(run.out);
        std::string line;
        int entries = 0;
        while (std::getline(in, line)) {
            // Leaves out the metadata and the header, so every line that remains has to begin with
            // a time.
            if (line[0] != '#' && line.rfind("host_time,", 0) != 0) {
                // Both the host time and the sample time (of entries) in ISO 8601 UTC.
                int y = 0, mo = 0, d = 0, h = 0, mi = 0, used = 0;
                double sec = 0;
                // %n stores how many characters were read and does not count as a conversion, so 6
                // fields are expected. `used` then points at the sample time behind the comma.
                ASSERT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%lfZ,%n", &y, &mo, &d, &h,
                                      &mi, &sec, &used),
                          6)
                    << line;
                EXPECT_GE(y, 2024);
                // Rows about a channel starting or stopping and the end row have no sample time,
                // so just their host time is checked.
                if (line.find("channel started") == std::string::npos &&
                    line.find(",end,") == std::string::npos &&
                    line.find("channel stopped") == std::string::npos) {
                    int y2 = 0, unit = 0;
                    // The starred conversions are read but not stored or counted, which leaves
                    // two: the year and, behind the time, the unit.
                    ASSERT_EQ(std::sscanf(line.c_str() + used, "%4d-%*2d-%*2dT%*2d:%*2d:%*fZ,%d",
                                          &y2, &unit),
                              2)
                        << line;
                    EXPECT_EQ(y2, y);
                    EXPECT_EQ(unit, 1);
                    ++entries;
                }
            }
        }
        EXPECT_GT(entries, 0);
    }
    {
        // The plot reads each line's ISO time back (against the beginning):
        // a time it cannot read fails the whole plot.
        SCOPED_TRACE("--time iso, plotted");
        const ToolRun run = Tool_Run(
            with({"--out", dir + "/iso.csv", "--time", "iso", "--plot", dir + "/iso.svg"}));
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        EXPECT_EQ(Contains(File_Read(dir + "/iso.svg"), "class=\"panel\""), "");
    }
    {
        SCOPED_TRACE("--format over an extension nuvari does not know; an extension in capitals");
        const ToolRun jsonl = Tool_Run(with({"--out", dir + "/run.parquet", "--format", "jsonl"}));
        ASSERT_EQ(jsonl.exit, ExitOk) << jsonl.err;
        // The extension alone would be refused as unknown, so these first bytes show that --format
        // decided. The other run shows that an extension is recognised in capitals.
        EXPECT_EQ(File_Read(dir + "/run.parquet").rfind("{\"recording\":{", 0), 0u);
        const ToolRun csv = Tool_Run(with({"--out", dir + "/RUN.CSV"}));
        ASSERT_EQ(csv.exit, ExitOk) << csv.err;
        EXPECT_FALSE(Csv_Parse(File_Read(dir + "/RUN.CSV")).entries.empty());
    }
    {
        SCOPED_TRACE("an existing file is kept without --force");
        const std::string out = dir + "/kept.csv";
        std::FILE *f = std::fopen(out.c_str(), "wb");
        std::fputs("precious\n", f);
        std::fclose(f);
        const ToolRun refused = Tool_Run(with({"--out", out}));
        EXPECT_EQ(refused.exit, ExitOutput);
        EXPECT_EQ(Contains(refused.err, out + " exists; give --force"), "");
        // Compared in full: a refusal that came after the file was opened for writing would have
        // emptied it already.
        EXPECT_EQ(File_Read(out), "precious\n");
        const ToolRun forced = Tool_Run(with({"--out", out, "--force"}));
        EXPECT_EQ(forced.exit, ExitOk) << forced.err;
        EXPECT_FALSE(Csv_Parse(File_Read(out)).entries.empty());
    }
    std::filesystem::remove_all(dir);
}

TEST(Tool, RecordKeepsUpWithTheFastestCycle) {
    // Cycle 1: a sample every millisecond, so the 1023-entry FIFO of the unit
    // overflows after about a second unless the tool keeps draining it.
    const std::string dir = Scratch_Dir("fastest");
    // Two seconds at one sample a millisecond are 2000 for each channel, nearly twice what the
    // FIFO holds. A tool that read too seldom would lose entries, and Samples_Check would find the
    // gap. Three channels on two units make it drain several FIFOs in turn.
    const ToolRun run = Tool_Run({"record", "3:2", "1:0", "1:1", "--mode", "1", "--cycle", "1",
                                  "--duration", "2", "--out", dir + "/fast.csv"});
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    const CsvRecording rec = Csv_Parse(File_Read(dir + "/fast.csv"));
    for (const Planned &p : {Planned{3, 2, 1, 1}, Planned{1, 0, 1, 1}, Planned{1, 1, 1, 1}}) {
        const auto entries = Channel_Entries(rec.entries, p.unit, p.channel);
        // Half of the 2000 possible, to allow for a slow start; fewer would not prove that the
        // FIFO was emptied while recording.
        EXPECT_GT(entries.size(), 1000u);
        Samples_Check(entries, SIM_RATE_DEFAULT(p.unit, p.channel), 1);
    }
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    std::filesystem::remove_all(dir);
}

// A signal and the words with which both stderr and the file's `ended` line have to name it.
struct SignalCase {
    int signal;
    const char *ending;
};

TEST(Tool, EverySignalEndsARecordingWithEveryEntryWritten) {
    const SignalCase cases[] = {
        {SIGINT, "ended by Ctrl-C"}, {SIGTERM, "ended by SIGTERM"}, {SIGHUP, "ended by SIGHUP"}};
    for (const SignalCase &c : cases) {
        SCOPED_TRACE(c.ending);
        const std::string dir = Scratch_Dir("signal");
        const std::string out = dir + "/cut.csv";
        // No --duration is given, so nothing but the signal ends this recording. The tool's
        // runtime directory is `dir`, which the later `read` commands use again to reach the same
        // units.
        const pid_t pid =
            Tool_Spawn({"record", "0:1", "2:0", "--mode", "1", "--cycle", "2", "--out", out},
                       std::nullopt, dir);
        ASSERT_GT(pid, 0);
        // Wait for a few entries (a bound, not a measurement), then signal.
        auto entries = [&out] {
            const std::string text = File_Read(out);
            size_t n = 0; // rows of entries: no event, so they end in four empty columns
            for (size_t at = text.find(",,,,\n"); at != std::string::npos;
                 at = text.find(",,,,\n", at + 1)) {
                ++n;
            }
            return n;
        };
        // At most 500 * 20 ms = 10 s. Running out is no failure in itself; the checks after the
        // signal then find too few entries.
        for (int i = 0; i < 500 && entries() < 20; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The child is not reaped before Tool_Wait, so its PID still belongs to it even if it has
        // ended by itself.
        kill(pid, c.signal);
        const ToolRun run = Tool_Wait(pid, dir);
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        EXPECT_EQ(Contains(run.err, c.ending), "");
        const CsvRecording rec = Csv_Parse(File_Read(out));
        EXPECT_EQ(Contains(rec.meta.find("ended")->second, c.ending), "");
        // A second program on the same shared units finds both stopped.
        for (const char *unit : {"0", "2"}) {
            const std::string look = Scratch_Dir("signal-look");
            // Output goes to `look` and the units come from `dir`. With one directory for both,
            // this run would truncate the recording's stdout and stderr files. The channel is 1 on
            // unit 0 and 0 on unit 2, as recorded.
            const ToolRun read = Tool_Wait(
                Tool_Spawn({"read", unit, unit[0] == '0' ? "1" : "0"}, std::nullopt, look, dir),
                look);
            EXPECT_EQ(read.exit, ExitOk) << read.err;
            EXPECT_EQ(Contains(read.out, ": stopped,"), "");
        }
        for (const Planned &p : {Planned{0, 1, 1, 2}, Planned{2, 0, 1, 2}}) {
            const auto entries = Channel_Entries(rec.entries, p.unit, p.channel);
            // The 20 rows waited for are of both channels together, so each one is held to a
            // smaller number.
            EXPECT_GE(entries.size(), 4u);
            Samples_Check(entries, SIM_RATE_DEFAULT(p.unit, p.channel), 2);
        }
        std::filesystem::remove_all(dir);
    }
}

TEST(Tool, ASignalEndsTheDemoBetweenItsSteps) {
    const std::string dir = Scratch_Dir("demo-signal");
    const pid_t pid = Tool_Spawn({"demo", "--out", dir + "/demo.csv"}, std::nullopt, dir);
    ASSERT_GT(pid, 0);
    // Waits up to 500 * 10 ms = 5 s for words the demo prints on its way, so that the signal
    // arrives in the middle of the tour and not before it or after it.
    for (int i = 0; i < 500 && File_Read(dir + "/stdout").find("just started") == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
    const ToolRun run = Tool_Wait(pid, dir);
    EXPECT_EQ(run.exit, ExitOk) << run.err;
    EXPECT_EQ(Contains(run.out, "Ended by SIGTERM: the channels are stopped and unit 0 is closed"),
              "");
    // The last step's words must be missing; with them the demo would have run to its end and the
    // signal would have tested nothing.
    EXPECT_EQ(run.out.find("8. Unit 0 closed"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Records from two units, makes one stop answering from a second process, and ends the recording
// by signal. It has to show that one unit's failure is reported on stderr, in the file and in the
// exit code, while the other unit's samples go on without a gap.
TEST(Tool, AUnitThatFallsSilentFailsItsChannelsWhileTheOthersRecordOn) {
    const std::string dir = Scratch_Dir("silent");
    const std::string out = dir + "/silent.csv";
    const pid_t pid = Tool_Spawn(
        {"record", "0:1", "2:0", "--mode", "1", "--cycle", "2", "--duration", "60", "--out", out},
        std::nullopt, dir);
    ASSERT_GT(pid, 0);
    auto unit2Lines = [&out] {
        const std::string text = File_Read(out);
        size_t n = 0;
        // Unit and channel stand side by side in entries and events alike, so rows of both kinds
        // are counted.
        for (size_t at = text.find(",2,0,"); at != std::string::npos; at = text.find(",2,0,", at + 1)) {
            ++n;
        }
        return n;
    };
    for (int i = 0; i < 500 && unit2Lines() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A second program makes unit 2 stop answering, then the recording ends.
    const std::string sim = Scratch_Dir("silent-sim");
    const ToolRun silent =
        Tool_Wait(Tool_Spawn({"sim", "silent", "2", "on"}, std::nullopt, sim, dir), sim);
    ASSERT_EQ(silent.exit, ExitOk) << silent.err;
    // Taken after the unit fell silent and compared again at the end: rows already written may not
    // disappear when the channel fails.
    const size_t before = unit2Lines();
    // The transfer under way has to reach its time limit before the signal comes, or the recording
    // could end without having noticed the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // past the 1 s transfer bound
    kill(pid, SIGINT);
    const ToolRun run = Tool_Wait(pid, dir);
    // The silent unit's channel cannot be stopped: said, with an exit code of its own.
    EXPECT_EQ(run.exit, ExitLeftRunning) << run.err;
    EXPECT_EQ(Contains(run.err, "failed: the FIFO read: a transfer to or from unit 2"), "");
    EXPECT_EQ(Contains(run.err, "LEFT RUNNING: the channel could not be stopped; stop it with "
                                "`nuvari stop 2 0`"),
              "");
    const CsvRecording rec = Csv_Parse(File_Read(out));
    EXPECT_GE(unit2Lines(), before) << "what arrived before is kept";
    // Event and status are joined into one string, as in "unit failed TransferFailed". A set is
    // enough, since neither the order nor the number of repeats is checked.
    std::set<std::string> unit2Events;
    for (const Event &e : rec.events) {
        if (e.unit == 2) {
            unit2Events.insert(e.what + (e.status.empty() ? "" : " " + e.status));
        }
    }
    EXPECT_TRUE(unit2Events.count("unit failed TransferFailed")) << "said in the file too";
    // Any of three statuses will do for the failed stop; what counts is that the file says the
    // channel was left running.
    EXPECT_TRUE(unit2Events.count("channel left running TransferFailed") ||
                unit2Events.count("channel left running DeviceNotFound") ||
                unit2Events.count("channel left running NotOpen"));
    const auto going = Channel_Entries(rec.entries, 0, 1);
    // At cycle 2 the 1.5 s sleep alone is worth 750 samples. More than 700 therefore means that
    // unit 0 was still read while unit 2 was failing.
    EXPECT_GT(going.size(), 700u) << "unit 0 recorded on: " << going.size();
    Samples_Check(going, SIM_RATE_DEFAULT(0, 1), 2);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(sim);
}

// Runs `nuvari sim ARGS` as a second program on the units of `unitsDir`.
void Sim_Command(const Args &args, const std::string &unitsDir) {
    const std::string sim = Scratch_Dir("sim-command");
    Args all = {"sim"};
    all.insert(all.end(), args.begin(), args.end());
    const ToolRun run = Tool_Wait(Tool_Spawn(all, std::nullopt, sim, unitsDir), sim);
    EXPECT_EQ(run.exit, ExitOk) << run.err;
    std::filesystem::remove_all(sim);
}

// Waits (a bound, not a measurement) until the file holds `part` after `from`.
void File_Wait_For(const std::string &path, const std::string &part, size_t from = 0) {
    for (int i = 0; i < 1000; ++i) {
        const std::string text = File_Read(path);
        if (text.size() > from && text.find(part, from) != std::string::npos) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "never found \"" << part << "\" in " << path;
}

// Unplugs unit 2 in the middle of a recording and plugs it in again, each time from a second
// process. The unit forgets its sample count over this while the file's sample index carries on,
// and the other unit must not notice.
TEST(Tool, AUnitUnpluggedAndBackIsRecordedOnWithTheGapSaid) {
    const std::string dir = Scratch_Dir("replug");
    const std::string out = dir + "/replug.csv";
    const pid_t pid = Tool_Spawn({"record", "0:1:1:2", "2:0:1:3", "--out", out}, std::nullopt, dir);
    ASSERT_GT(pid, 0);
    File_Wait_For(out, ",2,0,20,"); // unit 2's 20th sample
    Sim_Command({"unplug", "2"}, dir);
    // Each step waits until the recording has written the one before. Plugged in again at once,
    // the unit might be back before its absence was seen.
    File_Wait_For(out, ",unit unplugged,");
    Sim_Command({"plug", "2"}, dir);
    File_Wait_For(out, ",unit back,");
    const size_t back = File_Read(out).find(",unit back,");
    File_Wait_For(out, ",2,0,", back); // an entry of unit 2 after it came back
    // The length of the file right now is the offset, so a row of unit 0 written before this
    // moment does not satisfy the wait.
    File_Wait_For(out, ",0,1,", File_Read(out).size());
    kill(pid, SIGINT);
    const ToolRun run = Tool_Wait(pid, dir);
    // What the unit would have sampled while it was away is missing, so the recording ends with a
    // code of its own although the file is complete in itself.
    EXPECT_EQ(run.exit, ExitEntriesLost) << run.err;
    EXPECT_EQ(Contains(run.err, "warning: its unit was unplugged 1 time and came back 1 time"), "");
    const CsvRecording rec = Csv_Parse(File_Read(out));
    // Unit 2's events in order: failed, unplugged, back, started again.
    std::vector<std::string> seen;
    for (const Event &e : rec.events) {
        // "unit failed" is left out and repeats of the same event in a row count once, so the
        // comparison below is about the order of the steps and not about how often each was
        // reported.
        if (e.unit == 2 && e.what != "unit failed" && (seen.empty() || seen.back() != e.what)) {
            seen.push_back(e.what);
        }
    }
    const std::vector<std::string> expected = {"channel started", "unit unplugged", "unit back",
                                               "channel started", "channel stopped"};
    EXPECT_EQ(seen, expected);
    // Its samples go on after the gap: indices only grow, values are the unit's.
    const auto replugged = Channel_Entries(rec.entries, 2, 0);
    size_t afterBack = 0;
    for (size_t i = 1; i < replugged.size(); ++i) {
        EXPECT_GT(replugged[i].index, replugged[i - 1].index);
        // Counts the places where the unit's own number falls. A run such as 24, 25, 1, 2 has one,
        // at the replug; a second would mean another restart.
        afterBack += replugged[i].second < replugged[i - 1].second ? 1 : 0;
    }
    EXPECT_EQ(afterBack, 1u) << "the unit numbers its samples from 1 again after it came back";
    // The other unit recorded on without a gap.
    const auto going = Channel_Entries(rec.entries, 0, 1);
    Samples_Check(going, SIM_RATE_DEFAULT(0, 1), 2);
    std::filesystem::remove_all(dir);
}

TEST(Tool, ModeZeroAndTheTickGiveTheirTimesAndSayThemInTheFile) {
    const std::string dir = Scratch_Dir("tick");
    const std::string out = dir + "/tick.csv";
    // Channel 0 is polled every 20 ms and channel 1 sampled with cycle 5, so one file shows both
    // kinds of timing. The note holds a comma, which a metadata line can carry because it is not
    // split into fields.
    const ToolRun run = Tool_Run({"record", "1:0:0", "1:1:1:5", "--interval", "20", "--tick",
                                  "0.002", "--duration", "0.5", "--note", "bench 3, cold",
                                  "--out", out});
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    const CsvRecording rec = Csv_Parse(File_Read(out));
    EXPECT_EQ(rec.meta.find("time base")->second, "0.002 s a cycle step (given by --tick)");
    EXPECT_EQ(rec.meta.find("note")->second, "bench 3, cold");
    EXPECT_EQ(Contains(rec.meta.find("command")->second, "--tick 0.002"), "");
    auto channel = rec.meta.equal_range("channel");
    ASSERT_EQ(std::distance(channel.first, channel.second), 2);
    EXPECT_EQ(Contains(channel.first->second, "period - interval 20 ms"), "");
    const std::string sampled = std::next(channel.first)->second;
    // 5 cycle steps of 0.002 s are 0.01 s.
    EXPECT_EQ(Contains(sampled, "period 0.01"), "");
    // "started " is 8 characters long, and the number begins right behind it.
    const double started = std::stod(sampled.substr(sampled.find("started ") + 8));
    for (const Entry &e : Channel_Entries(rec.entries, 1, 1)) {
        // The step given by --tick takes the place of the 0.001 s used elsewhere: sample 3 lies 3
        // * 5 * 0.002 = 0.03 s after the start.
        EXPECT_NEAR(e.sampleTime, started + e.index * 5 * 0.002, 2e-6);
    }
    // Mode 0 is read on a 20 ms grid, never more often (a load can only make
    // it fewer): 0.5 s holds 26 reads at most, and a last one at the end.
    const auto polled = Channel_Entries(rec.entries, 1, 0);
    EXPECT_GE(polled.size(), 2u);
    // 0.5 s / 20 ms makes 25 intervals and so 26 reads, and the last one at the end makes 27. At
    // 10 ms there would be about 51, so 28 tells the two apart with one to spare.
    EXPECT_LE(polled.size(), 28u) << "read at the default 10 ms, not at --interval 20";
    std::filesystem::remove_all(dir);
}

TEST(Tool, ListShowsTheUnitsAnotherProgramHolds) {
    const std::string dir = Scratch_Dir("held");
    const pid_t holder =
        Tool_Spawn({"record", "1:0:1:10", "--out", dir + "/held.csv"}, std::nullopt, dir);
    ASSERT_GT(holder, 0);
    // The start event shows that the unit is open; a list taken earlier could find it still free.
    File_Wait_For(dir + "/held.csv", ",channel started,");
    const std::string look = Scratch_Dir("held-look");
    for (const char *format : {"text", "json"}) {
        SCOPED_TRACE(format);
        const ToolRun run = Tool_Wait(
            Tool_Spawn({"list", "--format", format}, std::nullopt, look, dir), look);
        EXPECT_EQ(run.exit, ExitOk) << run.err;
        // execve keeps the process ID, so the one fork returned is the one the tool reports as the
        // holder.
        const std::string pid = std::to_string(holder);
        EXPECT_EQ(Contains(run.out, std::string(format) == "json"
                                        ? "{\"id\":1,\"held\":true,\"holder\":" + pid
                                        : "unit 1  held by process " + pid),
                  "");
        // Unit 0 is held by nobody: the JSON says so, and in the text the line ends right after
        // the number.
        EXPECT_EQ(Contains(run.out, std::string(format) == "json" ? "{\"id\":0,\"held\":false}"
                                                                  : "unit 0\n"),
                  "");
    }
    // `record` treats SIGTERM as a normal ending, so the exit code is ExitOk and not 128 + 15.
    kill(holder, SIGTERM);
    EXPECT_EQ(Tool_Wait(holder, dir).exit, ExitOk);
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(look);
}

TEST(Tool, AClosedOutputPipeEndsARecordingCleanly) {
    const std::string dir = Scratch_Dir("pipe");
    // `head` leaves after three lines, and with no --duration that is the one thing that ends the
    // recording. The shell is bash for PIPESTATUS, whose first element is the tool's exit code,
    // where $? would be that of `head`. The tool's stderr has its own file, apart from the
    // shell's.
    const std::string script = std::string("'") + NUVARI_TOOL +
                               "' record 0:1 --mode 1 --cycle 1 --out - 2>" + dir +
                               "/err | head -n 3 >/dev/null; echo ${PIPESTATUS[0]}";
    const pid_t pid = Program_Spawn({"/bin/bash", "-c", script}, dir);
    const ToolRun run = Tool_Wait(pid, dir);
    // The shell's stdout holds just the echoed exit code, as the recording itself went into the
    // pipe.
    EXPECT_EQ(run.out, "0\n") << File_Read(dir + "/err");
    EXPECT_EQ(Contains(File_Read(dir + "/err"), "ended when the reader of the output closed it"),
              "");
    std::filesystem::remove_all(dir);
}

// Unit `id` as a second program on the units in `unitsDir` shows it: "" when
// no channel runs, else the table.
std::string Channels_Running(const std::string &unitsDir, const char *id) {
    const std::string look = Scratch_Dir("look");
    const ToolRun show = Tool_Wait(Tool_Spawn({"show", id}, std::nullopt, look, unitsDir), look);
    std::filesystem::remove_all(look);
    EXPECT_EQ(show.exit, ExitOk) << show.err;
    return show.out.find("running") == std::string::npos ? "" : show.out;
}

// Whether `signal` is in one of the process's signal sets, as the kernel
// shows them: "SigPnd", "ShdPnd" (pending), "SigIgn" (ignored).
bool Signal_In(pid_t pid, int signal, std::initializer_list<const char *> sets) {
    std::istringstream status(File_Read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    unsigned long long mask = 0;
    while (std::getline(status, line)) {
        for (const char *set : sets) {
            if (line.rfind(std::string(set) + ":", 0) == 0) {
                // 7 is the length of a set's name, six letters, and its colon; a name of another
                // length would need another offset. std::stoull skips the tab that follows.
                mask |= std::stoull(line.substr(7), nullptr, 16);
            }
        }
    }
    return (mask >> (signal - 1)) & 1u;
}

// A signal sent with kill() waits in ShdPnd, the set of the whole process; SigPnd is the one of
// the thread alone.
bool Signal_Pending(pid_t pid, int signal) {
    return Signal_In(pid, signal, {"SigPnd", "ShdPnd"});
}

// Whether a thread of the process waits to write into a full pipe.
bool Pipe_Write_Waits(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    // With the error code given, a process that has already gone makes an empty range and not an
    // exception.
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        if (File_Read(task.path().string() + "/wchan").find("pipe_write") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives up after 1000 * 10 ms = 10 s without saying so. Where the condition has to hold, the
// caller tests it again afterwards.
template <class Done> void Wait_For(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) { // a bound, not a measurement
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Whether the process has ended (and waits to be reaped).
bool Process_Ended(pid_t pid) {
    const std::string stat = File_Read("/proc/" + std::to_string(pid) + "/stat");
    // The line reads like "123 (nuvari) Z 1". The name may itself hold spaces or brackets, so the
    // state is looked for behind the last ")".
    const size_t name = stat.rfind(')');
    return name == std::string::npos || stat.compare(name, 3, ") Z") == 0;
}

// Gives the tool a file size limit that its recording soon reaches. The failed write has to end
// the run in order: channels stopped, a half-written row taken out of the file, and the counts on
// stderr the same as those in the file.
TEST(Tool, AFileSizeLimitEndsARecordingAndItsSummaryCountsWhatTheFileHolds) {
    const std::string dir = Scratch_Dir("fsize");
    // The shared units' state file is made before the limit applies: only
    // the recording meets it.
    ASSERT_EQ(Tool_Wait(Tool_Spawn({"list"}, std::nullopt, dir), dir).exit, ExitOk);
    constexpr long long Most = 64 * 1024;
    const std::string out = dir + "/big.csv";
    const ToolRun run = Tool_Wait(Tool_Spawn({"record", "0:0", "0:1", "2:2", "--mode", "1",
                                              "--cycle", "1", "--duration", "60", "--out", out},
                                             std::nullopt, dir, "", SpawnPlan{-1, Most}),
                                  dir);
    EXPECT_EQ(run.exit, ExitOutput) << run.err;
    // The words in brackets are the system's text for EFBIG. They show that the tool survived the
    // limit, although by default the SIGXFSZ that comes with it ends a process.
    EXPECT_EQ(Contains(run.err, "writing to " + out + " failed (File too large)"), "");
    EXPECT_EQ(Contains(run.err, "ended when writing failed"), "");
    EXPECT_EQ(Contains(run.err, " more entries were read from the units but not written"), "");
    const std::string text = File_Read(out);
    EXPECT_LE(static_cast<long long>(text.size()), Most);
    const CsvRecording rec = Csv_Parse(text); // every line whole: a cut entry is cut off
    EXPECT_EQ(Contains(run.err, "nuvari record: " + std::to_string(rec.entries.size()) +
                                    " entries from 3 channels"),
              "");
    for (const Planned &p : {Planned{0, 0, 1, 1}, Planned{0, 1, 1, 1}, Planned{2, 2, 1, 1}}) {
        SCOPED_TRACE(Channel_Meta(p));
        const auto entries = Channel_Entries(rec.entries, p.unit, p.channel);
        // The entries that were read but not written may be missing just at the end; among those
        // in the file the numbering has no gap.
        Samples_Check(entries, SIM_RATE_DEFAULT(p.unit, p.channel), 1);
        EXPECT_EQ(Contains(run.err, "unit " + std::to_string(p.unit) + " channel " +
                                        std::to_string(p.channel) + " (mode 1, cycle 1): " +
                                        std::to_string(entries.size()) + " entries"),
                  "");
    }
    // A failed output must not leave the units counting. Program and units share `dir` here, so
    // this looks at the same ones.
    EXPECT_EQ(Channels_Running(dir, "0"), "");
    EXPECT_EQ(Channels_Running(dir, "2"), "");
    std::filesystem::remove_all(dir);
}

TEST(Tool, AStandardOutputThatTakesNothingIsExit3ForEveryCommand) {
    // One set of units serves all cases, so the `stop` case meets the channel that `start` left
    // running, and the check at the end covers what every case did. `dir` takes the stderr file,
    // which Spawn empties for each run.
    const std::string units = Scratch_Dir("full-units");
    const std::string dir = Scratch_Dir("full");
    // Each write to /dev/full fails with ENOSPC. Close-on-exec does not trouble the tool, because
    // the copy that dup2 makes in the child lacks that flag.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Args cases[] = {
        {"list"},
        {"show", "1"},
        {"read", "1", "2"},
        {"fifo", "1", "2"},
        {"start", "1", "0", "--mode", "1", "--cycle", "5"},
        {"stop", "1", "0"},
        {"watch", "1", "--mode", "1", "--cycle", "5"}, // until Ctrl-C, or its output fails
        {"record", "1:1", "--mode", "1", "--cycle", "5", "--duration", "5"},
        {"demo", "--duration", "0.1", "--out", dir + "/demo.csv"},
        {"sim", "show"},
        {"--version"},
        {"show", "--help"},
    };
    for (const Args &args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        const pid_t pid = Tool_Spawn(args, std::nullopt, dir, units, SpawnPlan{full, -1});
        // Tool_Wait blocks without limit, so the end is first awaited with a bound. A command that
        // ignores its failed output is then reported and interrupted, and the test does not hang.
        Wait_For([pid] { return Process_Ended(pid); });
        if (!Process_Ended(pid)) {
            ADD_FAILURE() << "still running on an output that takes nothing";
            kill(pid, SIGINT);
        }
        const ToolRun run = Tool_Wait(pid, dir);
        EXPECT_EQ(run.exit, ExitOutput) << run.err;
        EXPECT_EQ(Contains(run.err, "writing to the standard output failed"), "");
    }
    close(full);
    EXPECT_EQ(Channels_Running(units, "1"), "") << "watch and record stopped theirs";
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(units);
}

struct SecondSignalCase {
    const char *what;
    int first;
    int second;
    // Under `timeout`, which passes a signal to the tool and then to its
    // process group: the first to `timeout`, the second to the group, as
    // `timeout` itself sends it (once the first has arrived, here).
    bool throughTimeout;
    const char *ending;
};

// Sends a second signal while the tool is still ending because of the first. The second may
// neither cut the ending short nor change the cause that is named, which is why `ending` goes by
// the first signal.
TEST(Tool, SignalsAfterTheFirstStillStopEveryChannelAndEndTheFile) {
    const SecondSignalCase cases[] = {
        {"Ctrl-C twice", SIGINT, SIGINT, false, "ended by Ctrl-C"},
        {"SIGTERM, then Ctrl-C", SIGTERM, SIGINT, false, "ended by SIGTERM"},
        {"SIGHUP twice", SIGHUP, SIGHUP, false, "ended by SIGHUP"},
        {"timeout 60 nuvari record, given SIGTERM", SIGTERM, SIGTERM, true, "ended by SIGTERM"},
    };
    for (const SecondSignalCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = Scratch_Dir("second-signal");
        // The recording goes into a small pipe the test leaves unread: once it
        // is full the tool waits to write, so its ending cannot be over before
        // the second signal comes.
        int pipeFds[2];
        // Close-on-exec keeps the tool from inheriting the reading end.
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
        const Args record = {"record", "2:1", "--mode", "1", "--cycle", "10", "--out", "-"};
        pid_t signalled = -1;
        pid_t tool = -1;
        if (c.throughTimeout) {
            Args argv = {"/usr/bin/timeout", "60", NUVARI_TOOL};
            argv.insert(argv.end(), record.begin(), record.end());
            signalled = Program_Spawn(argv, dir, SpawnPlan{pipeFds[1], -1});
            // The kernel lists the child processes here by their IDs, and std::atol reads the
            // first. The file is empty until `timeout` has forked, hence the wait.
            const std::string children = "/proc/" + std::to_string(signalled) + "/task/" +
                                         std::to_string(signalled) + "/children";
            Wait_For([&] { return !File_Read(children).empty(); });
            tool = static_cast<pid_t>(std::atol(File_Read(children).c_str()));
        } else {
            signalled = tool = Tool_Spawn(record, std::nullopt, dir, "", SpawnPlan{pipeFds[1], -1});
        }
        // The parent's copy of the writing end has to go, or the read loop below would never come
        // to the end of the pipe.
        close(pipeFds[1]);
        ASSERT_GT(tool, 0);
        Wait_For([&] { return Pipe_Write_Waits(tool); });
        // The rest depends on the tool being held up in its write, so the condition is asserted
        // after the bounded wait.
        ASSERT_TRUE(Pipe_Write_Waits(tool));
        kill(signalled, c.first);
        if (c.throughTimeout) { // it ignores the signal once it has passed it on
            Wait_For([&] { return Signal_In(signalled, c.first, {"SigIgn"}); });
        }
        // The first signal has to be taken before the second is sent: two of the same kind pending
        // at once become one, and the case would test a single signal.
        Wait_For([&] { return !Signal_Pending(tool, c.first); });
        // A negative ID addresses a process group. `timeout` makes itself the leader of one, so
        // its own ID names the group that holds the tool too.
        kill(c.throughTimeout ? -signalled : signalled, c.second);
        const std::string said = "nuvari record: stopping the channels, then the summary; this "
                                 "takes 4 s at most\n";
        // The pipe is left full until the tool has said that it is stopping. Reading earlier would
        // free it to finish, perhaps before it had dealt with the second signal. An ended process
        // stops the wait as well.
        Wait_For([&] {
            return File_Read(dir + "/stderr").find(said) != std::string::npos ||
                   Process_Ended(tool);
        });
        std::string out;
        char chunk[4096];
        // Has to come before Tool_Wait, since the tool cannot exit while its output is stuck.
        // read() gives 0 once the tool has ended and closed its side.
        for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
            out.append(chunk, static_cast<size_t>(n));
        }
        close(pipeFds[0]);
        // Waits for the process started here. Under `timeout` the tool is a grandchild, which
        // waitpid cannot reach, and `timeout` hands on its exit code.
        const ToolRun run = Tool_Wait(signalled, dir);
        EXPECT_EQ(run.exit, ExitOk) << run.err;
        EXPECT_EQ(Contains(run.err, said), "");
        const CsvRecording rec = Csv_Parse(out);
        const auto ended = rec.meta.find("ended");
        EXPECT_EQ(ended == rec.meta.end() ? "no summary: " + out : Contains(ended->second, c.ending),
                  "");
        Samples_Check(Channel_Entries(rec.entries, 2, 1), SIM_RATE_DEFAULT(2, 1), 10);
        EXPECT_EQ(Channels_Running(dir, "2"), "");
        std::filesystem::remove_all(dir);
    }
}

TEST(Tool, WatchRefreshesTheGivenNumberOfTimes) {
    // The interval is 5 ms and the count 3, so the run ends by itself. Since mode and cycle are
    // given, the watch also starts the channels it shows, hence "running" below.
    const ToolRun run = Tool_Run({"watch", "1", "--count", "3", "--interval", "5", "--mode",
                                  "1", "--cycle", "1"});
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    size_t tables = 0;
    // Every refresh prints the unit's heading once, so the headings count the refreshes.
    for (size_t at = run.out.find("unit 1\n"); at != std::string::npos;
         at = run.out.find("unit 1\n", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 3u);
    EXPECT_EQ(Contains(run.out, "      0  running"), "");
    // stdout is a file here; the escape sequence that moves a terminal's cursor would be stray
    // bytes in it.
    EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << "no redrawing off a terminal";
}

TEST(Tool, DemoToursTheUnitsAndRecords) {
    const std::string dir = Scratch_Dir("demo");
    const ToolRun run = Tool_Run({"demo", "--duration", "0.2", "--out", dir + "/demo.csv"});
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    for (const char *step : {"1. Finding units", "2. Opening unit 0", "mode 2", "stopped",
                             "5. Reading channel 1's FIFO", "8. Unit 0 closed"}) {
        EXPECT_EQ(Contains(run.out, step), "");
    }
    const auto entries = Csv_Parse(File_Read(dir + "/demo.csv")).entries;
    EXPECT_FALSE(entries.empty());
    // The entries go in unfiltered, so this also requires that the demo recorded nothing but unit
    // 0's channel 1 at cycle 10; a row of another channel would break the numbering.
    Samples_Check(entries, SIM_RATE_DEFAULT(0, 1), 10);
    std::filesystem::remove_all(dir);
}

} // namespace
