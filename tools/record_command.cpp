// record: a channel's FIFO into a CSV or JSON-lines file (or stdout).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "commands.h"
#include "record_loop.h"
#include "status_messages.h"
#include "terminal.h"

namespace {

struct RecordArgs {
    int16_t id = 0;
    int channel = 0;
    int mode = 1;
    long cycle = 1;
    double seconds = 1;
    std::string out;    // empty: stdout
    std::string format; // empty: from the file's extension, else CSV
};

EntryFormat Format_Choose(const RecordArgs &a) {
    EntryFormat format = EntryFormat::Csv;
    if (!a.format.empty()) {
        Entry_Format_Parse(a.format, &format); // checked by the command line
    } else if (!a.out.empty()) {
        format = Entry_Format_For_Path(a.out);
    }
    return format;
}

int Record_Run_Report(const RecordArgs &a) {
    if (const int failed = Unit_Open_Report("record", a.id)) {
        return failed;
    }
    const char *where = a.out.empty() ? "the standard output" : a.out.c_str();
    std::FILE *file = a.out.empty() ? stdout : std::fopen(a.out.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "nuvari record: cannot create %s (%s); check that its directory "
                             "exists and is writable\n",
                     where, std::strerror(errno));
        Nuvari_Device_Close(a.id);
        return ExitOutput;
    }
    EntryWriter writer = Entry_Writer_Make(file, Format_Choose(a));
    const RecordPlan plan{a.id,
                          static_cast<uint8_t>(a.channel),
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
    Nuvari_Device_Close(a.id);
    const bool closed = file == stdout ? std::fflush(file) == 0 : std::fclose(file) == 0;
    if (written) {
        Record_Summary_Print(stderr, "record", plan, tally, where);
    }
    if (r != Ok) {
        CallValues v;
        v.id = a.id;
        v.channel = a.channel;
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

} // namespace

Command Record_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<RecordArgs>();
    CLI::App *sub = parent.add_subcommand(
        "record", "Start a channel, write its FIFO entries to a file as they come, and stop "
                  "it after --duration seconds or on Ctrl-C. Progress shows on a terminal.");
    Channel_Options_Add(sub, &args->id, &args->channel);
    Mode_Option_Add(sub, &args->mode)->required();
    Cycle_Option_Add(sub, &args->cycle)->required();
    sub->add_option("--duration", args->seconds, "seconds to record, at most")
        ->required()
        ->check(Number_Range(0.001, 31.0 * 24 * 3600));
    sub->add_option("--out", args->out, "the file to write (default: standard output)");
    sub->add_option("--format", args->format,
                    "csv (with a header line) or jsonl (default: jsonl for a .jsonl or .json "
                    "file, else csv)")
        ->check(CLI::IsMember({"csv", "jsonl"}));
    return {sub, [args] { return Record_Run_Report(*args); }};
}
