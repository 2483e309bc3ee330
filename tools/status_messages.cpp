/*
 * Turns a status of the library into a message and an exit code, and renders one table of exit
 * codes both as the help's footer and as Markdown. A failing call goes through Status_Report,
 * which prints what Status_Message_Get builds and returns what Status_Exit_Get picks. Both look
 * the status up with Nuvari_StatusText_Get and treat null as a status the tool does not know, so
 * message and code agree. The two renderers walk ToolExitTexts from top to bottom, which makes the
 * order of its rows the order readers see.
 */
#include "status_messages.h"

#include <cstdio>

#include "nuvari_status.h"
#include "tool_limits.h"

namespace {

// Names the values a call was given, each with the range the library takes.
std::string Ranges_Describe(const CallValues &v) {
    // A separator goes in front of each entry but the first, so any subset of the values reads
    // well. A lone channel 5 with three channels gives "channel 5 (0 to 2)".
    std::string text;
    auto add = [&text](const char *name, long value, long least, long most) {
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(value) +
                " (" + std::to_string(least) + " to " + std::to_string(most) + ")";
    };
    // A negative field counts as not given and is left out, which is why 0 must pass these tests:
    // it is a real channel and a real mode.
    if (v.channel >= 0) add("channel", v.channel, 0, ChannelCount - 1);
    if (v.mode >= 0) add("mode", v.mode, 0, ModeMost);
    if (v.cycle >= 0) add("cycle", v.cycle, CycleLeast, CycleMost);
    if (v.count >= 0) add("count", v.count, 1, FifoReadMost);
    return text;
}

} // namespace

// Rows with a status must stay next to each other: the help prints the base code's heading once,
// before the first of them, and picks its punctuation by looking at the next row. A row of the
// tool's own carries its whole meaning, while a status row holds just what follows the library's
// name for it and may leave that empty.
const ToolExitText ToolExitTexts[] = {
    {ExitOk, -1, "done", "done (also after a signal or a closed output pipe)", ""},
    {ExitUsage, -1, "bad arguments (nothing done)",
     "bad arguments: nothing done; or a malformed `NUVARI_UNITS` or `NUVARI_USB_IDS`",
     "`ID: two is not a number`, `run.parquet: nuvari writes csv, jsonl, json or hdf5, ...`"},
    {ExitOutput, -1,
     "the output (a file, or any command's standard output) could not be written, or exists "
     "(give --force)",
     "the output could not be created or written (a file, or any command's standard output), "
     "or exists",
     "`cannot create FILE (...)`, `FILE exists; give --force`, `writing to FILE failed (No "
     "space left on device)`"},
    {ExitNoSimulation, -1, "no simulated units (nuvari sim)",
     "`nuvari sim`: no simulated units here (Windows build, or no usable state file)",
     "`this build has no simulated units ...`"},
    {ExitEntriesLost, -1,
     "the recording may have lost entries (FIFO full, samples missing, unit away)",
     "a recording may have lost entries (a FIFO found full, samples missing, a unit unplugged "
     "and back, entries the files could not take)",
     "`warning: 2 reads found the FIFO full ...`"},
    {ExitLeftRunning, -1, "a channel could not be stopped: it may still be running",
     "a recording or watch could not stop a channel it started: it may still be running "
     "(`nuvari stop ID CH` once the unit answers)",
     "`LEFT RUNNING: the channel could not be stopped; stop it with nuvari stop 2 0 ...`"},
    {ExitBroker, -1, "the MQTT broker could not be reached (publish, record --from)",
     "`nuvari publish` or `record --from`: the MQTT broker could not be reached, did not "
     "answer, or its TLS handshake failed",
     "`cannot reach the broker at localhost:1883 (Connection refused)`"},
    {ExitBrokerRefused, -1, "the MQTT broker refused the connection (user, password)",
     "`nuvari publish` or `record --from`: the broker refused the connection (user name or "
     "password, not authorised)",
     "`the broker at localhost:8883 refused the connection: Connection Refused: not authorised.`"},
    {ExitStatusBase + IdOutOfRange, IdOutOfRange, "ID out of range", "",
     "`device ID 7 is out of range: units have IDs 0 to 3`"},
    {ExitStatusBase + AlreadyOpen, AlreadyOpen, "already open", "",
     "`unit 1 is already open in this process; ...`"},
    {ExitStatusBase + TooManyDevices, TooManyDevices, "too many units", "",
     "`more than four units are plugged in; unplug ...`"},
    {ExitStatusBase + OpenFailed, OpenFailed, "open failed", "",
     "`unit 1 answered but could not be opened; another program may be using it ...`"},
    {ExitStatusBase + DeviceNotFound, DeviceNotFound, "no unit with that ID",
     "(also: another program holds the unit)",
     "`no unit answers with ID 2; run nuvari list ... (a unit another program holds open "
     "answers no other ...)`"},
    {ExitStatusBase + NotOpen, NotOpen, "not open", "", "`unit 1 is not open; open it first`"},
    {ExitStatusBase + ParamOutOfRange, ParamOutOfRange, "value out of range", "",
     "`a value is out of range for unit 1: channel 5 (0 to 2)`"},
    {ExitStatusBase + TransferFailed, TransferFailed, "transfer failed", "",
     "`a transfer to or from unit 1 failed or timed out (bound: 1000 ms); the unit stays "
     "open: ...`"},
    {ExitUnknownStatus, -1, "a status this tool does not know", "a status the tool does not know",
     ""},
};
// Computed here because the header declares the array without a size, so sizeof cannot be applied
// to it elsewhere.
const std::size_t ToolExitTextCount = sizeof ToolExitTexts / sizeof ToolExitTexts[0];

