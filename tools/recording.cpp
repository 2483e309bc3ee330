#include "recording.h"

#include <atomic>
#include <thread>

#include "fifo_take.h"
#include "status_messages.h"
#include "terminal.h"

namespace {

constexpr uint32_t PollMs = 20; // wait between rounds that found little
constexpr double ProgressEvery = 0.25;

// What the unit threads share: the stop request, and the count of those done.
struct RunState {
    Recording &recording;
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::atomic<uint64_t> entries{0};
};

double Seconds_Since(const Recording &r) { return Terminal_Seconds_Now() - r.began; }

// Mode 1 numbers its samples 1, 2, 3 ... (modulo 65536): a jump is samples lost.
void Samples_Follow(ChannelTally &t, const int32_t *second, int count) {
    for (int i = 0; i < count; ++i) {
        const uint16_t sample = static_cast<uint16_t>(second[i]);
        const uint16_t expected = t.sampled ? static_cast<uint16_t>(t.lastSample + 1) : 1;
        t.missing += static_cast<uint16_t>(sample - expected);
        t.lastSample = sample;
        t.sampled = true;
    }
}

// One read of up to the most a read delivers, written out at once.
ResultCode Batch_Take(RunState &s, size_t index, int *taken) {
    Recording &rec = s.recording;
    const RecordedChannel &c = rec.channels[index];
    ChannelTally &t = rec.tallies[index];
    int32_t first[FifoReadMost];
    int32_t second[FifoReadMost];
    const ResultCode r = Fifo_Take(c.unit, c.channel, FifoReadMost, first, second, taken);
    const double readAt = Seconds_Since(rec);
    if (r == Ok && *taken == FifoReadMost) {
        ++t.fullReads;
    }
    if (c.mode == 1) {
        Samples_Follow(t, second, *taken);
    }
    // What reached the output counts; the rest of what was read is lost.
    const int written =
        *taken > 0 ? Entry_Writer_Put(*rec.writers[index], c, readAt, t.entries, first, second,
                                      *taken)
                   : 0;
    if (written < *taken) {
        s.stop = true; // the output is gone: nothing more can be kept
    }
    t.entries += static_cast<uint64_t>(written);
    t.unwritten += static_cast<uint64_t>(*taken - written);
    s.entries += static_cast<uint64_t>(written);
    if (r != Ok) {
        t.failure = r;
        t.failedCall = "FIFO read";
    }
    return r;
}

bool Run_Over(RunState &s) {
    const Recording &rec = s.recording;
    return s.stop || Interrupt_Seen() || (rec.seconds > 0 && Seconds_Since(rec) >= rec.seconds);
}

// One round over the unit's live channels; false when none is left.
bool Round_Take(RunState &s, const std::vector<size_t> &mine, bool *busy) {
    bool live = false;
    for (size_t index : mine) {
        ChannelTally &t = s.recording.tallies[index];
        if (t.failure != Ok || t.ranOut) {
            continue;
        }
        live = true;
        int taken = 0;
        if (Batch_Take(s, index, &taken) != Ok) {
            continue;
        }
        *busy = *busy || taken >= FifoReadMost / 2;
        if (taken == 0) {
            const RecordedChannel &c = s.recording.channels[index];
            uint8_t running = 1;
            const ResultCode r = Nuvari_Status_Read(c.unit, c.channel, &running);
            if (r != Ok) {
                t.failure = r;
                t.failedCall = "status read";
            }
            t.ranOut = r == Ok && running == 0;
        }
    }
    return live;
}

void Unit_Record(RunState &s, std::vector<size_t> mine) {
    Recording &rec = s.recording;
    while (!Run_Over(s)) {
        bool busy = false;
        if (!Round_Take(s, mine, &busy)) {
            break;
        }
        const double leftMs = rec.seconds > 0 ? (rec.seconds - Seconds_Since(rec)) * 1000 : PollMs;
        if (!busy && leftMs > 0) {
            Interrupt_Sleep_Ms(leftMs < PollMs ? static_cast<uint32_t>(leftMs) + 1 : PollMs);
        }
    }
    // Every channel is stopped, failed ones too: a failure may have passed.
    for (size_t index : mine) {
        const RecordedChannel &c = rec.channels[index];
        ChannelTally &t = rec.tallies[index];
        const ResultCode r = Nuvari_Counter_Stop(c.unit, c.channel);
        if (r != Ok && t.failure == Ok) {
            t.failure = r;
            t.failedCall = "stop";
        }
    }
    // What the unit sampled before the stop is still in its FIFO.
    for (size_t index : mine) {
        int taken = FifoReadMost;
        while (rec.tallies[index].failure == Ok && taken == FifoReadMost) {
            Batch_Take(s, index, &taken);
        }
    }
    ++s.done;
}

void Progress_Show(uint64_t entries, double elapsed) {
    const double rate = elapsed > 0 ? static_cast<double>(entries) / elapsed : 0;
    std::fprintf(stderr, "\r%llu entries  %.0f entries/s  %.1f s\x1b[K",
                 static_cast<unsigned long long>(entries), rate, elapsed);
    std::fflush(stderr);
}

std::string Ending_Describe(const Recording &rec, bool outputGone, bool pipeClosed) {
    if (Interrupt_Seen()) {
        return std::string("ended by ") + Interrupt_Name();
    }
    if (pipeClosed) {
        return "ended when the reader of the output closed it";
    }
    if (outputGone) {
        return "ended when writing failed";
    }
    bool allRanOut = true;
    bool anyLive = false;
    for (const ChannelTally &t : rec.tallies) {
        allRanOut = allRanOut && t.ranOut;
        anyLive = anyLive || (t.failure == Ok && !t.ranOut);
    }
    if (allRanOut) {
        return "ended when the channels had stopped by themselves";
    }
    if (!anyLive && rec.seconds > 0) {
        return "ended early: no channel was left to read";
    }
    return "ended after the duration";
}

} // namespace

