// start, stop and fifo: commands that change a channel or take its entries.
#include <cstdio>

#include "commands.h"
#include "entry_writer.h"
#include "fifo_take.h"
#include "nuvari.h"
#include "status_messages.h"

namespace {

CallValues Values_Of(const ChannelArgs &a) {
    CallValues v;
    v.id = a.id;
    v.channel = a.channel;
    return v;
}

} // namespace

int Command_Start(const StartArgs &a) {
    if (const int failed = Unit_Open_Report("start", a.at.id)) {
        return failed;
    }
    const uint8_t channel = static_cast<uint8_t>(a.at.channel);
    CallValues v = Values_Of(a.at);
    ResultCode r = Ok;
    if (a.cycle != 0) {
        v.cycle = a.cycle;
        r = Nuvari_Cycle_Set(a.at.id, channel, static_cast<int32_t>(a.cycle));
    }
    if (r == Ok) {
        v.cycle = -1;
        v.mode = a.mode;
        r = Nuvari_Counter_Start(a.at.id, channel, static_cast<uint8_t>(a.mode));
    }
    Nuvari_Device_Close(a.at.id);
    if (r != Ok) {
        return Status_Report("start", r, v);
    }
    std::printf("unit %d channel %d started in mode %d", a.at.id, a.at.channel, a.mode);
    if (a.cycle != 0) {
        std::printf(", cycle %ld", a.cycle);
    }
    std::printf("\n");
    return ExitOk;
}

int Command_Stop(const ChannelArgs &a) {
    if (const int failed = Unit_Open_Report("stop", a.id)) {
        return failed;
    }
    const ResultCode r = Nuvari_Counter_Stop(a.id, static_cast<uint8_t>(a.channel));
    Nuvari_Device_Close(a.id);
    if (r != Ok) {
        return Status_Report("stop", r, Values_Of(a));
    }
    std::printf("unit %d channel %d stopped\n", a.id, a.channel);
    return ExitOk;
}

int Command_Fifo(const FifoArgs &a) {
    EntryFormat format = EntryFormat::Csv;
    Entry_Format_Parse(a.format, &format); // checked by the command line
    if (const int failed = Unit_Open_Report("fifo", a.at.id)) {
        return failed;
    }
    int32_t first[FifoReadMost];
    int32_t second[FifoReadMost];
    int delivered = 0;
    const ResultCode r = Fifo_Take(a.at.id, static_cast<uint8_t>(a.at.channel),
                                   static_cast<int16_t>(a.count), first, second, &delivered);
    Nuvari_Device_Close(a.at.id);
    // Entries that arrived are out of the unit: they are shown even after a failure.
    EntryWriter writer = Entry_Writer_Make(stdout, format);
    if (!Entry_Writer_Start(writer) || !Entry_Writer_Put(writer, first, second, delivered)) {
        std::fprintf(stderr, "nuvari fifo: cannot write to the standard output\n");
        return ExitOutput;
    }
    if (r != Ok) {
        CallValues v = Values_Of(a.at);
        v.count = a.count;
        return Status_Report("fifo", r, v);
    }
    return ExitOk;
}
