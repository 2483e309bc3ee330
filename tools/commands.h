// The tool's commands. Each returns the process's exit code and has said
// on stderr what went wrong, if anything did. Arguments arrive in range:
// the command line checks them first.
#ifndef NUVARI_TOOLS_COMMANDS_H
#define NUVARI_TOOLS_COMMANDS_H

#include <cstdint>
#include <string>

struct ChannelArgs {
    int16_t id = 0;
    int channel = 0;
};

struct StartArgs {
    ChannelArgs at;
    int mode = 0;
    long cycle = 0; // 0: leave the cycle as it is
};

struct FifoArgs {
    ChannelArgs at;
    int count = 512;
    std::string format = "csv";
};

struct RecordArgs {
    ChannelArgs at;
    int mode = 1;
    long cycle = 1;
    double seconds = 1;
    std::string out;    // empty: stdout
    std::string format; // empty: from the file's extension, else CSV
};

struct WatchArgs {
    int16_t id = 0;
    int intervalMs = 500;
    int count = 0;  // refreshes; 0: until Ctrl-C
    int mode = -1;  // -1: start nothing
    long cycle = 0; // with mode: 0 leaves the cycles as they are
};

struct DemoArgs {
    double seconds = 2; // the recording's length
    std::string out;    // empty: a file in the temporary directory
};

int Command_List();
int Command_Show(int16_t id);
int Command_Start(const StartArgs &args);
int Command_Stop(const ChannelArgs &args);
int Command_Read(const ChannelArgs &args);
int Command_Fifo(const FifoArgs &args);
int Command_Record(const RecordArgs &args);
int Command_Watch(const WatchArgs &args);
int Command_Demo(const DemoArgs &args);

// Opens unit `id` for COMMAND; 0 when open, else the exit code (reported).
int Unit_Open_Report(const char *command, int16_t id);

#endif
