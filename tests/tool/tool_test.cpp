// The nuvari tool run as a process against simulated units: exit codes,
// messages, and recordings checked against what the unit model produces.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <nuvari_standin/sim_bus.h>

#include "status_messages.h"
#include "tool_process.h"

namespace {

using Args = std::vector<std::string>;

struct Entry {
    unsigned long long entry;
    long first;
    long second;
};

// The entries of a recording, CSV (header first) or JSON lines; every line
// must be whole and well formed.
std::vector<Entry> Entries_Parse(const std::string &text, bool csv) {
    std::vector<Entry> entries;
    std::istringstream in(text);
    std::string line;
    if (csv) {
        std::getline(in, line);
        EXPECT_EQ(line, "entry,first,second");
    }
    while (std::getline(in, line)) {
        Entry e{};
        int used = 0;
        const int got = csv ? std::sscanf(line.c_str(), "%llu,%ld,%ld%n", &e.entry, &e.first,
                                          &e.second, &used)
                            : std::sscanf(line.c_str(), "{\"entry\":%llu,\"first\":%ld,"
                                                        "\"second\":%ld}%n",
                                          &e.entry, &e.first, &e.second, &used);
        EXPECT_EQ(got, 3) << "line: " << line;
        EXPECT_EQ(static_cast<size_t>(used), line.size()) << "line: " << line;
        entries.push_back(e);
    }
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is whole";
    return entries;
}

// What the model promises for periodic sampling and one-cycle runs: sample
// numbers 1, 2, 3 ... without a gap or a repeat, and periods whose pulses
// add up to floor(n * period * rate).
void Samples_Check(const std::vector<Entry> &entries, uint32_t rate, long cycle) {
    long pulses = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        ASSERT_EQ(entries[i].entry, i) << "entries are numbered in order";
        ASSERT_EQ(entries[i].second, static_cast<long>(i + 1))
            << "sample " << i + 1 << " lost or repeated";
        pulses += entries[i].first;
    }
    const unsigned long long expected =
        static_cast<unsigned long long>(entries.size()) * static_cast<unsigned long long>(cycle) *
        rate / 1000;
    EXPECT_EQ(static_cast<unsigned long long>(pulses), expected);
}

std::string Contains(const std::string &text, const std::string &part) {
    return text.find(part) == std::string::npos ? "missing \"" + part + "\" in:\n" + text : "";
}

struct FailureCase {
    Args args;
    std::optional<std::string> units;
    int exit;
    const char *message; // on stderr
};

TEST(Tool, BadArgumentsShowTheUsageAndChangeNothing) {
    const std::string dir = Scratch_Dir("usage");
    const std::string out = dir + "/never.csv";
    const FailureCase cases[] = {
        {{}, {}, ExitUsage, "a command is required"},
        {{"frobnicate"}, {}, ExitUsage, "not expected: frobnicate"},
        {{"show"}, {}, ExitUsage, "ID is required"},
        {{"show", "4"}, {}, ExitUsage, "Value 4 not in range 0 to 3"},
        {{"show", "two"}, {}, ExitUsage, "Usage: nuvari show"},
        {{"start", "0", "3", "--mode", "1"}, {}, ExitUsage, "Value 3 not in range 0 to 2"},
        {{"start", "0", "0"}, {}, ExitUsage, "--mode is required"},
        {{"start", "0", "0", "--mode", "1", "--cycle", "65537"}, {}, ExitUsage,
         "Usage: nuvari start"},
        {{"fifo", "0", "0", "--count", "0"}, {}, ExitUsage, "Value 0 not in range 1 to 512"},
        {{"fifo", "0", "0", "--format", "xml"}, {}, ExitUsage, "Usage: nuvari fifo"},
        {{"watch", "0", "--cycle", "5"}, {}, ExitUsage, "--cycle requires --mode"},
        {{"record", "0", "0", "--mode", "3", "--cycle", "1", "--duration", "1", "--out", out},
         {},
         ExitUsage,
         "Usage: nuvari record"},
        {{"record", "0", "0", "--mode", "1", "--cycle", "1", "--duration", "0", "--out", out},
         {},
         ExitUsage,
         "--duration"},
        // What the library answers, each with its message and exit code.
        {{"show", "2"}, "0,1", 16, "no unit answers with ID 2; run `nuvari list`"},
        {{"read", "0", "0"}, "0,1,2,3,0", 14, "more than four units are plugged in"},
        {{"list"}, "", 16, "no unit answers with any ID from 0 to 3"},
        {{"list"}, "0,1,2,3,0", 14, "more than four units are plugged in"},
        {{"record", "3", "0", "--mode", "1", "--cycle", "1", "--duration", "1", "--out", out},
         "1",
         16,
         "no unit answers with ID 3"},
        {{"record", "1", "0", "--mode", "1", "--cycle", "1", "--duration", "1", "--out",
          dir + "/missing/x.csv"},
         "1",
         ExitOutput,
         "cannot create"},
        // The simulated units: their own checks, and a malformed list of them.
        {{"sim", "unplug", "7"}, {}, 16, "no simulated unit answers with ID 7"},
        {{"sim", "rate", "0", "0", "1000001"}, {}, ExitUsage, "not in range 0 to 1000000"},
        {{"sim", "silent", "0", "maybe"}, {}, ExitUsage, "STATE: maybe not in {on,off}"},
        {{"sim", "reset", "--units", "1,256"}, {}, ExitUsage, "not in range 0 to 255"},
        {{"show", "0"}, "2,x", 16, "NUVARI_SIM_UNITS=\"2,x\" is not a list of unit IDs"},
        {{"sim", "show"}, "2,x", ExitNoSimulation, "cannot be used"},
    };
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
        EXPECT_FALSE(File_Exists(out)) << "no recording begun";
    }
    std::filesystem::remove_all(dir);
}