ResultCode Recording_Channels_Start(Recording &rec, size_t *failed) {
    rec.tallies.assign(rec.channels.size(), ChannelTally{});
    for (size_t i = 0; i < rec.channels.size(); ++i) {
        RecordedChannel &c = rec.channels[i];
        ResultCode r = c.mode == 0 ? ResultCode{Ok} : Nuvari_Cycle_Set(c.unit, c.channel, c.cycle);
        if (r == Ok) {
            r = Nuvari_Counter_Start(c.unit, c.channel, c.mode);
        }
        c.startedAt = Seconds_Since(rec);
        if (r != Ok) {
            *failed = i;
            for (size_t j = 0; j < i; ++j) {
                Nuvari_Counter_Stop(rec.channels[j].unit, rec.channels[j].channel);
            }
            return r;
        }
    }
    return Ok;
}

RecordingEnd Recording_Run(Recording &rec) {
    RunState s{rec};
    std::vector<std::vector<size_t>> byUnit(UnitCount);
    for (size_t i = 0; i < rec.channels.size(); ++i) {
        byUnit[static_cast<size_t>(rec.channels[i].unit - UnitIdLeast)].push_back(i);
    }
    std::vector<std::thread> threads;
    for (const std::vector<size_t> &mine : byUnit) {
        if (!mine.empty()) {
            threads.emplace_back(Unit_Record, std::ref(s), mine);
        }
    }
    double shown = 0;
    while (s.done < static_cast<int>(threads.size())) {
        Terminal_Sleep_Ms(PollMs);
        const double elapsed = Seconds_Since(rec);
        if (rec.progress && elapsed - shown >= ProgressEvery) {
            Progress_Show(s.entries, elapsed);
            shown = elapsed;
        }
    }
    for (std::thread &t : threads) {
        t.join();
    }
    RecordingEnd end{Seconds_Since(rec), ""};
    if (rec.progress) {
        Progress_Show(s.entries, end.seconds);
        std::fputc('\n', stderr);
    }
    bool outputGone = false;
    bool pipeClosed = false;
    for (const EntryWriter *w : rec.writers) {
        outputGone = outputGone || w->failed;
        pipeClosed = pipeClosed || w->pipeClosed;
    }
    end.reason = Ending_Describe(rec, outputGone, pipeClosed);
    return end;
}

void Recording_Summary_Print(std::FILE *out, const char *command, const Recording &rec,
                             const RecordingEnd &end, const std::string &where) {
    uint64_t entries = 0;
    uint64_t unwritten = 0;
    for (const ChannelTally &t : rec.tallies) {
        entries += t.entries;
        unwritten += t.unwritten;
    }
    const double rate = end.seconds > 0 ? static_cast<double>(entries) / end.seconds : 0;
    std::fprintf(out, "nuvari %s: %llu %s from %zu %s in %.2f s (%.0f entries/s) into %s, "
                         "%s\n",
                 command, static_cast<unsigned long long>(entries),
                 entries == 1 ? "entry" : "entries", rec.channels.size(),
                 rec.channels.size() == 1 ? "channel" : "channels", end.seconds, rate,
                 where.c_str(), end.reason.c_str());
    if (unwritten > 0) {
        std::fprintf(out, "  lost: %llu more %s read from the units but not written\n",
                     static_cast<unsigned long long>(unwritten),
                     unwritten == 1 ? "entry was" : "entries were");
    }
    for (size_t i = 0; i < rec.channels.size(); ++i) {
        const RecordedChannel &c = rec.channels[i];
        const ChannelTally &t = rec.tallies[i];
        std::fprintf(out, "  unit %d channel %d (mode %d", c.unit, c.channel, c.mode);
        if (c.mode != 0) {
            std::fprintf(out, ", cycle %ld", static_cast<long>(c.cycle));
        }
        std::fprintf(out, "): %llu %s%s", static_cast<unsigned long long>(t.entries),
                     t.entries == 1 ? "entry" : "entries",
                     t.ranOut ? ", stopped by itself" : "");
        if (t.unwritten > 0) {
            std::fprintf(out, ", %llu lost (read, not written)",
                         static_cast<unsigned long long>(t.unwritten));
        }
        std::fputc('\n', out);
        if (t.fullReads > 0) {
            std::fprintf(out, "    warning: %lu %s found the FIFO full (%d entries or more "
                                 "waiting): the unit may have dropped entries; try a longer "
                                 "cycle or fewer channels\n",
                         static_cast<unsigned long>(t.fullReads),
                         t.fullReads == 1 ? "read" : "reads", FifoReadMost);
        }
        if (t.missing > 0) {
            std::fprintf(out, "    warning: %llu sample %s missing (gaps in the sample "
                                 "numbers)\n",
                         static_cast<unsigned long long>(t.missing),
                         t.missing == 1 ? "number is" : "numbers are");
        }
        if (t.failure != Ok) {
            CallValues v;
            v.id = c.unit;
            v.channel = c.channel;
            std::fprintf(out, "    failed: the %s: %s (the entries that arrived are kept)\n",
                         t.failedCall, Status_Message_Get(t.failure, v).c_str());
        }
    }
}
