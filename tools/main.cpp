// The nuvari command line: CLI11 checks every argument before a command
// runs, so bad arguments change nothing.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <vector>

#include "commands.h"
#include "sim_commands.h"
#include "status_messages.h"
#include "usb_units.h"

namespace {

const char *const Runs = R"(Each run of nuvari opens and closes the units it uses; a started channel
keeps running after the run ends, and a unit one program holds open cannot
be opened by another until that program ends. The simulated units of the
Linux build behave so too: every program of this user shares them (see
nuvari sim).)";

const char *const ExitCodes = R"(Exit codes: 0 done; 2 bad arguments (usage shown, nothing done);
3 the output could not be written; 4 no simulated units (nuvari sim);
10 + the library's status code otherwise:
11 ID out of range, 13 already open, 14 too many units, 15 open failed,
16 no unit with that ID, 17 not open, 18 value out of range, 19 transfer failed;
20 a status this tool does not know.)";

const char *const ModeHelp = "mode 0 to 2 (simulated units: 0 free counting, 1 periodic "
                             "sampling into the FIFO, 2 one cycle and stop)";
const char *const CycleHelp = "cycle 1 to 65536 (simulated units: the sampling period in ms)";

struct Command {
    CLI::App *app;
    std::function<int()> run;
};

void Unit_Add(CLI::App *sub, int16_t *id) {
    sub->add_option("ID", *id, "device ID the unit reports, 0 to 3")
        ->required()
        ->check(CLI::Range(0, 3));
}

void Channel_Add(CLI::App *sub, ChannelArgs *at) {
    Unit_Add(sub, &at->id);
    sub->add_option("CH", at->channel, "channel 0 to 2")->required()->check(CLI::Range(0, 2));
}

