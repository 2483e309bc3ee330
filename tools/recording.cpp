/*
 * Runs one recording from start to finish: it sets up an acquisition from the metadata, pulls its
 * records in blocks on the calling thread and hands each block to the output writers. Control goes
 * from configuring and starting to Begin on the writers, then pulling and writing until a pull no
 * longer returns Ok, then stopping, destroying and End. The Recording is the state all steps
 * share: the run fills in its metadata, tallies and failure flags, and the exit code and printed
 * summary are worked out from them. Those two therefore need a Recording that has already been
 * run.
 */
#include "recording.h"

#include "status_messages.h"
#include "terminal.h"

namespace {

// 262,144 records: at 12,000 entries a second that is nearly 22 seconds in which the writers may
// stall before the buffer is full.
constexpr uint32_t ConsumerRecords = 1u << 18; // 20 s of twelve channels at cycle 1
constexpr uint32_t BlockRecords = 4096;
constexpr uint32_t PullWaitMs = 50;
constexpr uint32_t GatherMs = 20; // far below what fills the buffer (20 s at 12,000 entries/s)
constexpr double ProgressEvery = 0.25;

// Whether a record belongs in an output of these channels: its own channel,
// an event of its unit, or one of the whole acquisition.
bool Record_For(const RecordingMeta &meta, const std::vector<size_t> &channels,
                const NuvariRecord &r) {
    // An output without a channel list takes everything, and a negative unit marks a record of the
    // whole acquisition, which goes to every output.
    if (channels.empty() || r.unit < 0) {
        return true;
    }
    for (size_t i : channels) {
        const ChannelMeta &c = meta.channels[i];
        // With unit 2 channel 1 as the only channel, a record of unit 2 channel 255 (an event of
        // the unit) matches, while one of unit 2 channel 3 does not. Two outputs that split a
        // unit's channels both get its unit events.
        if (c.unit == r.unit && (r.channel == 255 || r.channel == c.channel)) {
            return true;
        }
    }
    return false;
}

// Builds the metadata afresh at each call, so Begin gets the start times and End gets the final
// tallies and reason; a copy kept from Begin would lack the latter.
RecordingMeta Output_Meta(const RecordingMeta &meta, const RecordingOutput &o) {
    return o.channels.empty() ? meta : Meta_Part(meta, o.channels);
}

void Progress_Show(uint64_t entries, double elapsed) {
    const double rate = elapsed > 0 ? static_cast<double>(entries) / elapsed : 0;
    // The carriage return redraws the same line and the escape sequence clears what is left of a
    // longer earlier one. No newline is written here: Recording_Run adds it after the last update.
    std::fprintf(stderr, "\r%llu entries  %.0f entries/s  %.1f s\x1b[K",
                 static_cast<unsigned long long>(entries), rate, elapsed);
    std::fflush(stderr);
}

// Says why the run ended, from the most specific cause to the least. A closed pipe also sets
// outputFailed, so it has to be tested first; both come before the engine's reason because
// Recording_Run itself stops the acquisition when an output fails.
std::string Ending_Describe(const Recording &rec, int16_t reason) {
    if (rec.pipeClosed) {
        return "ended when the reader of the output closed it";
    }
    if (rec.outputFailed) {
        return "ended when writing failed";
    }
    if (Interrupt_Seen()) {
        return std::string("ended by ") + Interrupt_Name();
    }
    switch (reason) {
    case NuvariEnd_Duration: return "ended after the duration";
    case NuvariEnd_ChannelsEnded: return "ended when the channels had stopped by themselves";
    case NuvariEnd_UnitsLost: return "ended early: every unit left was given up";
    default: return std::string("ended (") + Nuvari_End_Name(reason) + ")";
    }
}

// Carries the scratch buffers from block to block and the two results the run needs at its end:
// the entry count and the End record. It holds a reference to the Recording, which must outlive
// it, and its buffers are indexed like rec.outputs, so outputs must not be added once it is built.
class Run {
public:
    explicit Run(Recording &rec) : rec_(rec) {
        for (size_t i = 0; i < rec.outputs.size(); ++i) {
            parts_.emplace_back();
            // A pull delivers at most BlockRecords records, so a part reserved at that size does
            // not have to grow while recording.
            parts_.back().reserve(BlockRecords);
            partAt_.emplace_back();
            partAt_.back().reserve(BlockRecords);
        }
    }

