// What the text formats (CSV, JSON lines, JSON) share: a file written a
// block at a time and flushed after each, the fields of a record as text,
// and a record read back from those fields.
#ifndef NUVARI_TOOLS_RECORD_TEXT_H
#define NUVARI_TOOLS_RECORD_TEXT_H

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "record_format.h"

class TextWriter : public RecordWriter {
public:
    ~TextWriter() override;
    // Opens PATH ("-": the standard output); false with *error when it cannot.
    bool Open(const std::string &path, std::string *error);

protected:
    // Writes `text` at once, its pieces ending at `ends`: how many reached the
    // output whole. A failure is noted (a closed pipe apart from the rest),
    // and a file is cut back to its last whole piece.
    size_t Write(const std::string &text, const std::vector<size_t> &ends);
    // The metadata or the summary: one piece.
    bool Write(const std::string &text);
    bool Close();
    // The host time and sample time of a record as this file writes them
    // (ISO 8601 quoted for JSON when `quote`); sample time "" when unknown.
    void Times_Put(const NuvariRecord &r, bool quote, std::string &out) const;
    void Sample_Time_Put(const NuvariRecord &r, bool quote, std::string &out) const;
    std::FILE *file_ = nullptr;
    bool own_ = false;
    RecordingMeta meta_; // as Begin had it: the time format and the beginning
    std::string block_;  // the text of one Put, reused
    std::vector<size_t> ends_; // where each record of block_ ends
    long long startedAt_ = -1; // where the file was when opened; -1: not a file (a pipe)
    long long kept_ = 0;       // bytes written whole since
};

// Appends a whole number, and ns as seconds with six decimals (rounded to
// the µs): what printf would write, without its cost per entry.
void Whole_Put(std::string &out, long long value);
void Seconds_Put(std::string &out, int64_t ns);

// The fields of a record read back from a text file, by their column
// names; each empty when absent.
struct RecordFields {
    std::string hostTime, sampleTime, unit, channel, sampleIndex, first, second, event, count,
        call, status, publisher;
};

// The record of the fields, against the recording's beginning and time
// format; "" or what is wrong.
std::string Record_From_Fields(const RecordingMeta &meta, const RecordFields &f,
                               NuvariRecord *record);

// A record of a gathered recording read back: its unit as the file shows
// it (the publisher's number) made the recording's unit id of that
// publisher's unit, and its unit and channel added to the metadata when the
// file had not described them (a file cut before its summary).
void Gathered_Record_Place(RecordingMeta &meta, const std::string &publisher, NuvariRecord &r);

// Names back to values: a record kind, a call, an end reason, a status; -1 for none.
int Record_Kind_Of(const std::string &name);
int Call_Of(const std::string &name);
int End_Reason_Of(const std::string &name);
int Status_Of(const std::string &name);

// A line of a text file that is whole (ends in a newline); false at the
// end, with *cut when the file ended in the middle of a line.
bool Line_Whole_Get(std::ifstream &in, std::string *line, bool *cut);

// The recording's summary line ("unit 0 channel 1: 40 entries, ..."; a
// gathered unit by its publisher: "publisher rig-3 unit 0 channel 1: ...").
std::string Tally_Text(const ChannelMeta &c, const UnitSource *source = nullptr);

#endif
