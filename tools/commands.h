// The tool's subcommands. Each adds itself, with its own options, to the
// command line; what it runs returns the process's exit code and has said
// on stderr what went wrong, if anything did. Arguments arrive in range:
// the command line checks them first.
#ifndef NUVARI_TOOLS_COMMANDS_H
#define NUVARI_TOOLS_COMMANDS_H

#include <cstdint>

#include "command_line.h"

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

// Each run opens and closes the units it uses; said in the help of the
// commands that act on one channel.
extern const char *const RunsNote;

#endif
