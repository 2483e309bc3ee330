// nuvari sim where the build drives real units only (Windows): there are no
// simulated units to show or change.
#include "sim_commands.h"

#include <cstdio>

#include "status_messages.h"

CLI::App *Sim_Command_Add(CLI::App &app, std::function<int()> *run) {
    CLI::App *sim = app.add_subcommand("sim", "The simulated units themselves (Linux build "
                                              "only; this build drives real units).");
    sim->allow_extras();
    *run = [] {
        std::fprintf(stderr, "nuvari sim: this build has no simulated units: it drives real "
                             "units only\n");
        return static_cast<int>(ExitNoSimulation);
    };
    return sim;
}
