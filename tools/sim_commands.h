// nuvari sim: show and change the simulated units themselves.
#ifndef NUVARI_TOOLS_SIM_COMMANDS_H
#define NUVARI_TOOLS_SIM_COMMANDS_H

#include "command_line.h"

// Adds the `sim` command and its subcommands; what it runs is whichever was
// parsed. Where the build has no simulated units (Windows) it says so and
// fails.
Command Sim_Command_Add(CLI::App &parent);

#endif
