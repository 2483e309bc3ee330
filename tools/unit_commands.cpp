// list, show, read: looking at units without changing them.
#include <cstdio>
#include <memory>
#include <vector>

#include "channel_view.h"
#include "commands.h"
#include "json_value.h"
#include "nuvari.h"
#include "status_messages.h"
#include "tool_limits.h"
#include "tool_units.h"

const char *const RunsNote = R"(Each run of nuvari opens and closes the units it uses; a started channel
keeps running after the run ends, and a unit one program holds open cannot
be opened by another until that program ends. The simulated units of the
Linux build behave so too: every program of this user shares them (see
nuvari sim).
)";

// On ExitOk the unit is left open and the caller must close it. On failure the message is already
// out and the exit code is returned, so callers test the result as a condition, which relies on
// ExitOk being 0.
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

int Units_List(bool json) {
    int found = 0;
    std::string ids;
    std::vector<UnitMeta> answered;
    // Stays DeviceNotFound unless some ID fails in another way, and then holds the latest such
    // failure. It decides the exit code when nothing is found.
    ResultCode worst = DeviceNotFound;
    for (int16_t id = UnitIdLeast; id <= UnitIdMost; ++id) {
        const ResultCode r = Nuvari_Device_Open(id);
        if (r == Ok) {
            // Both descriptions look for the device this process holds at the moment, so they have
            // to come before the close. With each unit closed before the next ID is tried, there
            // is one to find.
            const std::string usb = Unit_Usb_Describe(json);
            answered.push_back(Unit_Meta_Get(id));
            Nuvari_Device_Close(id);
            if (!json) {
                std::printf("unit %d%s\n", id, usb.c_str());
            }
            // In JSON form `usb` starts with its own comma, or is empty, so it fits between the ID
            // and "held": {"id":0,"bus":1,...,"held":false}.
            ids += (ids.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(id) + usb +
                   ",\"held\":false}";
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
    // A unit another program holds cannot be asked its ID; the platform may still see it.
    if (worst != TooManyDevices) {
        // Skipped after TooManyDevices, because the loop above then stopped early: units at the
        // IDs not tried would be missing from `answered` and be shown as held by others.
        for (const HeldUnit &h : Units_Held_Get(answered)) {
            const std::string who = h.pid > 0 ? "by process " + std::to_string(h.pid)
                                              : "by another program";
            if (!json) {
                std::printf("%s  held %s  %s\n",
                            h.id >= 0 ? ("unit " + std::to_string(h.id)).c_str() : "a unit",
                            who.c_str(), h.where.c_str());
            }
            // What is not known is written as null rather than -1 or 0, so the members are the
            // same for each held unit.
            ids += (ids.empty() ? "" : ",") + std::string("{\"id\":") +
                   (h.id >= 0 ? std::to_string(h.id) : "null") + ",\"held\":true,\"holder\":" +
                   (h.pid > 0 ? std::to_string(h.pid) : "null") + ",\"where\":" +
                   Json_Quote(h.where) + "}";
            ++found;
        }
    }
    // Printed even when nothing was found, as {"units":[]}, so a reader of the output gets valid
    // JSON in that case too.
    if (json) {
        std::printf("{\"units\":[%s]}\n", ids.c_str());
    }
    // One unit found, answering or held, is enough for success, even if other IDs failed with a
    // message above.
    if (found > 0) {
        return ExitOk;
    }
    if (worst == DeviceNotFound) {
        std::fprintf(stderr, "nuvari list: no unit answers with any ID from %d to %d; check "
                             "that a unit is plugged in\n",
                     UnitIdLeast, UnitIdMost);
        Units_None_Explain("list");
    }
    return Status_Exit_Get(worst);
}

Command List_Command_Add(CLI::App &parent) {
    // The option keeps a plain pointer to this value and the parser fills it after this function
    // has returned; the copy of the shared pointer in the returned function keeps it alive until
    // the command runs.
    auto json = std::make_shared<bool>(false);
    CLI::App *sub = parent.add_subcommand("list", "List the IDs that answer (each tried through "
                                                  "open and close), and the units another "
                                                  "program holds, where the platform can tell.");
    Format_Option_Add(sub, json.get());
    return {sub, [json] { return Units_List(*json); }};
}

namespace {

struct ShowArgs {
    int16_t id = 0;
    bool json = false;
};

int Show_Run(const ShowArgs &a) {
    const int16_t id = a.id;
    if (const int failed = Unit_Open_Report("show", id)) {
        return failed;
    }
    ChannelView views[ChannelCount];
    // Handed to the read so that the failure report below can name a channel; it stays 0 if the
    // read does not set it.
    int channel = 0;
    const ResultCode r = Channel_Views_Read(id, views, &channel);
    if (r == Ok && a.json) {
        std::string channels;
        for (int c = 0; c < ChannelCount; ++c) {
            channels += (c ? "," : "") + Channel_View_Json(c, views[c]);
        }
        std::printf("{\"unit\":%d,\"channels\":[%s]}\n", id, channels.c_str());
    } else if (r == Ok) {
        Channel_Table_Print(stdout, "", id, views, false);
    }
    // Reached whether or not the read worked, so the unit is given back before a failure is
    // reported.
    Nuvari_Device_Close(id);
    CallValues v;
    v.id = id;
    v.channel = channel;
    return r == Ok ? ExitOk : Status_Report("show", r, v);
}

struct ReadArgs {
    int16_t id = 0;
    int channel = 0;
    bool json = false;
};

int Read_Run(const ReadArgs &a) {
    if (const int failed = Unit_Open_Report("read", a.id)) {
        return failed;
    }
    ChannelView view{};
    const ResultCode r = Channel_View_Read(a.id, static_cast<uint8_t>(a.channel), &view);
    // Closed before the result is looked at, so that none of the returns below leaves the unit
    // open.
    Nuvari_Device_Close(a.id);
    CallValues v;
    v.id = a.id;
    v.channel = a.channel;
    if (r != Ok) {
        return Status_Report("read", r, v);
    }
    if (a.json) {
        // The + 1 skips the opening brace of the channel's object, so its members and closing
        // brace complete the object begun here with "unit". The temporary string lives until
        // printf has returned.
        std::printf("{\"unit\":%d,%s\n", a.id, Channel_View_Json(a.channel, view).c_str() + 1);
        return ExitOk;
    }
    std::printf("unit %d channel %d: %s, first %ld, second %ld, fifo %d\n", a.id, a.channel,
                view.running ? "running" : "stopped", static_cast<long>(view.first),
                static_cast<long>(view.second), view.fifo);
    return ExitOk;
}

} // namespace

Command Show_Command_Add(CLI::App &parent) {
    // Shared with the returned function for the same reason as in List_Command_Add: the options
    // write into these fields when the command line is parsed, after this function has ended.
    auto args = std::make_shared<ShowArgs>();
    CLI::App *sub = parent.add_subcommand("show", "Show a unit's three channels: status, first "
                                                  "and second value, FIFO count.");
    Unit_Option_Add(sub, &args->id);
    Format_Option_Add(sub, &args->json);
    sub->footer(RunsNote);
    return {sub, [args] { return Show_Run(*args); }};
}

Command Read_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<ReadArgs>();
    CLI::App *sub = parent.add_subcommand("read", "Read a channel's status, two values and "
                                                  "FIFO count.");
    Channel_Options_Add(sub, &args->id, &args->channel);
    Format_Option_Add(sub, &args->json);
    sub->footer(RunsNote);
    return {sub, [args] { return Read_Run(*args); }};
}
