// What every subcommand's options share: how a unit, a channel, a mode and
// a cycle are given and checked, and how a subcommand joins the command
// line. Each subcommand declares its own options in its own file.
#ifndef NUVARI_TOOLS_COMMAND_LINE_H
#define NUVARI_TOOLS_COMMAND_LINE_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>

// A subcommand added to the command line, and what runs it once parsed:
// the process's exit code.
struct Command {
    CLI::App *app;
    std::function<int()> run;
};
using CommandAdd = Command (*)(CLI::App &parent);

// "nuvari VERSION", as --version and recordings give it.
std::string Tool_Version_Get();

// The user's command line as given, for the recordings' metadata (set by
// Command_Line_Run).
const std::string &Command_Line_Text();

// `text` read as a whole number from `least` to `most`: *value is set only
// on WholeOk. Whole_Range and the record command's ID:CH specs both judge so.
enum WholeParse { WholeOk, WholeNotNumber, WholeOutOfRange };
WholeParse Whole_Parse(const std::string &text, long least, long most, long *value);

// Whole numbers from `least` to `most`: anything else is "not a number" or
// "out of range", each said as such.
CLI::Validator Whole_Range(long least, long most);
// The same for numbers with a fraction.
CLI::Validator Number_Range(double least, double most);

// The positional ID of a unit; ID and CH of a channel.
void Unit_Option_Add(CLI::App *sub, int16_t *id);
void Channel_Options_Add(CLI::App *sub, int16_t *id, int *channel);
CLI::Option *Mode_Option_Add(CLI::App *sub, int *mode, const std::string &before = "");
CLI::Option *Cycle_Option_Add(CLI::App *sub, long *cycle, const std::string &before = "");

// --format text|json of the commands that show what they read.
void Format_Option_Add(CLI::App *sub, bool *json);

// The help of mode and cycle values, as the simulated units define them.
extern const char *const ModeHelp;
extern const char *const CycleHelp;

// A usage error found after parsing: the line at fault and where the help
// is, on stderr; returns the exit code.
int Usage_Error(const std::string &command, const std::string &what);

// Parses the command line and runs the subcommand given: the exit code.
// A usage error prints the one line at fault and where the help is.
// `prepare` runs after the parse and before the subcommand; a non-zero exit
// code from it ends the run.
int Command_Line_Run(CLI::App &app, const CommandAdd *adds, int addCount,
                     const std::function<int()> &prepare, int argc, char **argv);

#endif