CLI::Option *Format_Add(CLI::App *sub, std::string *format) {
    return sub->add_option("--format", *format, "csv (with a header line) or jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}));
}

// The help of the command being parsed, as the usage that goes with an error.
int Usage_Report(CLI::App &app, const CLI::ParseError &e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
        return app.exit(e); // --help
    }
    const CLI::App *shown = &app;
    while (!shown->get_subcommands().empty()) {
        shown = shown->get_subcommands().front();
    }
    const std::string usage = shown == &app ? app.help() : shown->help(app.get_name());
    std::fprintf(stderr, "nuvari: %s\n\n%s", e.what(), usage.c_str());
    return ExitUsage;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"nuvari: look at, drive and record NUVARI counter units.", "nuvari"};
    app.require_subcommand(0, 1);
    bool sim = false;
    app.add_flag("--sim", sim, "drive the simulated units (as NUVARI_UNITS=sim does) instead "
                               "of real ones");
    std::vector<Command> commands;

    CLI::App *list = app.add_subcommand("list", "List the IDs that answer (each tried through "
                                                "open and close).");
    commands.push_back({list, [] { return Command_List(); }});

    int16_t showId = 0;
    CLI::App *show = app.add_subcommand("show", "Show a unit's three channels: status, first "
                                                "and second value, FIFO count.");
    Unit_Add(show, &showId);
    commands.push_back({show, [&] { return Command_Show(showId); }});

    StartArgs start;
    CLI::App *startApp = app.add_subcommand("start", "Set a channel's mode (and cycle) and "
                                                     "start it.");
    Channel_Add(startApp, &start.at);
    startApp->add_option("--mode", start.mode, ModeHelp)->required()->check(CLI::Range(0, 2));
    startApp->add_option("--cycle", start.cycle, CycleHelp)->check(CLI::Range(1, 65536));
    commands.push_back({startApp, [&] { return Command_Start(start); }});

    ChannelArgs stop;
    CLI::App *stopApp = app.add_subcommand("stop", "Stop a channel.");
    Channel_Add(stopApp, &stop);
    commands.push_back({stopApp, [&] { return Command_Stop(stop); }});

    ChannelArgs read;
    CLI::App *readApp = app.add_subcommand("read", "Read a channel's status, two values and "
                                                   "FIFO count.");
    Channel_Add(readApp, &read);
    commands.push_back({readApp, [&] { return Command_Read(read); }});

    FifoArgs fifo;
    CLI::App *fifoApp = app.add_subcommand("fifo", "Take up to --count entries out of a "
                                                   "channel's FIFO and print them.");
    Channel_Add(fifoApp, &fifo.at);
    fifoApp->add_option("--count", fifo.count, "entries to take, 1 to 512")
        ->capture_default_str()
        ->check(CLI::Range(1, 512));
    Format_Add(fifoApp, &fifo.format)->capture_default_str();
    commands.push_back({fifoApp, [&] { return Command_Fifo(fifo); }});

    RecordArgs record;
    CLI::App *recordApp = app.add_subcommand(
        "record", "Start a channel, write its FIFO entries to a file as they come, and stop "
                  "it after --duration seconds or on Ctrl-C. Progress shows on a terminal.");
    Channel_Add(recordApp, &record.at);
    recordApp->add_option("--mode", record.mode, ModeHelp)->required()->check(CLI::Range(0, 2));
    recordApp->add_option("--cycle", record.cycle, CycleHelp)
        ->required()
        ->check(CLI::Range(1, 65536));
    recordApp->add_option("--duration", record.seconds, "seconds to record, at most")
        ->required()
        ->check(CLI::Range(0.001, 31.0 * 24 * 3600));
    recordApp->add_option("--out", record.out, "the file to write (default: standard output)");
    Format_Add(recordApp, &record.format)->description(
        "csv (with a header line) or jsonl (default: jsonl for a .jsonl or .json file, else "
        "csv)");
    commands.push_back({recordApp, [&] { return Command_Record(record); }});

    WatchArgs watch;
    CLI::App *watchApp = app.add_subcommand("watch", "Show a unit's three channels, redrawn "
                                                     "in place until Ctrl-C.");
    Unit_Add(watchApp, &watch.id);
    watchApp->add_option("--interval", watch.intervalMs, "milliseconds between refreshes")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600 * 1000));
    watchApp->add_option("--count", watch.count, "refreshes before ending; 0: until Ctrl-C")
        ->capture_default_str()
        ->check(CLI::Range(0, 1000000000));
    CLI::Option *watchMode =
        watchApp->add_option("--mode", watch.mode, std::string("start all three channels "
                                                               "first, and stop them at the "
                                                               "end: ") + ModeHelp)
            ->check(CLI::Range(0, 2));
    watchApp->add_option("--cycle", watch.cycle, std::string("with --mode: ") + CycleHelp)
        ->check(CLI::Range(1, 65536))
        ->needs(watchMode);
    commands.push_back({watchApp, [&] { return Command_Watch(watch); }});

    DemoArgs demo;
    CLI::App *demoApp = app.add_subcommand(
        "demo", "A short tour on the units that answer (made for the simulated ones): finds "
                "them, opens one, starts its channels in each mode, shows values and FIFO, "
                "records a few seconds, closes.");
    demoApp->add_option("--duration", demo.seconds, "seconds of the recording")
        ->capture_default_str()
        ->check(CLI::Range(0.001, 60.0));
    demoApp->add_option("--out", demo.out,
                        "the recording's file (default: nuvari-demo.csv in the temporary "
                        "directory)");
    commands.push_back({demoApp, [&] { return Command_Demo(demo); }});

    std::function<int()> simRun;
    CLI::App *simApp = Sim_Command_Add(app, &simRun);
    commands.push_back({simApp, simRun});

    app.footer(std::string(ExitCodes) + "\n\n" + Runs);
    for (CLI::App *sub : {startApp, stopApp, readApp, fifoApp, show}) {
        sub->footer(Runs);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        return Usage_Report(app, e);
    }
    if (sim) {
        Units_Sim_Choose();
    }
    if (!Units_Choice_Check()) {
        return ExitUsage;
    }
    for (const Command &c : commands) {
        if (c.app->parsed()) {
            return c.run();
        }
    }
    std::fprintf(stderr, "nuvari: a command is required\n\n%s", app.help().c_str());
    return ExitUsage;
}
