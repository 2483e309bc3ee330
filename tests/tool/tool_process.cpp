/*
 * Starts a child program with its environment, standard streams and limits arranged, and gives
 * back its exit code and output as a ToolRun. Tool_Spawn and Program_Spawn both go through Spawn
 * and return without waiting. Tool_Wait, given the same directory, reaps the child and then reads
 * the two files Spawn directed its output into. Tool_Run does the whole round in a numbered
 * scratch directory and removes it.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace {

std::atomic<int> runs{0};

} // namespace

std::string Scratch_Dir(const std::string &name) {
    // The process ID keeps test processes running side by side apart. Within one process the name
    // alone does, so a second call with the same name empties the first directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("nuvari-tool-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string File_Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool File_Exists(const std::string &path) { return std::filesystem::exists(path); }

namespace {

pid_t Spawn(std::vector<std::string> argStore, const std::optional<std::string> &units,
            const std::string &dir, const std::string &unitsDir, const SpawnPlan &plan) {
    std::vector<std::string> env;
    // Inherited values are dropped, so the ones added below have no duplicates and, without
    // `units`, NUVARI_SIM_UNITS is absent.
    for (char **e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "NUVARI_SIM_UNITS=", 17) != 0 &&
            std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0) {
            env.emplace_back(*e);
        }
    }
    if (units) {
        env.push_back("NUVARI_SIM_UNITS=" + *units);
    }
    env.push_back("XDG_RUNTIME_DIR=" + (unitsDir.empty() ? dir : unitsDir));
    std::vector<char *> envp;
    // The pointers lead into `env` and `argStore`, so neither may change before execve.
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string out = dir + "/stdout";
    const std::string err = dir + "/stderr";

    // Between fork and exec only calls that are safe in a child of a
    // threaded program: everything above is made before.
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int in = open("/dev/null", O_RDONLY);
    const int outFd =
        plan.out >= 0 ? plan.out : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || outFd < 0 || errFd < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0 ||
        dup2(errFd, 2) < 0) {
        // _exit leaves the stdio buffers copied from the parent unflushed; exit would write them a
        // second time.
        _exit(127);
    }
    // Descriptors 0 to 2 hold the copies by now. A pipe's extra write end left open would outlive
    // the program's own stdout.
    for (int fd : {in, outFd, errFd}) {
        if (fd > 2) {
            close(fd);
        }
    }
    if (plan.fileSizeMost >= 0) {
        const rlimit most{static_cast<rlim_t>(plan.fileSizeMost),
                          static_cast<rlim_t>(plan.fileSizeMost)};
        if (setrlimit(RLIMIT_FSIZE, &most) != 0) {
            _exit(127);
        }
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace

pid_t Tool_Spawn(const std::vector<std::string> &args, const std::optional<std::string> &units,
                 const std::string &dir, const std::string &unitsDir, const SpawnPlan &plan) {
    std::vector<std::string> argv = {NUVARI_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, units, dir, unitsDir, plan);
}

pid_t Program_Spawn(const std::vector<std::string> &argv, const std::string &dir,
                    const SpawnPlan &plan) {
    return Spawn(argv, std::nullopt, dir, "", plan);
}

ToolRun Tool_Wait(pid_t pid, const std::string &dir) {
    ToolRun run{-1, "", ""};
    int status = 0;
    // A failed fork gives -1, which waitpid would take as "any child"; the exit then stays -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
        // Ended by SIGTERM (15), the code is 128 + 15 = 143.
        run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    run.out = File_Read(dir + "/stdout");
    run.err = File_Read(dir + "/stderr");
    return run;
}

ToolRun Tool_Run(const std::vector<std::string> &args, const std::optional<std::string> &units) {
    const std::string dir = Scratch_Dir("run" + std::to_string(runs++));
    ToolRun run = Tool_Wait(Tool_Spawn(args, units, dir), dir);
    std::filesystem::remove_all(dir);
    return run;
}
