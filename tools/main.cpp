// The nuvari command line: the subcommands, each with its own options and
// checks (so bad arguments change nothing), in the order the help lists them.
#include "commands.h"
#include "sim_commands.h"
#include "status_messages.h"
#include "terminal.h"
#include "tool_units.h"

namespace {

const CommandAdd Commands[] = {
    List_Command_Add, Show_Command_Add,   Start_Command_Add, Stop_Command_Add,
    Read_Command_Add, Fifo_Command_Add,   Record_Command_Add, Convert_Command_Add,
    Plot_Command_Add,
    Watch_Command_Add, Demo_Command_Add,   Serve_Command_Add, Sim_Command_Add,
};

} // namespace

int main(int argc, char **argv) {
    Standard_Streams_Open();
    File_Size_Limit_Catch();
    CLI::App app{"nuvari: look at, drive and record NUVARI counter units.", "nuvari"};
    app.footer(Exit_Codes_Help_Get() + "\n\n" + RunsNote);
    bool sim = false;
    app.add_flag("--sim", sim, "drive the simulated units (as NUVARI_UNITS=sim does) instead "
                               "of real ones");
    // Which units: settled after the parse, before any library call.
    auto unitsChoose = [&sim] {
        if (sim) {
            Units_Sim_Choose();
        }
        return Units_Choice_Check() ? ExitOk : ExitUsage;
    };
    return Command_Line_Run(app, Commands, sizeof Commands / sizeof Commands[0], unitsChoose,
                            argc, argv);
}
