#include "status_messages.h"

#include <cstdio>

namespace {

std::string Unit_Name(const CallValues &v) { return "unit " + std::to_string(v.id); }

// Names the values a call was given, each with the range the library takes.
std::string Ranges_Describe(const CallValues &v) {
    std::string text;
    auto add = [&text](const char *name, long value, const char *range) {
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(value) +
                " (" + range + ")";
    };
    if (v.channel >= 0) add("channel", v.channel, "0 to 2");
    if (v.mode >= 0) add("mode", v.mode, "0 to 2");
    if (v.cycle >= 0) add("cycle", v.cycle, "1 to 65536");
    if (v.count >= 0) add("count", v.count, "1 to 512");
    return text;
}

} // namespace

int Status_Exit_Get(ResultCode status) {
    switch (status) {
    case Ok: return ExitOk;
    case IdOutOfRange:
    case AlreadyOpen:
    case TooManyDevices:
    case OpenFailed:
    case DeviceNotFound:
    case NotOpen:
    case ParamOutOfRange:
    case TransferFailed: return ExitStatusBase + status;
    default: return ExitUnknownStatus;
    }
}

std::string Status_Message_Get(ResultCode status, const CallValues &v) {
    switch (status) {
    case Ok: return "done";
    case IdOutOfRange:
        return "device ID " + std::to_string(v.id) + " is out of range: units have IDs 0 to 3";
    case AlreadyOpen:
        return Unit_Name(v) + " is already open in this process; close it before opening it "
                              "again";
    case TooManyDevices:
        return "more than four units are plugged in; unplug the ones you do not need and try "
               "again";
    case OpenFailed:
        return Unit_Name(v) + " answered but could not be opened; another program may be "
                              "using it: close that program or replug the unit, then try again";
    case DeviceNotFound:
        // A unit another program holds open cannot be asked for its ID either.
        return "no unit answers with ID " + std::to_string(v.id) +
               "; run `nuvari list` to see the IDs that answer (a unit another program "
               "holds open answers no other until that program ends)";
    case NotOpen:
        return Unit_Name(v) + " is not open (it was closed meanwhile); run the command again";
    case ParamOutOfRange:
        return "a value is out of range for the unit: " + Ranges_Describe(v);
    case TransferFailed:
        return "a transfer to or from " + Unit_Name(v) +
               " failed or timed out; check the cable, replug the unit and try again";
    default:
        return Unit_Name(v) + ": the library returned status " + std::to_string(status) +
               ", which this tool does not know; use a tool of the library's version";
    }
}

int Status_Report(const char *command, ResultCode status, const CallValues &values) {
    std::fprintf(stderr, "nuvari %s: %s\n", command, Status_Message_Get(status, values).c_str());
    return Status_Exit_Get(status);
}