TEST(Tool, EveryStatusHasAMessageAndAnExitCodeOfItsOwn) {
    CallValues v;
    v.id = 2;
    v.channel = 1;
    v.mode = 5;
    std::set<int> exits = {ExitOk, ExitUsage, ExitOutput};
    for (ResultCode status : {IdOutOfRange, AlreadyOpen, TooManyDevices, OpenFailed,
                              DeviceNotFound, NotOpen, ParamOutOfRange, TransferFailed}) {
        SCOPED_TRACE(status);
        EXPECT_TRUE(exits.insert(Status_Exit_Get(status)).second) << "exit code shared";
        if (status != TooManyDevices) {
            EXPECT_NE(Status_Message_Get(status, v).find('2'), std::string::npos)
                << "names the unit";
        }
    }
    EXPECT_EQ(Status_Message_Get(AlreadyOpen, v),
              "unit 2 is already open in this process; close it before opening it again");
    EXPECT_EQ(Status_Message_Get(ParamOutOfRange, v),
              "a value is out of range for unit 2: channel 1 (0 to 2), mode 5 (0 to 2)");
    EXPECT_EQ(Status_Exit_Get(2), ExitUnknownStatus);
    EXPECT_EQ(Status_Exit_Get(42), ExitUnknownStatus);
}

struct LookCase {
    Args args;
    std::optional<std::string> units;
    const char *output; // on stdout
};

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
        {{"fifo", "0", "1", "--format", "jsonl", "--count", "3"}, {}, ""},
    };
    for (const LookCase &c : cases) {
        SCOPED_TRACE(c.args.front());
        const ToolRun run = Tool_Run(c.args, c.units);
        EXPECT_EQ(run.exit, ExitOk) << run.err;
        EXPECT_EQ(Contains(run.out, c.output), "");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Tool, HelpOnEveryCommand) {
    for (const char *command : {"list", "show", "start", "stop", "read", "fifo", "record",
                                "watch", "demo"}) {
        SCOPED_TRACE(command);
        const ToolRun run = Tool_Run({command, "--help"});
        EXPECT_EQ(run.exit, ExitOk);
        EXPECT_EQ(Contains(run.out, std::string("Usage: nuvari ") + command), "");
    }
    EXPECT_EQ(Contains(Tool_Run({"--help"}).out, "19 transfer failed"), "");
}

struct RecordCase {
    const char *what;
    int channel;
    int mode;
    long cycle;
    const char *file;   // the format follows the extension...
    const char *format; // ...unless given
    bool csv;
};

