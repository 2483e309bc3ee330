// record: a channel's FIFO into a CSV or JSON-lines file (or stdout).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "record_loop.h"
#include "status_messages.h"
#include "terminal.h"

namespace {

EntryFormat Format_Choose(const RecordArgs &a) {
    EntryFormat format = EntryFormat::Csv;
    if (!a.format.empty()) {
        Entry_Format_Parse(a.format, &format); // checked by the command line
    } else if (!a.out.empty()) {
        format = Entry_Format_For_Path(a.out);
    }
    return format;
}

} // namespace

int Command_Record(const RecordArgs &a) {
    if (const int failed = Unit_Open_Report("record", a.at.id)) {
        return failed;
    }
    const char *where = a.out.empty() ? "the standard output" : a.out.c_str();
    std::FILE *file = a.out.empty() ? stdout : std::fopen(a.out.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "nuvari record: cannot create %s (%s); check that its directory "
                             "exists and is writable\n",
                     where, std::strerror(errno));
        Nuvari_Device_Close(a.at.id);
        return ExitOutput;
    }
    EntryWriter writer = Entry_Writer_Make(file, Format_Choose(a));
    const RecordPlan plan{a.at.id,
                          static_cast<uint8_t>(a.at.channel),
                          static_cast<uint8_t>(a.mode),
                          static_cast<int32_t>(a.cycle),
                          a.seconds,
                          Terminal_Is(stderr)};
    RecordTally tally{};
    ResultCode r = Ok;
    bool written = Entry_Writer_Start(writer);
    if (written) {
        Interrupt_Catch();
        if (plan.progress) {
            Terminal_Escapes_Enable(stderr);
        }
        r = Record_Run(plan, writer, &tally);
        written = !tally.writeFailed;
    }
    Nuvari_Device_Close(a.at.id);
    const bool closed = file == stdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
    if (written) {
        Record_Summary_Print(stderr, "record", plan, tally, where);
    }
    if (r != Ok) {
        CallValues v;
        v.id = a.at.id;
        v.channel = a.at.channel;
        v.mode = a.mode;
        v.cycle = a.cycle;
        return Status_Report("record", r, v);
    }
    if (!written || !closed) {
        std::fprintf(stderr, "nuvari record: writing to %s failed; check the free space, then "
                             "record again\n",
                     where);
        return ExitOutput;
    }
    return ExitOk;
}
