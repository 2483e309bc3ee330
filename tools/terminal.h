// What the tool needs of the console and of time, the same on either face.
#ifndef NUVARI_TOOLS_TERMINAL_H
#define NUVARI_TOOLS_TERMINAL_H

#include <cstdint>
#include <cstdio>

// Whether the stream goes to a terminal (progress and redrawing only then).
bool Terminal_Is(std::FILE *stream);
// Lets escape sequences move the cursor on the stream's console (a no-op
// where they always work).
void Terminal_Escapes_Enable(std::FILE *stream);
void Terminal_Sleep_Ms(uint32_t milliseconds);
// Seconds on a steady clock, from an arbitrary start.
double Terminal_Seconds_Now();

// From now on, Ctrl-C (SIGINT) only raises a flag the loops look at; a
// second Ctrl-C ends the process as usual.
void Interrupt_Catch();
bool Interrupt_Seen();
// Sleeps up to `milliseconds`, returning early on Ctrl-C.
void Interrupt_Sleep_Ms(uint32_t milliseconds);

#endif
