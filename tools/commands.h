// The tool's subcommands. Each adds itself, with its own options, to the
// command line; what it runs returns the process's exit code and has said
// on stderr what went wrong, if anything did. Arguments arrive in range:
// the command line checks them first.
#ifndef NUVARI_TOOLS_COMMANDS_H
#define NUVARI_TOOLS_COMMANDS_H

#include <cstdint>

#include <string>
#include <vector>

#include "command_line.h"
#include "record_format.h"

Command List_Command_Add(CLI::App &parent);
Command Show_Command_Add(CLI::App &parent);
Command Read_Command_Add(CLI::App &parent);
Command Start_Command_Add(CLI::App &parent);
Command Stop_Command_Add(CLI::App &parent);
Command Fifo_Command_Add(CLI::App &parent);
Command Record_Command_Add(CLI::App &parent);
Command Watch_Command_Add(CLI::App &parent);
Command Plot_Command_Add(CLI::App &parent);
Command Demo_Command_Add(CLI::App &parent);
Command Convert_Command_Add(CLI::App &parent);
Command Serve_Command_Add(CLI::App &parent);

// Opens unit `id` for COMMAND; 0 when open, else the exit code (reported).
int Unit_Open_Report(const char *command, int16_t id);
// `list`'s search, for demo as well: the IDs that answer, printed (as
// text or JSON); the exit code when none does (reported).
int Units_List(bool json);

// "ID:CH[:MODE[:CYCLE]]", each part a whole number in range; mode -1 and
// cycle 0 where not given. "" when it parses, else what is wrong.
std::string Channel_Spec_Parse(const std::string &spec, int *id, int *channel, int *mode,
                               long *cycle);
// The channels with their modes and cycles (everyMode/everyCycle where a
// spec gives none: -1 and 0 for none); "" or the usage error.
std::string Channels_Plan(const std::vector<std::string> &specs, int everyMode, long everyCycle,
                          std::vector<ChannelMeta> *channels);

// The CHANNELS argument of record and publish, checked as it parses.
CLI::Option *Channels_Option_Add(CLI::App *sub, std::vector<std::string> *specs,
                                 const std::string &after = "");

// record --from: what publishers send through an MQTT broker, gathered.
struct GatherArgs {
    std::string from;  // mqtt://HOST[:PORT]; empty: record units of this host
    std::string topic = "nuvari/#";
    std::string session;        // a persistent session under this client id
    std::string caFile;
    std::string credentialsFile;
    int publishers = 0;         // end once this many have finished; 0: never
    std::string latency;        // a file: each entries message's delay from its read
};
// --from, --topic, --session, --ca-file and --credentials: the broker's
// options of every command that takes what publishers send.
void Broker_Options_Add(CLI::App *sub, GatherArgs *args, const std::string &fromHelp);
void Gather_Options_Add(CLI::App *sub, GatherArgs *args);
int Gather_Run(const GatherArgs &a, const RecordFormat &format, const std::string &out,
               bool force, double seconds, bool iso, const std::string &note);
Command Publish_Command_Add(CLI::App &parent);
// What the commands that need a broker say in a build without MQTT.
extern const char *const MqttNotBuilt;

// Each run opens and closes the units it uses; said in the help of the
// commands that act on one channel.
extern const char *const RunsNote;

#endif
