// The recording formats of the tool, each a writer and a reader of its own
// behind one small interface: a writer takes the metadata, then blocks of
// NuvariRecords (entries and events, as the acquisition delivers them),
// then the metadata again with the end and the tallies; a reader gives the
// same back. record, convert and plot go through the table of formats only,
// so a format added to it is recorded, converted and drawn alike.
#ifndef NUVARI_TOOLS_RECORD_FORMAT_H
#define NUVARI_TOOLS_RECORD_FORMAT_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "recording_meta.h"

class RecordWriter {
public:
    virtual ~RecordWriter() = default;
    // The metadata, before any record. False when writing failed.
    virtual bool Begin(const RecordingMeta &meta) = 0;
    // Records, in order, written before this returns (each block at once,
    // unbuffered): how many reached the output whole, `count` unless writing
    // failed (a file is then cut back to its last whole record).
    virtual size_t Put(const NuvariRecord *records, size_t count) = 0;
    // The end: metadata with the end and the tallies; closes the file.
    virtual bool End(const RecordingMeta &meta) = 0;
    // Whether writing failed, and whether it failed because the reader of a
    // pipe went away.
    bool failed = false;
    bool pipeClosed = false;
    int error = 0; // errno of the write that failed
    // Set before Begin by a gathered recording (record --from, or convert of
    // one): its metadata as it grows, each unit's publisher and its number
    // there (a `publisher` column, and the publisher's unit in the unit
    // column), the units and channels as they first deliver, each added
    // before its first record is put.
    const RecordingMeta *live = nullptr;
    // The unit number a record is written with, and its publisher (nullptr for none).
    int Unit_Shown(int unit) const {
        const UnitSource *u = Source_Of(unit);
        return u != nullptr ? u->unit : unit;
    }
    const UnitSource *Source_Of(int unit) const {
        return live != nullptr && unit >= 0 && static_cast<size_t>(unit) < live->sources.size()
                   ? &live->sources[static_cast<size_t>(unit)]
                   : nullptr;
    }
};

class RecordReader {
public:
    virtual ~RecordReader() = default;
    // Up to `capacity` records into `records`; 0 at the end of the file.
    // A record that cannot be read is an error ("" while there is none).
    virtual size_t Next(NuvariRecord *records, size_t capacity) = 0;
    // For a caller that needs each channel's records in order, and not the
    // channels' records interleaved (the plot): a reader may then give them
    // channel by channel, each with its own events and its unit's (a unit's
    // event once for each of its channels, naming it), which is faster; the
    // tallies then hold each channel's entries from the start and count
    // nothing more. Before the first Next.
    virtual void By_Channel() {}
    // What is wrong with the file; "" while nothing is.
    std::string error;
    // The metadata: read at open; the end and tallies once Next gave 0
    // (reason "cut" in words when the file ends before its summary).
    RecordingMeta meta;
    bool cut = false; // the file ends before its summary: written by a run that was killed
};

struct RecordFormat {
    const char *name;      // for --format: "csv"
    const char *extension; // ".csv"
    const char *what;      // for the help
    // Opens PATH ("-": the standard output, for formats that stream) for
    // writing; nullptr with *error when it cannot.
    std::unique_ptr<RecordWriter> (*writerOpen)(const std::string &path, std::string *error);
    // Opens PATH and reads its metadata; nullptr with *error when it is not
    // a recording of this format.
    std::unique_ptr<RecordReader> (*readerOpen)(const std::string &path, std::string *error);
};

// The formats, nullptr-terminated by count.
extern const RecordFormat *const RecordFormats[];
extern const size_t RecordFormatCount;

// By name; nullptr for none.
const RecordFormat *Record_Format_Named(const std::string &name);
// By the path's extension, in any case; nullptr for none, or one no format has.
const RecordFormat *Record_Format_For_Path(const std::string &path);
// The formats' names, for --format's check.
std::vector<std::string> Record_Format_List();
// "csv, jsonl or json", for messages and help.
std::string Record_Format_Names();
// ".csv, .jsonl or .json", likewise.
std::string Record_Format_Extensions();

// Opens any recording by its extension, or by its first bytes when the
// extension says nothing; nullptr with *error when none reads it.
std::unique_ptr<RecordReader> Record_Reader_Open(const std::string &path, std::string *error);

#endif
