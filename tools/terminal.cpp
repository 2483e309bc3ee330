#include "terminal.h"

#include <chrono>
#include <csignal>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <time.h>
#include <unistd.h>
#endif

namespace {

volatile std::sig_atomic_t interrupted = 0;

extern "C" void Interrupt_Note(int) {
    interrupted = 1;
    std::signal(SIGINT, SIG_DFL);
}

} // namespace

bool Terminal_Is(std::FILE *stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

void Terminal_Escapes_Enable(std::FILE *stream) {
#ifdef _WIN32
    HANDLE console = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode)) {
        SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
#else
    (void)stream;
#endif
}

void Terminal_Sleep_Ms(uint32_t milliseconds) {
#ifdef _WIN32
    Sleep(milliseconds);
#else
    timespec wait{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && !interrupted) {
    }
#endif
}

double Terminal_Seconds_Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Interrupt_Catch() {
    interrupted = 0;
    std::signal(SIGINT, Interrupt_Note);
}

bool Interrupt_Seen() { return interrupted != 0; }

void Interrupt_Sleep_Ms(uint32_t milliseconds) {
    constexpr uint32_t Slice = 20;
    while (milliseconds > 0 && !interrupted) {
        const uint32_t step = milliseconds < Slice ? milliseconds : Slice;
        Terminal_Sleep_Ms(step);
        milliseconds -= step;
    }
}
