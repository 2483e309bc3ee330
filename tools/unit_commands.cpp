// list, show, read: looking at units without changing them.
#include <cstdio>

#include "channel_view.h"
#include "commands.h"
#include "nuvari.h"
#include "status_messages.h"
#include "usb_units.h"

int Unit_Open_Report(const char *command, int16_t id) {
    const ResultCode r = Nuvari_Device_Open(id);
    if (r == Ok) {
        return ExitOk;
    }
    if (r == DeviceNotFound) {
        Units_None_Explain(command);
    }
    CallValues v;
    v.id = id;
    return Status_Report(command, r, v);
}

int Command_List() {
    int found = 0;
    ResultCode worst = DeviceNotFound;
    for (int16_t id = 0; id < 4; ++id) {
        const ResultCode r = Nuvari_Device_Open(id);
        if (r == Ok) {
            const std::string usb = Unit_Usb_Describe(false);
            Nuvari_Device_Close(id);
            std::printf("unit %d%s\n", id, usb.c_str());
            ++found;
        } else if (r != DeviceNotFound) {
            worst = r;
            CallValues v;
            v.id = id;
            std::fprintf(stderr, "nuvari list: %s\n", Status_Message_Get(r, v).c_str());
            if (r == TooManyDevices) {
                break; // the same for every ID
            }
        }
    }
    if (found > 0) {
        return ExitOk;
    }
    if (worst == DeviceNotFound) {
        std::fprintf(stderr, "nuvari list: no unit answers with any ID from 0 to 3; check that "
                             "a unit is plugged in\n");
        Units_None_Explain("list");
    }
    return Status_Exit_Get(worst);
}

int Command_Show(int16_t id) {
    if (const int failed = Unit_Open_Report("show", id)) {
        return failed;
    }
    ChannelView views[ChannelCount];
    int channel = 0;
    const ResultCode r = Channel_Views_Read(id, views, &channel);
    if (r == Ok) {
        Channel_Table_Print(stdout, "", id, views, false);
    }
    Nuvari_Device_Close(id);
    CallValues v;
    v.id = id;
    v.channel = channel;
    return r == Ok ? ExitOk : Status_Report("show", r, v);
}

int Command_Read(const ChannelArgs &a) {
    if (const int failed = Unit_Open_Report("read", a.id)) {
        return failed;
    }
    ChannelView view{};
    const ResultCode r = Channel_View_Read(a.id, static_cast<uint8_t>(a.channel), &view);
    Nuvari_Device_Close(a.id);
    CallValues v;
    v.id = a.id;
    v.channel = a.channel;
    if (r != Ok) {
        return Status_Report("read", r, v);
    }
    std::printf("unit %d channel %d: %s, first %ld, second %ld, fifo %d\n", a.id, a.channel,
                view.running ? "running" : "stopped", static_cast<long>(view.first),
                static_cast<long>(view.second), view.fifo);
    return ExitOk;
}
