// nuvari sim: show and change the simulated units themselves.
#ifndef NUVARI_TOOLS_SIM_COMMANDS_H
#define NUVARI_TOOLS_SIM_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>

// Adds the `sim` command and its subcommands to `app`; *run runs whichever
// was parsed and returns the exit code. Where the build has no simulated
// units (Windows) it says so and fails.
CLI::App *Sim_Command_Add(CLI::App &app, std::function<int()> *run);

#endif