std::string Exit_Codes_Help_Get() {
    std::string text = "Exit codes:";
    // Index in `text` where the current line begins; the length of that line is text.size() -
    // lineStart.
    std::size_t lineStart = 0;
    auto add = [&](const std::string &words) {
        // The 1 is the space before the words. On a line of 70 characters, 8 more make 79 and fit,
        // while 9 make 80 and start a new line. The words are placed as one piece, so an entry is
        // not broken in the middle.
        if (text.size() - lineStart + 1 + words.size() > 79) {
            text += "\n";
            lineStart = text.size();
        } else {
            text += " ";
        }
        text += words;
    };
    bool statusSeen = false;
    for (std::size_t i = 0; i < ToolExitTextCount; ++i) {
        const ToolExitText &row = ToolExitTexts[i];
        const bool last = i + 1 == ToolExitTextCount;
        // Testing `last` first keeps the lookup of the next row inside the array.
        const bool nextIsStatus = !last && ToolExitTexts[i + 1].status >= 0;
        // Introduces the status rows once, ahead of the first one.
        if (row.status >= 0 && !statusSeen) {
            add(std::to_string(ExitStatusBase) + " + the library's status code otherwise:");
            statusSeen = true;
        }
        // Commas join the status rows into one group under their heading. The last of that group
        // ends with a semicolon, as the tool's own rows do, and the final row with a full stop.
        add(std::to_string(row.code) + " " + row.help +
            (last ? "." : row.status >= 0 && nextIsStatus ? "," : ";"));
    }
    return text;
}

std::string Exit_Codes_Table_Get() {
    std::string table = "| Exit code | Meaning | Message (e.g.) |\n|---|---|---|\n";
    for (std::size_t i = 0; i < ToolExitTextCount; ++i) {
        const ToolExitText &row = ToolExitTexts[i];
        std::string meaning = row.meaning;
        // The name of a status comes from the library's own table, so it is not repeated in
        // ToolExitTexts. A status the library has no text for shows as "?".
        if (row.status >= 0) {
            const NuvariStatusText *text =
                Nuvari_StatusText_Get(static_cast<ResultCode>(row.status));
            meaning = std::string("`") + (text != nullptr ? text->name : "?") + "`" +
                      (meaning.empty() ? "" : " " + meaning);
        }
        // An empty example adds no space before the closing bar, so the cell is written as "| |"
        // and not with two spaces.
        table += "| " + std::to_string(row.code) + " | " + meaning + " | " + row.example +
                 (row.example[0] != '\0' ? " |" : "|") + "\n";
    }
    return table;
}

// Ok is handled first because it must give 0 and not ExitStatusBase. Other known statuses are
// added to the base, so 3 becomes 13. Known statuses have to stay below 10, since 10 + 10 is
// already ExitUnknownStatus.
int Status_Exit_Get(ResultCode status) {
    if (status == Ok) {
        return ExitOk;
    }
    return Nuvari_StatusText_Get(status) != nullptr ? ExitStatusBase + status : ExitUnknownStatus;
}

// The shared text of the status with the unit filled in; the tool's own
// advice where it has a command that helps, and the values where they are at fault.
std::string Status_Message_Get(ResultCode status, const CallValues &v) {
    // Null means a status without a text, for instance from a library newer than the tool. It has
    // to be caught before text->meaning is read, and the number itself goes into the message.
    const NuvariStatusText *text = Nuvari_StatusText_Get(status);
    if (text == nullptr) {
        return "unit " + std::to_string(v.id) + ": the library returned status " +
               std::to_string(status) + ", which this tool does not know; use a tool of the "
                                        "library's version";
    }
    char meaning[160];
    std::string message = Nuvari_StatusText_Fill(meaning, sizeof meaning, text->meaning, v.id);
    // For this status and the next, the tool's own words take the place of the library's remedy:
    // here the values with their ranges, which show which one is at fault.
    if (status == ParamOutOfRange) {
        return message + ": " + Ranges_Describe(v);
    }
    if (status == DeviceNotFound) {
        // A unit another program holds open cannot be asked for its ID either.
        return message + "; run `nuvari list` to see the IDs that answer (a unit another "
                         "program holds open answers no other until that program ends)";
    }
    // Some statuses have no remedy; the test avoids a message that ends in a dangling "; ".
    return text->remedy[0] != '\0' ? message + "; " + text->remedy : message;
}

// Prints whatever the status is, Ok included, so callers should come here only after a failure.
// The exit code is returned, not acted on: ending the program is left to the caller.
int Status_Report(const char *command, ResultCode status, const CallValues &values) {
    std::fprintf(stderr, "nuvari %s: %s\n", command, Status_Message_Get(status, values).c_str());
    return Status_Exit_Get(status);
}
