/*
 * Gives the tool one set of calls for its console, files, clocks and ending signals, each choosing
 * the Windows or POSIX way inside its own body. Ending on a signal runs through one shared flag:
 * Interrupt_Catch clears it and sets the handlers, the handler stores the first signal's number in
 * it, and Interrupt_Seen, Interrupt_Name and the sleeps read it. The handler stops nothing itself:
 * a loop has to look at the flag and end.
 */
#include "terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>

#include "tool_limits.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// Read by every recording thread; set from a signal handler, so lock-free.
std::atomic<int> interrupted{0};
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal flag must be lock-free");

// What a signal after the first says: written before the handlers are set,
// then only read, by a handler (which calls only what a handler may).
char again[320];
size_t againLength = 0;

#ifdef SIGHUP
constexpr int Caught[] = {SIGINT, SIGTERM, SIGHUP};
#else
constexpr int Caught[] = {SIGINT, SIGTERM};
#endif

// Every signal that follows the first (a second Ctrl-C, or `timeout`
// signalling the program and then its process group) is caught too, so the
// ending under way still stops every channel and writes the summary.
extern "C" void Interrupt_Note(int signal) {
    std::signal(signal, Interrupt_Note); // some C libraries reset it for each signal
    int none = 0;
    // The exchange succeeds just while the flag is 0, so the first signal's number stays: SIGINT
    // followed by SIGTERM keeps SIGINT for Interrupt_Name, and the SIGTERM writes the prepared
    // text instead.
    if (!interrupted.compare_exchange_strong(none, signal)) {
#ifdef _WIN32
        (void)_write(2, again, static_cast<unsigned>(againLength));
#else
        (void)!write(2, again, againLength);
#endif
    }
}

} // namespace

void Standard_Streams_Open() {
#ifndef _WIN32
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // F_GETFD asks without changing anything; EBADF means the descriptor is not open.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor: this one, as those below it are open.
            const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
#endif
}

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
    // Fails for a stream redirected to a file or a pipe, which has no console mode to change.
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
    // nanosleep puts the time left into `wait` when a signal cuts it short, so the loop sleeps the
    // remainder, unless an ending signal has been noted.
    while (nanosleep(&wait, &wait) != 0 && !Interrupt_Seen()) {
    }
#endif
}

long long File_Position_Get(std::FILE *stream) {
#ifdef _WIN32
    return _ftelli64(stream);
#else
    return static_cast<long long>(ftello(stream));
#endif
}

bool File_Cut(std::FILE *stream, long long size) {
#ifdef _WIN32
    return _chsize_s(_fileno(stream), size) == 0;
#else
    return ftruncate(fileno(stream), static_cast<off_t>(size)) == 0;
#endif
}

double Terminal_Seconds_Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double Clock_Unix_Now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string Clock_Iso_Format(double unixSeconds) {
    const double whole = static_cast<double>(static_cast<long long>(unixSeconds));
    long long micros = static_cast<long long>((unixSeconds - whole) * 1e6 + 0.5);
    std::time_t seconds = static_cast<std::time_t>(whole);
    // Rounding can fill up the second: 12.9999997 gives 1000000 micros, which would print as seven
    // digits, so it becomes second 13 and micros 0.
    if (micros >= 1000000) {
        micros -= 1000000;
        ++seconds;
    }
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(micros));
    return text;
}

void File_Size_Limit_Catch() {
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

void Interrupt_Catch(const std::string &command, const std::string &ending, int calls) {
    const std::string text = "nuvari " + command + ": " + ending + "; this takes " +
                             std::to_string(calls * CallSilentMostMs / 1000) + " s at most\n";
    // copy stops at the array's size and adds no terminator, so the handler goes by againLength.
    // Text, length and flag are set before the handlers, as a signal may come as soon as one is in
    // place.
    againLength = text.copy(again, sizeof again);
    interrupted.store(0);
    for (int signal : Caught) {
        std::signal(signal, Interrupt_Note);
    }
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool Interrupt_Seen() { return interrupted.load() != 0; }

const char *Interrupt_Name() {
    switch (interrupted.load()) {
    case 0: return "";
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
    default: return "a signal";
    }
}

// Sleeps in steps of at most 20 ms with a look at the flag before each, since a signal may be
// delivered to another thread and leave this sleep running. 50 ms goes as 20, 20 and 10; the
// smaller last step keeps the unsigned count from wrapping below 0.
void Interrupt_Sleep_Ms(uint32_t milliseconds) {
    constexpr uint32_t Slice = 20;
    while (milliseconds > 0 && !Interrupt_Seen()) {
        const uint32_t step = milliseconds < Slice ? milliseconds : Slice;
        Terminal_Sleep_Ms(step);
        milliseconds -= step;
    }
}

std::string Host_Name_Get() {
    char name[256] = {0};
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) {
        return "";
    }
#else
    // The last byte is held back and stays 0, since a name cut to fit may come without a
    // terminator.
    if (gethostname(name, sizeof name - 1) != 0) {
        return "";
    }
#endif
    return name;
}
