/*
 * Turns the arguments of the process into one subcommand's run and its exit code. The option
 * helpers bind a caller's variable to an option and attach a range check, so a bad value ends the
 * parse before any command starts. Command_Line_Run saves the command line text, lets each
 * subcommand register itself, parses, runs the one that was given, and last checks that the
 * standard output took what was printed. The text is appended to a variable of the whole process,
 * so the run is meant to happen once.
 */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nuvari_version.h"
#include "status_messages.h"
#include "tool_limits.h"

const char *const ModeHelp = "the mode (simulated units: 0 free counting, 1 periodic "
                             "sampling into the FIFO, 2 one cycle and stop)";
const char *const CycleHelp = "the cycle (simulated units: the sampling period in ms)";

std::string Tool_Version_Get() { return std::string("nuvari ") + NUVARI_VERSION; }

namespace {

std::string Range_Text(const std::string &least, const std::string &most) {
    return least + " to " + most;
}

// %.10g drops trailing zeros, so 0.5 reads "0.5" in a range where std::to_string would give
// "0.500000".
std::string Number_Text(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

} // namespace

WholeParse Whole_Parse(const std::string &text, long least, long most, long *value) {
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be used up: "12x" stops at the x and is no number, and so is a text
    // without digits.
    if (text.empty() || end == text.c_str() || *end != '\0') {
        return WholeNotNumber;
    }
    // Parsed as long long and compared before the cast, because long has 32 bits on Windows:
    // 5000000000 is refused there instead of being cut. ERANGE catches what even long long cannot
    // hold.
    if (errno == ERANGE || parsed < least || parsed > most) {
        return WholeOutOfRange;
    }
    *value = static_cast<long>(parsed);
    return WholeOk;
}

CLI::Validator Whole_Range(long least, long most) {
    const std::string range = Range_Text(std::to_string(least), std::to_string(most));
    return CLI::Validator(
        [least, most, range](std::string &input) -> std::string {
            long value = 0;
            switch (Whole_Parse(input, least, most, &value)) {
            case WholeNotNumber:
                return input + " is not a number (a whole number " + range + " is wanted)";
            case WholeOutOfRange:
                return input + " is out of range: " + range;
            case WholeOk:
                break;
            }
            // CLI11 takes an empty string from a validator as success and any other text as the
            // error message.
            return "";
        },
        range);
}

CLI::Validator Number_Range(double least, double most) {
    const std::string range = Range_Text(Number_Text(least), Number_Text(most));
    return CLI::Validator(
        [least, most, range](std::string &input) -> std::string {
            char *end = nullptr;
            const double value = std::strtod(input.c_str(), &end);
            // NaN needs its own test: it compares false with both limits and would pass the range
            // check below. Infinity is caught there when the limits are finite.
            if (input.empty() || end == input.c_str() || *end != '\0' || std::isnan(value)) {
                return input + " is not a number (" + range + " is wanted)";
            }
            if (value < least || value > most) {
                return input + " is out of range: " + range;
            }
            return "";
        },
        range);
}

void Unit_Option_Add(CLI::App *sub, int16_t *id) {
    // The option keeps a reference to *id and fills it during the parse, so the variable must live
    // until then.
    sub->add_option("ID", *id, "the device ID the unit reports")
        ->required()
        ->check(Whole_Range(UnitIdLeast, UnitIdMost));
}

void Channel_Options_Add(CLI::App *sub, int16_t *id, int *channel) {
    Unit_Option_Add(sub, id);
    sub->add_option("CH", *channel, "the channel")
        ->required()
        ->check(Whole_Range(0, ChannelCount - 1));
}

// Optional as returned; a caller that needs the mode adds required() to the result, as start does.
CLI::Option *Mode_Option_Add(CLI::App *sub, int *mode, const std::string &before) {
    return sub->add_option("--mode", *mode, before + ModeHelp)->check(Whole_Range(0, ModeMost));
}

CLI::Option *Cycle_Option_Add(CLI::App *sub, long *cycle, const std::string &before) {
    return sub->add_option("--cycle", *cycle, before + CycleHelp)
        ->check(Whole_Range(CycleLeast, CycleMost));
}

// *json is written only when the option is given, so the caller's initial value is the default.
// The check runs before the callback, which therefore sees one of the two names.
void Format_Option_Add(CLI::App *sub, bool *json) {
    sub->add_option_function<std::string>(
           "--format", [json](const std::string &name) { *json = name == "json"; },
           "text (default) or json (one JSON document)")
        ->check(CLI::IsMember({"text", "json"}));
}

namespace {

// The subcommands the parse reached, from the top: "nuvari sim silent" for a
// nested one, so the usage pointed to is the one at fault.
std::string Command_Name(const CLI::App &app) {
    std::string name = app.get_name();
    const CLI::App *shown = &app;
    // get_subcommands() without arguments gives the subcommands that were parsed, so the walk ends
    // at the deepest one reached.
    while (!shown->get_subcommands().empty()) {
        shown = shown->get_subcommands().front();
        name += " " + shown->get_name();
    }
    return name;
}

} // namespace

int Usage_Error(const std::string &command, const std::string &what) {
    std::fprintf(stderr, "%s: %s\nRun `%s --help` for its usage.\n", command.c_str(),
                 what.c_str(), command.c_str());
    return ExitUsage;
}

namespace {

std::string commandLine;

// What a command printed must have reached the standard output: a write
// that failed (a full disk, a file size limit, a device that takes nothing)
// is exit 3, said once here for every command that would have exited 0.
int Output_Check(const std::string &command, int exit) {
    // Cleared so that a cause read after the flush belongs to this flush. An earlier failed write
    // shows only in ferror, and the message then gives no cause.
    errno = 0;
    const bool flushFailed = std::fflush(stdout) != 0;
    const int cause = errno; // of an earlier failure, unknown
    // A command that already failed keeps its own exit code and message.
    if (exit != ExitOk || !(flushFailed || std::ferror(stdout))) {
        return exit;
    }
    const std::string why =
        flushFailed && cause != 0 ? std::string(" (") + std::strerror(cause) + ")" : "";
    std::fprintf(stderr, "%s: writing to the standard output failed%s; check where it goes "
                         "(free space, file size limit)\n",
                 command.c_str(), why.c_str());
    return ExitOutput;
}

int Command_Line_Parse_Run(CLI::App &app, const std::vector<Command> &commands,
                           const std::function<int()> &prepare, int argc, char **argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 throws for --help and --version too, with exit code 0; app.exit prints their text.
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return app.exit(e); // --help, --version
        }
        return Usage_Error(Command_Name(app), e.what());
    }
    for (const Command &c : commands) {
        if (c.app->parsed()) {
            // Runs only once a command is known, so a usage error or --help never reaches prepare.
            const int prepared = prepare();
            return prepared != ExitOk ? prepared : c.run();
        }
    }
    return Usage_Error(app.get_name(), "a command is required");
}

} // namespace

const std::string &Command_Line_Text() { return commandLine; }

int Command_Line_Run(CLI::App &app, const CommandAdd *adds, int addCount,
                     const std::function<int()> &prepare, int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        const std::string arg = i == 0 ? "nuvari" : argv[i];
        const bool quote = arg.empty() || arg.find_first_of(" \t'\"") != std::string::npos;
        commandLine += (i ? " " : "") + (quote ? "'" + arg + "'" : arg);
    }
    // At least zero, so a missing command does not throw but falls through to the "a command is
    // required" error; at most one, so a single command runs.
    app.require_subcommand(0, 1);
    app.set_version_flag("--version", Tool_Version_Get(), "the tool's version");
    std::vector<Command> commands;
    for (int i = 0; i < addCount; ++i) {
        // Every subcommand must have declared its options before the parse. The vector also keeps
        // alive the argument objects that those options write into.
        commands.push_back(adds[i](app));
    }
    const int exit = Command_Line_Parse_Run(app, commands, prepare, argc, argv);
    return Output_Check(Command_Name(app), exit);
}
