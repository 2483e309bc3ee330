// Every outcome of the tool: a status code of the library becomes one
// message that says what went wrong and what to try, and an exit code of
// its own.
#ifndef NUVARI_TOOLS_STATUS_MESSAGES_H
#define NUVARI_TOOLS_STATUS_MESSAGES_H

#include <cstddef>
#include <string>

#include "nuvari.h"

enum ToolExit {
    ExitOk = 0,
    ExitUsage = 2,       // bad arguments: usage shown, nothing done
    ExitOutput = 3,      // an output (a file, stdout) could not be created or written, or exists
    ExitNoSimulation = 4, // nuvari sim: no simulated units to act on
    ExitEntriesLost = 5, // a recording may have lost entries (FIFO found full, samples missing)
    ExitLeftRunning = 6, // a recording could not stop a channel: it may still be running
    ExitStatusBase = 10, // plus the library's status code: 11, 13 to 19
    ExitUnknownStatus = 20,
};

// Every exit code, once: the help's footer and the table of docs/tool.md are
// made from these rows (the suite compares the page with them).
struct ToolExitText {
    int code;
    int status;          // the library's status behind it, or -1 for one of the tool's own
    const char *help;    // the words of the help's footer
    const char *meaning; // the page's "Meaning"; for a status, what follows its name
    const char *example; // a message it comes with, as the page shows it
};
extern const ToolExitText ToolExitTexts[];
extern const std::size_t ToolExitTextCount;
// The footer of `nuvari --help`, wrapped for a terminal.
std::string Exit_Codes_Help_Get();
// The table of docs/tool.md, as Markdown lines.
std::string Exit_Codes_Table_Get();

// The values a call was given, for the message; -1 where not given.
struct CallValues {
    int id = -1;
    int channel = -1;
    int mode = -1;
    long cycle = -1;
    int count = -1;
};

int Status_Exit_Get(ResultCode status);
std::string Status_Message_Get(ResultCode status, const CallValues &values);
// Prints "nuvari COMMAND: message" on stderr; returns the exit code.
int Status_Report(const char *command, ResultCode status, const CallValues &values);

#endif
