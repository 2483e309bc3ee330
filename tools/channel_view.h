// What a unit's channels show: status, the two values and the FIFO count,
// read through the library and laid out as a table.
#ifndef NUVARI_TOOLS_CHANNEL_VIEW_H
#define NUVARI_TOOLS_CHANNEL_VIEW_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "nuvari.h"
#include "tool_limits.h"

struct ChannelView {
    uint8_t running;
    int32_t first;
    int32_t second;
    int16_t fifo;
};

// Reads one channel: status, values, FIFO count, in that order.
ResultCode Channel_View_Read(int16_t id, uint8_t channel, ChannelView *view);
// Reads all three; stops at the first failure, naming its channel.
ResultCode Channel_Views_Read(int16_t id, ChannelView views[ChannelCount], int *failedChannel);
// One channel as a JSON object: channel, running, first, second, fifo.
std::string Channel_View_Json(int channel, const ChannelView &view);
// The three channels as a table under a title line, each line after
// `indent`; with `redraw` each line also clears what an earlier table left
// on it. Returns the lines printed.
int Channel_Table_Print(std::FILE *out, const char *indent, int16_t id,
                        const ChannelView views[ChannelCount], bool redraw);

#endif
