#include "status_messages.h"

#include <cstdio>

#include "nuvari_status.h"
#include "tool_limits.h"

namespace {

// Names the values a call was given, each with the range the library takes.
std::string Ranges_Describe(const CallValues &v) {
    std::string text;
    auto add = [&text](const char *name, long value, long least, long most) {
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(value) +
                " (" + std::to_string(least) + " to " + std::to_string(most) + ")";
    };
    if (v.channel >= 0) add("channel", v.channel, 0, ChannelCount - 1);
    if (v.mode >= 0) add("mode", v.mode, 0, ModeMost);
    if (v.cycle >= 0) add("cycle", v.cycle, CycleLeast, CycleMost);
    if (v.count >= 0) add("count", v.count, 1, FifoReadMost);
    return text;
}

} // namespace

int Status_Exit_Get(ResultCode status) {
    if (status == Ok) {
        return ExitOk;
    }
    return Nuvari_StatusText_Get(status) != nullptr ? ExitStatusBase + status : ExitUnknownStatus;
}

// The shared text of the status with the unit filled in; the tool's own
// advice where it has a command that helps, and the values where they are at fault.
std::string Status_Message_Get(ResultCode status, const CallValues &v) {
    const NuvariStatusText *text = Nuvari_StatusText_Get(status);
    if (text == nullptr) {
        return "unit " + std::to_string(v.id) + ": the library returned status " +
               std::to_string(status) + ", which this tool does not know; use a tool of the "
                                        "library's version";
    }
    char meaning[160];
    std::string message = Nuvari_StatusText_Fill(meaning, sizeof meaning, text->meaning, v.id);
    if (status == ParamOutOfRange) {
        return message + ": " + Ranges_Describe(v);
    }
    if (status == DeviceNotFound) {
        // A unit another program holds open cannot be asked for its ID either.
        return message + "; run `nuvari list` to see the IDs that answer (a unit another "
                         "program holds open answers no other until that program ends)";
    }
    return text->remedy[0] != '\0' ? message + "; " + text->remedy : message;
}

int Status_Report(const char *command, ResultCode status, const CallValues &values) {
    std::fprintf(stderr, "nuvari %s: %s\n", command, Status_Message_Get(status, values).c_str());
    return Status_Exit_Get(status);
}
