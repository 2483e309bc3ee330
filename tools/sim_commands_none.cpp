// nuvari sim where the build drives real units only (Windows): there are no
// simulated units to show or change.
#include "sim_commands.h"

#include <cstdio>

#include "status_messages.h"

Command Sim_Command_Add(CLI::App &app) {
    CLI::App *sim = app.add_subcommand("sim", "The simulated units themselves (Linux build "
                                              "only; this build drives real units).");
    sim->allow_extras();
    auto run = [] {
        std::fprintf(stderr, "nuvari sim: this build has no simulated units: it drives real "
                             "units only\n");
        return static_cast<int>(ExitNoSimulation);
    };
    return {sim, run};
}

bool Sim_Unit_Path_Find(int, std::string *) { return false; }

std::vector<HeldUnit> Sim_Units_Held_Get() { return {}; }

std::vector<UnitSeen> Sim_Units_Seen_Get() { return {}; }