TEST(Tool, RecordWritesEveryEntryTheUnitSampled) {
    const RecordCase cases[] = {
        {"sampling to CSV", 1, 1, 5, "r.csv", nullptr, true},
        {"sampling to JSON lines by extension", 0, 1, 3, "r.jsonl", nullptr, false},
        {"JSON lines asked for", 2, 1, 7, "r.txt", "jsonl", false},
        {"one cycle", 2, 2, 40, "r.csv", nullptr, true},
        {"free counting fills no FIFO", 0, 0, 1, "r.csv", nullptr, true},
    };
    const std::string dir = Scratch_Dir("record");
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir + "/" + c.file;
        Args args = {"record", "2", std::to_string(c.channel), "--mode", std::to_string(c.mode),
                     "--cycle", std::to_string(c.cycle), "--duration", "0.3", "--out", out};
        if (c.format != nullptr) {
            args.insert(args.end(), {"--format", c.format});
        }
        const ToolRun run = Tool_Run(args, "2");
        ASSERT_EQ(run.exit, ExitOk) << run.err;
        const auto entries = Entries_Parse(File_Read(out), c.csv);
        EXPECT_EQ(Contains(run.err, std::to_string(entries.size()) +
                                        (entries.size() == 1 ? " entry" : " entries") +
                                        " from unit 2 channel " + std::to_string(c.channel)),
                  "");
        switch (c.mode) {
        case 0: EXPECT_TRUE(entries.empty()); break;
        case 2:
            EXPECT_EQ(entries.size(), 1u);
            EXPECT_EQ(Contains(run.err, "the channel stopped by itself"), "");
            break;
        default: EXPECT_FALSE(entries.empty()); break;
        }
        Samples_Check(entries, SIM_RATE_DEFAULT(2, c.channel), c.cycle);
        std::filesystem::remove(out);
    }
    std::filesystem::remove_all(dir);
}

TEST(Tool, RecordKeepsUpWithTheFastestCycle) {
    // Cycle 1: a sample every millisecond, so the 1023-entry FIFO of the unit
    // overflows after about a second unless the tool keeps draining it.
    const std::string dir = Scratch_Dir("fastest");
    const ToolRun run = Tool_Run({"record", "3", "2", "--mode", "1", "--cycle", "1",
                                  "--duration", "2", "--out", dir + "/fast.csv"});
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    const auto entries = Entries_Parse(File_Read(dir + "/fast.csv"), true);
    ASSERT_FALSE(entries.empty());
    Samples_Check(entries, SIM_RATE_DEFAULT(3, 2), 1);
    EXPECT_EQ(run.err.find("may have dropped"), std::string::npos) << run.err;
    std::filesystem::remove_all(dir);
}

TEST(Tool, CtrlCEndsARecordingWithEveryEntryWritten) {
    const std::string dir = Scratch_Dir("interrupt");
    const std::string out = dir + "/cut.csv";
    const pid_t pid = Tool_Spawn({"record", "0", "1", "--mode", "1", "--cycle", "2",
                                  "--duration", "60", "--out", out},
                                 std::nullopt, dir);
    ASSERT_GT(pid, 0);
    // Wait for a few entries (a bound, not a measurement), then interrupt.
    auto lines = [&out] {
        const std::string text = File_Read(out);
        return std::count(text.begin(), text.end(), '\n');
    };
    for (int i = 0; i < 500 && lines() < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGINT);
    const ToolRun run = Tool_Wait(pid, dir);
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    EXPECT_EQ(Contains(run.err, "ended by Ctrl-C"), "");
    const auto entries = Entries_Parse(File_Read(out), true);
    EXPECT_GE(entries.size(), 4u);
    Samples_Check(entries, SIM_RATE_DEFAULT(0, 1), 2);
    std::filesystem::remove_all(dir);
}

TEST(Tool, WatchRefreshesTheGivenNumberOfTimes) {
    const ToolRun run = Tool_Run({"watch", "1", "--count", "3", "--interval", "5", "--mode",
                                  "1", "--cycle", "1"});
    ASSERT_EQ(run.exit, ExitOk) << run.err;
    size_t tables = 0;
    for (size_t at = run.out.find("unit 1\n"); at != std::string::npos;
         at = run.out.find("unit 1\n", at + 1)) {
        ++tables;
    }
    EXPECT_EQ(tables, 3u);
    EXPECT_EQ(Contains(run.out, "      0  running"), "");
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
    const auto entries = Entries_Parse(File_Read(dir + "/demo.csv"), true);
    EXPECT_FALSE(entries.empty());
    Samples_Check(entries, SIM_RATE_DEFAULT(0, 1), 10);
    std::filesystem::remove_all(dir);
}

} // namespace