    // Writes a block to every output and counts what reached them whole: an
    // entry an output could not take is lost (counted, never tallied), its
    // events still count.
    void Block_Write(const NuvariRecord *records, size_t count) {
        // Records start as kept unless an output had failed before this block; then no writer is
        // called and each entry of the block goes to unwritten.
        kept_.assign(count, !rec_.outputFailed);
        for (size_t o = 0; !rec_.outputFailed && o < rec_.outputs.size(); ++o) {
            RecordingOutput &out = rec_.outputs[o];
            size_t asked = count;
            size_t written = 0;
            std::vector<size_t> &at = partAt_[o];
            if (out.channels.empty()) {
                // Put answers how many records from the front it took whole, so the ones from that
                // index on are the lost ones.
                written = out.writer->Put(records, count);
                for (size_t i = written; i < count; ++i) {
                    kept_[i] = false;
                }
            } else {
                std::vector<NuvariRecord> &part = parts_[o];
                part.clear();
                at.clear();
                for (size_t i = 0; i < count; ++i) {
                    if (Record_For(rec_.meta, out.channels, records[i])) {
                        part.push_back(records[i]);
                        at.push_back(i);
                    }
                }
                asked = part.size();
                // Called with none too: a writer that gathers flushes on time.
                written = out.writer->Put(part.data(), part.size());
                for (size_t k = written; k < part.size(); ++k) {
                    // Translates a position in the part back to one in the block. If the part
                    // holds block records 1, 3 and 4 and the writer took two, k is 2 and record 4
                    // is marked as lost.
                    kept_[at[k]] = false;
                }
            }
            if (written < asked) {
                rec_.outputFailed = true;
                // Both the closed pipe and the error number stick: once set, a later failure does
                // not overwrite them.
                rec_.pipeClosed = rec_.pipeClosed || out.writer->pipeClosed;
                rec_.writeError = rec_.writeError != 0 ? rec_.writeError : out.writer->error;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            const bool entry = records[i].kind == NuvariRecord_Entry;
            // Events are counted even when they were not written, so the tallies still show
            // failures and stops after the output has gone. Only entries can add to unwritten.
            if (kept_[i] || !entry) {
                Tally_Count(rec_.meta, records[i]);
                entries_ += entry ? 1 : 0;
            } else {
                ++rec_.unwritten;
            }
            if (records[i].kind == NuvariRecord_End) {
                // Kept because the End record is the source of the end time, the length and the
                // reason in the metadata.
                end_ = records[i];
            }
        }
    }

    uint64_t entries_ = 0;
    NuvariRecord end_{};

private:
    Recording &rec_;
    std::vector<std::vector<NuvariRecord>> parts_; // each split output's records of a block
    std::vector<std::vector<size_t>> partAt_;      // and where each was in the block
    std::vector<bool> kept_;                       // each record of a block reached its outputs
};

} // namespace

// Each setup step runs only while r is Ok, so the first failure skips the rest and is the status
// returned. Once the start has succeeded the result is Ok even if an output fails; that is left in
// the Recording for Recording_Exit.
ResultCode Recording_Run(Recording &rec) {
    RecordingMeta &meta = rec.meta;
    NuvariAcquisition *acq = nullptr;
    ResultCode r = Nuvari_Acquisition_Create(&acq);
    if (r == Ok && meta.timeBase > 0) {
        r = Nuvari_Acquisition_TimeBase_Set(acq, meta.timeBase);
    }
    if (r == Ok) {
        r = Nuvari_Acquisition_Poll_Set(acq, meta.pollMs);
    }
    if (r == Ok && rec.seconds > 0) {
        // Adding 0.5 before the cast rounds to the nearest millisecond: 2.0006 s gives 2001.1 and
        // so 2001 ms. With seconds at 0 no duration is set, and the run goes on until something
        // else ends it.
        r = Nuvari_Acquisition_Duration_Set(acq, static_cast<uint32_t>(rec.seconds * 1000 + 0.5));
    }
    for (size_t i = 0; r == Ok && i < meta.channels.size(); ++i) {
        const ChannelMeta &c = meta.channels[i];
        // Mode 0 is given the smallest cycle whatever the metadata holds; the printed summary
        // likewise leaves the cycle out for that mode.
        r = Nuvari_Acquisition_Channel_Add(acq, c.unit, c.channel, c.mode,
                                           c.mode == 0 ? NUVARI_CYCLE_MIN : c.cycle);
    }
    NuvariConsumer *consumer = nullptr;
    if (r == Ok) {
        r = Nuvari_Consumer_Create(acq, ConsumerRecords, &consumer);
    }
    std::vector<NuvariRecord> block(BlockRecords);
    uint32_t n = 0;
    if (r == Ok) {
        // Read just before the start, since the channel start times, the progress line and the
        // length of the recording are all measured from this moment.
        Nuvari_Acquire_Clock_Get(&meta.beganMonoNs, &meta.beganUtcNs);
        r = Nuvari_Acquisition_Start(acq);
        if (r != Ok) {
            // A failed start leaves its explanation in the queue. It is drained without waiting,
            // before the acquisition is destroyed; if several units failed, the last one read is
            // kept.
            while (Nuvari_Consumer_Pull(consumer, block.data(), BlockRecords, &n, 0) == Ok && n > 0) {
                for (uint32_t i = 0; i < n; ++i) {
                    if (block[i].kind == NuvariRecord_UnitFailed) {
                        rec.startFailure = block[i];
                    }
                }
            }
        }
    }
    // Leaves before any writer's Begin, so a start that failed writes nothing to the outputs.
    if (r != Ok) {
        Nuvari_Acquisition_Destroy(acq);
        return r;
    }
    Run run(rec);
    // The starts come first: the files name when each channel started.
    Nuvari_Consumer_Pull(consumer, block.data(), BlockRecords, &n, 0);
    for (uint32_t i = 0; i < n; ++i) {
        if (block[i].kind == NuvariRecord_ChannelStarted) {
            ChannelMeta *c = Channel_Find(meta, block[i].unit, block[i].channel);
            // Only the first start of a channel counts; a negative value means not yet known. A
            // record 2,500,000 ns after the beginning gives 0.0025 s.
            if (c != nullptr && c->started < 0) {
                c->started = static_cast<double>(block[i].monoNs - meta.beganMonoNs) / 1e9;
            }
        }
    }
    for (RecordingOutput &o : rec.outputs) {
        if (!rec.outputFailed && !o.writer->Begin(Output_Meta(meta, o))) {
            rec.outputFailed = true;
            rec.pipeClosed = rec.pipeClosed || o.writer->pipeClosed;
            rec.writeError = o.writer->error;
        }
    }
    // The block pulled for the start times is written only now, because the writers must have had
    // Begin first.
    run.Block_Write(block.data(), n);
    bool stopAsked = false;
    double shown = 0;
    for (;;) {
        // Asks for the stop once and then keeps pulling, so that records still queued, up to the
        // End record, are handled before the loop is left.
        if (!stopAsked && (Interrupt_Seen() || rec.outputFailed)) {
            stopAsked = true;
            Nuvari_Acquisition_Stop(acq, nullptr);
        }
        // The wait is bounded at 50 ms so that an interrupt is noticed even when no records
        // arrive.
        const ResultCode pulled =
            Nuvari_Consumer_Pull(consumer, block.data(), BlockRecords, &n, PullWaitMs);
        if (pulled != Ok) {
            break; // the End record was delivered
        }
        run.Block_Write(block.data(), n);
        if (n < BlockRecords / 4) {
            // Little waiting: let it gather, so that each write carries more and
            // the units' threads wake this one less often.
            Interrupt_Sleep_Ms(GatherMs);
        }
        int64_t now = 0;
        Nuvari_Acquire_Clock_Get(&now, nullptr);
        const double elapsed = static_cast<double>(now - meta.beganMonoNs) / 1e9;
        if (rec.progress && elapsed - shown >= ProgressEvery) {
            Progress_Show(run.entries_, elapsed);
            shown = elapsed;
        }
    }
    // Called again even after an earlier stop, because this call is the one that fills in
    // leftRunning, on which the exit code depends.
    Nuvari_Acquisition_Stop(acq, &rec.leftRunning);
    Nuvari_Acquisition_Destroy(acq);
    meta.ended = true;
    // Taken from the End record and not from the clock now, so time spent writing the last blocks
    // does not lengthen the recording or lower its rate.
    meta.endedUtcNs = run.end_.utcNs;
    meta.seconds = static_cast<double>(run.end_.monoNs - meta.beganMonoNs) / 1e9;
    // In an End record the status field carries the end reason.
    meta.reason = Ending_Describe(rec, run.end_.status);
    if (rec.progress) {
        Progress_Show(run.entries_, meta.seconds);
        std::fputc('\n', stderr);
    }
    for (RecordingOutput &o : rec.outputs) {
        // End stands first in the condition so that it is called for every writer, even after a
        // failure; the error noted first is kept.
        if (!o.writer->End(Output_Meta(meta, o)) && !rec.outputFailed) {
            rec.outputFailed = true;
            rec.pipeClosed = rec.pipeClosed || o.writer->pipeClosed;
            rec.writeError = o.writer->error;
        }
    }
    return Ok;
}

int Recording_Exit(const Recording &rec) {
    // A reader that closed the pipe is not an output error; such a run goes on to the checks
    // below.
    if (rec.outputFailed && !rec.pipeClosed) {
        return ExitOutput;
    }
    if (rec.leftRunning > 0) {
        return ExitLeftRunning;
    }
    for (const ChannelMeta &c : rec.meta.channels) {
        // The first channel in metadata order whose failure still stands decides the code. A
        // failure that passed has neither failing nor lost set and is skipped.
        if (c.tally.failure != Ok && (c.tally.failing || c.tally.lost)) {
            return Status_Exit_Get(c.tally.failure);
        }
    }
    for (const ChannelMeta &c : rec.meta.channels) {
        if (Tally_Lost_May(c.tally)) {
            return ExitEntriesLost;
        }
    }
    return rec.meta.dropped > 0 ? ExitEntriesLost : ExitOk;
}

// The entry total is the sum of the channel tallies, so entries that were read but not written are
// not in it; they get a line of their own near the end.
void Recording_Summary_Print(std::FILE *out, const char *command, const Recording &rec,
                             const std::string &where) {
    const RecordingMeta &m = rec.meta;
    uint64_t entries = 0;
    for (const ChannelMeta &c : m.channels) {
        entries += c.tally.entries;
    }
    const double rate = m.seconds > 0 ? static_cast<double>(entries) / m.seconds : 0;
    std::fprintf(out, "nuvari %s: %llu %s from %zu %s in %.2f s (%.0f entries/s) into %s, %s\n",
                 command, static_cast<unsigned long long>(entries),
                 entries == 1 ? "entry" : "entries", m.channels.size(),
                 m.channels.size() == 1 ? "channel" : "channels", m.seconds, rate, where.c_str(),
                 m.reason.c_str());
    for (const ChannelMeta &c : m.channels) {
        const ChannelTally &t = c.tally;
        std::fprintf(out, "  unit %d channel %d (mode %d", c.unit, c.channel, c.mode);
        if (c.mode != 0) {
            std::fprintf(out, ", cycle %ld", static_cast<long>(c.cycle));
        }
        std::fprintf(out, "): %llu %s%s\n", static_cast<unsigned long long>(t.entries),
                     t.entries == 1 ? "entry" : "entries", t.ranOut ? ", stopped by itself" : "");
        if (t.fullReads > 0) {
            std::fprintf(out, "    warning: %lu %s found the FIFO full (%d entries or more "
                              "waiting): the unit may have dropped entries; try a longer "
                              "cycle or fewer channels\n",
                         static_cast<unsigned long>(t.fullReads),
                         t.fullReads == 1 ? "read" : "reads", NUVARI_FIFO_READ_MAX);
        }
        if (t.missing > 0) {
            std::fprintf(out, "    warning: %llu sample %s missing (gaps in the sample "
                              "numbers)\n",
                         static_cast<unsigned long long>(t.missing),
                         t.missing == 1 ? "number is" : "numbers are");
        }
        if (t.unplugged > 0) {
            std::fprintf(out, "    warning: its unit was unplugged %lu %s and came back %lu %s; "
                              "what it sampled while away is not in the file\n",
                         static_cast<unsigned long>(t.unplugged),
                         t.unplugged == 1 ? "time" : "times", static_cast<unsigned long>(t.back),
                         t.back == 1 ? "time" : "times");
        }
        CallValues v;
        v.id = c.unit;
        v.channel = c.channel;
        // The same test as in Recording_Exit tells a standing failure from one that passed, so a
        // line that says "note" does not set the exit code.
        if (t.failure != Ok) {
            std::fprintf(out, "    %s: the %s: %s%s\n", t.failing || t.lost ? "failed" : "note",
                         Nuvari_Call_Name(t.failedCall),
                         Status_Message_Get(static_cast<ResultCode>(t.failure), v).c_str(),
                         t.failing || t.lost ? " (the entries that arrived are kept)"
                                             : " (it passed: the unit answered again)");
        }
        if (t.leftRunning) {
            std::fprintf(out, "    LEFT RUNNING: the channel could not be stopped; stop it with "
                              "`nuvari stop %d %d` once the unit answers\n",
                         c.unit, c.channel);
        }
    }
    if (rec.unwritten > 0) {
        std::fprintf(out, "  lost: %llu more %s read from the units but not written\n",
                     static_cast<unsigned long long>(rec.unwritten),
                     rec.unwritten == 1 ? "entry was" : "entries were");
    }
    if (m.dropped > 0) {
        std::fprintf(out, "  warning: %llu entries were dropped: the files could not be written "
                          "as fast as the units sampled\n",
                     static_cast<unsigned long long>(m.dropped));
    }
}
