// What the tool needs of the console, of files and of time, the same on
// either face.
#ifndef NUVARI_TOOLS_TERMINAL_H
#define NUVARI_TOOLS_TERMINAL_H

#include <cstdint>
#include <cstdio>
#include <string>

// Opens /dev/null on each standard stream the program was started without,
// as daemons do: a file opened later must not become its stdin, stdout or
// stderr and take what was meant for them.
void Standard_Streams_Open();
// Whether the stream goes to a terminal (progress and redrawing only then).
bool Terminal_Is(std::FILE *stream);
// Lets escape sequences move the cursor on the stream's console (a no-op
// where they always work).
void Terminal_Escapes_Enable(std::FILE *stream);
void Terminal_Sleep_Ms(uint32_t milliseconds);
// Where in its file the stream is; -1 where it has no place (a pipe, a terminal).
long long File_Position_Get(std::FILE *stream);
// Cuts the stream's file to `size` bytes; false where it cannot be cut.
bool File_Cut(std::FILE *stream, long long size);
// Seconds on a steady clock, from an arbitrary start.
double Terminal_Seconds_Now();
// Seconds since 1970 on the host's clock (UTC).
double Clock_Unix_Now();
// The host's name ("" when it cannot be had).
std::string Host_Name_Get();
// ISO 8601 UTC with microseconds, e.g. 2026-12-18T12:58:16.123456Z.
std::string Clock_Iso_Format(double unixSeconds);

// From now on a write past the file size limit (ulimit -f) fails as one to
// a full disk does, instead of ending the process unannounced.
void File_Size_Limit_Catch();

// From now on Ctrl-C (SIGINT), SIGTERM and SIGHUP only raise a flag the
// loops look at, however many arrive: the first names the ending, and each
// one after it prints "nuvari COMMAND: ENDING; this takes N s at most" on
// stderr, where ENDING says what the run still does and N is the bound of
// `calls` library calls on a unit that does not answer. A closed output
// pipe makes writes fail instead of ending the process.
void Interrupt_Catch(const std::string &command, const std::string &ending, int calls);
bool Interrupt_Seen();
// What ended the run: "Ctrl-C", "SIGTERM" or "SIGHUP"; "" before any.
const char *Interrupt_Name();
// Sleeps up to `milliseconds`, returning early on Ctrl-C.
void Interrupt_Sleep_Ms(uint32_t milliseconds);

#endif
