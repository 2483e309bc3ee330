// nuvari sim: show and change the simulated units themselves.
#ifndef NUVARI_TOOLS_SIM_COMMANDS_H
#define NUVARI_TOOLS_SIM_COMMANDS_H

#include "command_line.h"
#include "tool_units.h"

// Adds the `sim` command and its subcommands; what it runs is whichever was
// parsed. Where the build has no simulated units (Windows) it says so and
// fails.
Command Sim_Command_Add(CLI::App &parent);

// The interface path of the simulated unit that answers with `id` now;
// false when none does (or the build has none).
bool Sim_Unit_Path_Find(int id, std::string *path);
// The simulated units present and held by another process.
std::vector<HeldUnit> Sim_Units_Held_Get();
// Every simulated unit present and not held by this process, from the
// shared state alone (none is opened), in enumeration order.
std::vector<UnitSeen> Sim_Units_Seen_Get();

#endif
