/*
 * Reads a unit's channels through the library and lays the result out as a table or as JSON. Calls
 * run in a chain in which the first code other than Ok ends the reading and goes back to the
 * caller. The printing functions take views already filled and touch no device.
 */
#include "channel_view.h"

ResultCode Channel_View_Read(int16_t id, uint8_t channel, ChannelView *view) {
    ResultCode r = Nuvari_Status_Read(id, channel, &view->running);
    if (r == Ok) {
        r = Nuvari_Counter_Read(id, channel, &view->first, &view->second);
    }
    if (r == Ok) {
        r = Nuvari_Fifo_Cnt(id, channel, &view->fifo);
    }
    return r;
}

ResultCode Channel_Views_Read(int16_t id, ChannelView views[ChannelCount], int *failedChannel) {
    for (int c = 0; c < ChannelCount; ++c) {
        const ResultCode r = Channel_View_Read(id, static_cast<uint8_t>(c), &views[c]);
        // Views before c are complete here, views[c] may be partly filled, and later ones are
        // untouched. On success *failedChannel is never written.
        if (r != Ok) {
            *failedChannel = c;
            return r;
        }
    }
    return Ok;
}

int Channel_Table_Print(std::FILE *out, const char *indent, int16_t id,
                        const ChannelView views[ChannelCount], bool redraw) {
    const char *end = redraw ? "\x1b[K\n" : "\n";
    std::fprintf(out, "%sunit %d%s", indent, id, end);
    std::fprintf(out, "%schannel  status      first  second  fifo%s", indent, end);
    for (int c = 0; c < ChannelCount; ++c) {
        const ChannelView &v = views[c];
        std::fprintf(out, "%s%7d  %-7s  %8ld  %6ld  %4d%s", indent, c,
                     v.running ? "running" : "stopped",
                     static_cast<long>(v.first), static_cast<long>(v.second), v.fifo, end);
    }
    std::fflush(out);
    return 2 + ChannelCount;
}

std::string Channel_View_Json(int channel, const ChannelView &v) {
    // The widest values, such as -2147483648 for first, make 94 characters, so 128 holds every
    // object.
    char text[128];
    std::snprintf(text, sizeof text,
                  "{\"channel\":%d,\"running\":%s,\"first\":%ld,\"second\":%ld,\"fifo\":%d}",
                  channel, v.running ? "true" : "false", static_cast<long>(v.first),
                  static_cast<long>(v.second), v.fifo);
    return text;
}
