// Runs the nuvari tool as its own process, with the simulated platform's set of
// simulated units chosen through NUVARI_SIM_UNITS, and collects what it did.
#ifndef NUVARI_TESTS_TOOL_PROCESS_H
#define NUVARI_TESTS_TOOL_PROCESS_H

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

struct ToolRun {
    int exit; // the exit code; 128 + the signal when one ended it
    std::string out;
    std::string err;
};

// A directory of the test's own, emptied first.
std::string Scratch_Dir(const std::string &name);
std::string File_Read(const std::string &path);
bool File_Exists(const std::string &path);

// What a program is started with beyond its arguments.
struct SpawnPlan {
    int out = -1;                // the descriptor its stdout goes to; -1: a file in its dir
    long long fileSizeMost = -1; // its file size limit in bytes (as ulimit -f); -1: ours
};

// Starts the tool with `args`; no `units` leaves the simulated platform's defaults.
// Its stdout and stderr go to files in `dir`. The shared simulated units are
// those whose state lives in `unitsDir` (its XDG_RUNTIME_DIR), by default
// `dir`: fresh units of the run's own, never the user's.
pid_t Tool_Spawn(const std::vector<std::string> &args, const std::optional<std::string> &units,
                 const std::string &dir, const std::string &unitsDir = "",
                 const SpawnPlan &plan = {});
ToolRun Tool_Wait(pid_t pid, const std::string &dir);
// Any program, its output in `dir` as the tool's; Tool_Wait waits for it.
pid_t Program_Spawn(const std::vector<std::string> &argv, const std::string &dir,
                    const SpawnPlan &plan = {});
// Both at once, in a scratch directory of its own.
ToolRun Tool_Run(const std::vector<std::string> &args,
                 const std::optional<std::string> &units = std::nullopt);

#endif
