// The names of the values a record carries, for messages and bindings.
#include "nuvari_acquire.h"
#include "nuvari_status.h"

namespace {

// N is deduced from the table, so the bound follows when a name is added. The value is a long so
// that a negative one can be tested before the cast; outside the table the result is "?", not
// null.
template <size_t N>
const char *Name_Of(const char *const (&names)[N], long value) {
    return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "?";
}

} // namespace

extern "C" {

const char *NUVARI_CALL Nuvari_Record_Kind_Name(uint8_t kind) {
    // The position is the value, so a new kind's name must go at the index of its constant.
    static const char *const names[] = {
        "entry",         "fifo full",      "samples missing", "unit failed",
        "unit unplugged", "unit back",     "unit lost",       "channel started",
        "channel ended", "channel stopped", "channel left running", "dropped",
        "end"};
    return Name_Of(names, kind);
}

const char *NUVARI_CALL Nuvari_Call_Name(uint8_t call) {
    static const char *const names[] = {"open",        "cycle set",    "start",
                                        "stop",        "status read",  "counter read",
                                        "FIFO read"};
    return Name_Of(names, call);
}

const char *NUVARI_CALL Nuvari_End_Name(int16_t reason) {
    static const char *const names[] = {"asked",      "duration",     "channels ended",
                                        "units lost", "start failed", "destroyed"};
    return Name_Of(names, reason);
}

const char *NUVARI_CALL Nuvari_Status_Name(int16_t status) {
    static const char *const own[] = {"AcquireRunning", "AcquireEnded", "AcquireChannelTaken",
                                      "AcquireChannelUnknown", "AcquireNoMemory"};
    // Acquisition codes are looked up by their distance from AcquireRunning: two above it gives
    // "AcquireChannelTaken". Lower values are looked up in the status text table, where a null
    // result becomes "?".
    if (status >= AcquireRunning) {
        return Name_Of(own, status - AcquireRunning);
    }
    const NuvariStatusText *text = Nuvari_StatusText_Get(status);
    return text != nullptr ? text->name : "?";
}

} // extern "C"
