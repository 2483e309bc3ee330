#include "tool_process.h"

#include <fcntl.h>
#include <spawn.h>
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
            const std::string &dir, const std::string &unitsDir) {
    std::vector<std::string> env;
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
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> argv;
    for (std::string &a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (dir + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, (dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

} // namespace

pid_t Tool_Spawn(const std::vector<std::string> &args, const std::optional<std::string> &units,
                 const std::string &dir, const std::string &unitsDir) {
    std::vector<std::string> argv = {NUVARI_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return Spawn(argv, units, dir, unitsDir);
}

pid_t Program_Spawn(const std::vector<std::string> &argv, const std::string &dir) {
    return Spawn(argv, std::nullopt, dir, "");
}

ToolRun Tool_Wait(pid_t pid, const std::string &dir) {
    ToolRun run{-1, "", ""};
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) {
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
