// HDF5: a group a channel (/unit0/channel1) with one extendable, chunked,
// deflated dataset a column (host_time, sample_time, sample_index, first,
// second), the events as one table (/events), and the metadata as
// attributes of the file, of each unit's group and of each channel's group.
//
// A killed recording must open as it is, with no repair step, and hold
// what was flushed. Three choices give that on HDF5 1.10:
// - no 1.10 superblock: that one (which the single-writer multi-reader mode
//   needs) marks the file as open for writing, and HDF5 then refuses to
//   open a killed file until h5clear has been run on it;
// - no reuse of freed file space: a compressed chunk that grows moves, and
//   a block the last flushed index still points to must never be written
//   over by another (the older copies stay in the file as unused space);
// - records gather in memory and are written, then the file flushed, once
//   a second: between flushes the file is not touched at all.
#include <hdf5.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include "record_format.h"
#include "record_text.h"

namespace {

// Rows in one compressed chunk of a dataset. The reader's window is a multiple of it, so a change
// here also changes how much is read at a time.
constexpr hsize_t ChunkRows = 4096;
constexpr unsigned DeflateLevel = 1;    // most of the size for little of the time
constexpr double FlushSeconds = 1.0;    // a kill loses at most this much
const char *const EventsName = "events";

// The path is relative to the file, and the unit's group must exist before a group is created at
// it, since the creation asks for no intermediate groups.
std::string Channel_Path(int unit, int channel) {
    return "unit" + std::to_string(unit) + "/channel" + std::to_string(channel);
}

// ---- Attributes -----------------------------------------------------------

// Text as variable-length UTF-8: h5py gives it as str, not bytes.
void Attribute_Text_Put(hid_t object, const char *name, const std::string &value) {
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    const hid_t space = H5Screate(H5S_SCALAR);
    // HDF5 refuses to create an attribute whose name is taken, so an old one is deleted first.
    // This is what lets the same group be described at the start and again at the end.
    if (H5Aexists(object, name) > 0) {
        H5Adelete(object, name);
    }
    const hid_t a = H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char *text = value.c_str();
    // For a variable-length string HDF5 wants the address of the char pointer, not the characters;
    // value must live until the write is done.
    H5Awrite(a, type, &text);
    H5Aclose(a);
    H5Sclose(space);
    H5Tclose(type);
}

// Ties a C++ type to the HDF5 type of the same layout. The general template has no body, so a type
// without a specialization here fails to link instead of being stored wrongly. The handles belong
// to the library and are not closed.
template <typename T> hid_t Native_Type();
template <> hid_t Native_Type<double>() { return H5T_NATIVE_DOUBLE; }
template <> hid_t Native_Type<int64_t>() { return H5T_NATIVE_INT64; }
template <> hid_t Native_Type<int16_t>() { return H5T_NATIVE_INT16; }
template <> hid_t Native_Type<uint8_t>() { return H5T_NATIVE_UINT8; }

// Replaces an attribute of the same name, as the text version does. Callers name T themselves, so
// the type in the file stays fixed even when the field passed in is narrower or has another sign.
template <typename T> void Attribute_Put(hid_t object, const char *name, T value) {
    const hid_t space = H5Screate(H5S_SCALAR);
    if (H5Aexists(object, name) > 0) {
        H5Adelete(object, name);
    }
    const hid_t a = H5Acreate2(object, name, Native_Type<T>(), space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, Native_Type<T>(), &value);
    H5Aclose(a);
    H5Sclose(space);
}

// False when the attribute is missing, is not variable-length text or cannot be read. In the first
// two cases *value is left alone, so a default set by the caller stands.
bool Attribute_Text_Get(hid_t object, const char *name, std::string *value) {
    if (H5Aexists(object, name) <= 0) {
        return false;
    }
    const hid_t a = H5Aopen(object, name, H5P_DEFAULT);
    const hid_t type = H5Aget_type(a);
    bool read = false;
    if (H5Tget_class(type) == H5T_STRING && H5Tis_variable_str(type) > 0) {
        char *text = nullptr;
        read = H5Aread(a, type, &text) >= 0 && text != nullptr;
        *value = read ? text : "";
        // HDF5 allocated the text during the read, so it has to be released by HDF5's own function
        // and not by free.
        H5free_memory(text);
    }
    H5Tclose(type);
    H5Aclose(a);
    return read;
}

// HDF5 converts the stored number to T while reading. A missing attribute leaves *value as it was,
// which the reader uses to keep its defaults.
template <typename T> bool Attribute_Get(hid_t object, const char *name, T *value) {
    if (H5Aexists(object, name) <= 0) {
        return false;
    }
    const hid_t a = H5Aopen(object, name, H5P_DEFAULT);
    const bool read = H5Aread(a, Native_Type<T>(), value) >= 0;
    H5Aclose(a);
    return read;
}

// ---- The events' table ------------------------------------------------------

struct EventRow {
    double hostTime;   // s after began
    double sampleTime; // NaN: none
    int64_t sampleIndex;
    int64_t count;
    int16_t unit;      // -1: none
    uint8_t channel;   // 255: none
    uint8_t event;     // the record kind (an enumeration: its names in the type)
    int16_t status;
    uint8_t call;      // 255: none
};

// Describes EventRow to HDF5 by the offsets of its fields, so padding in the struct does no harm.
// The same type creates, appends to and reads the table; a field added to the struct needs an
// H5Tinsert here. The caller owns the returned handle and closes it.
hid_t Event_Type() {
    const hid_t kinds = H5Tenum_create(H5T_NATIVE_UINT8);
    for (uint8_t k = NuvariRecord_FifoFull; k <= NuvariRecord_End; ++k) {
        std::string name = Nuvari_Record_Kind_Name(k);
        // The value is passed by address and read in the enumeration's base type, so k has to stay
        // a uint8_t.
        H5Tenum_insert(kinds, name.c_str(), &k);
    }
    const hid_t t = H5Tcreate(H5T_COMPOUND, sizeof(EventRow));
    H5Tinsert(t, "host_time", HOFFSET(EventRow, hostTime), H5T_NATIVE_DOUBLE);
    H5Tinsert(t, "sample_time", HOFFSET(EventRow, sampleTime), H5T_NATIVE_DOUBLE);
    H5Tinsert(t, "sample_index", HOFFSET(EventRow, sampleIndex), H5T_NATIVE_INT64);
    H5Tinsert(t, "count", HOFFSET(EventRow, count), H5T_NATIVE_INT64);
    H5Tinsert(t, "unit", HOFFSET(EventRow, unit), H5T_NATIVE_INT16);
    H5Tinsert(t, "channel", HOFFSET(EventRow, channel), H5T_NATIVE_UINT8);
    H5Tinsert(t, "event", HOFFSET(EventRow, event), kinds);
    H5Tinsert(t, "status", HOFFSET(EventRow, status), H5T_NATIVE_INT16);
    H5Tinsert(t, "call", HOFFSET(EventRow, call), H5T_NATIVE_UINT8);
    // The compound type keeps its own copy of the member type, so this handle can go now.
    H5Tclose(kinds);
    return t;
}

// ---- An extendable column -------------------------------------------------

hid_t Column_Create(hid_t group, const char *name, hid_t type, const char *meaning) {
    hsize_t zero = 0, unlimited = H5S_UNLIMITED, chunk = ChunkRows;
    // The dataset starts with no rows and no upper limit. HDF5 allows an unlimited dimension only
    // with chunked storage, hence the chunk size set below.
    const hid_t space = H5Screate_simple(1, &zero, &unlimited);
    const hid_t create = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(create, 1, &chunk);
    // Filters run in the order they are set. Shuffle puts bytes of equal significance next to each
    // other, which deflate then packs better; after deflate it would gain nothing.
    H5Pset_shuffle(create);
    H5Pset_deflate(create, DeflateLevel);
    const hid_t d = H5Dcreate2(group, name, type, space, H5P_DEFAULT, create, H5P_DEFAULT);
    H5Pclose(create);
    H5Sclose(space);
    if (d >= 0 && meaning != nullptr) {
        Attribute_Text_Put(d, "meaning", meaning);
    }
    return d;
}

// Appends `count` rows of `data`; false when HDF5 failed.
bool Column_Append(hid_t d, hid_t type, const void *data, hsize_t count) {
    // A flush goes through each channel, also those that delivered nothing since the last one; for
    // them the dataset is not touched.
    if (count == 0) {
        return true;
    }
    const hid_t before = H5Dget_space(d);
    hsize_t size = 0;
    H5Sget_simple_extent_dims(before, &size, nullptr);
    H5Sclose(before);
    hsize_t total = size + count;
    // The dataset must grow before the new rows can be selected. With 4096 rows present and 100 to
    // add, the extent becomes 4196 and the selection below starts at row 4096 and takes 100.
    if (H5Dset_extent(d, &total) < 0) {
        return false;
    }
    // The dataspace is fetched again because the earlier handle still describes the extent before
    // it grew.
    const hid_t space = H5Dget_space(d);
    H5Sselect_hyperslab(space, H5S_SELECT_SET, &size, nullptr, &count, nullptr);
    const hid_t mem = H5Screate_simple(1, &count, nullptr);
    const bool written = H5Dwrite(d, type, mem, space, H5P_DEFAULT, data) >= 0;
    H5Sclose(mem);
    H5Sclose(space);
    return written;
}

// Finds a column's description in the shared column table, so the wording is kept in one place. An
// unknown name gives nullptr, and Column_Create then writes no "meaning" attribute.
const char *Column_Meaning(const char *name) {
    for (size_t i = 0; i < RecordColumnCount; ++i) {
        if (std::strcmp(RecordColumns[i].name, name) == 0) {
            return RecordColumns[i].meaning;
        }
    }
    return nullptr;
}

// HDF5 prints its error stack by default; the tool says what is wrong itself.
// ---- The writer -----------------------------------------------------------

struct ChannelColumns {
    // Handles owned by the writer, -1 until made; Close releases them.
    hid_t group = -1;
    hid_t hostTime = -1, sampleTime = -1, sampleIndex = -1, first = -1, second = -1;
    // Rows gathered since the last flush, one vector a column. The five grow together, one element
    // each for an entry, so row i is the same entry in each; Flush relies on this and takes the
    // row count from hostTimes.
    std::vector<double> hostTimes, sampleTimes;
    std::vector<int64_t> sampleIndices;
    std::vector<uint16_t> firsts, seconds;
};

// Writes what is known of the whole recording when it begins. The reader accepts a file by the
// exact "format" text and strips the leading "nuvari " from the tool and library versions, so
// these strings must change on both sides together.
void Meta_Attributes_Put(hid_t file, const RecordingMeta &m) {
    Attribute_Text_Put(file, "format", "nuvari recording");
    Attribute_Text_Put(file, "tool", "nuvari " + m.toolVersion);
    Attribute_Text_Put(file, "library", "nuvari " + m.libraryVersion);
    Attribute_Text_Put(file, "host", m.host);
    Attribute_Text_Put(file, "command", m.command);
    Attribute_Text_Put(file, "note", m.note);
    Attribute_Text_Put(file, "began", Utc_Iso(m.beganUtcNs));
    // The text above is for people; the reader takes the start time from this number, which keeps
    // the full nanoseconds.
    Attribute_Put<int64_t>(file, "began_utc_ns", m.beganUtcNs);
    Attribute_Text_Put(file, "time", "seconds after began");
    Attribute_Put<double>(file, "time_base", m.timeBase);
    Attribute_Text_Put(file, "time_base_from", m.timeBase > 0 ? m.timeBaseFrom
                                               : m.gathered       ? GatheredTimeBase
                                                                  : "unknown");
    Attribute_Put<int64_t>(file, "poll_interval_ms", m.pollMs);
    // The meaning of both values in each mode goes into the file, so that it can be understood
    // without the tool.
    for (int mode = 0; mode <= NUVARI_MODE_MAX; ++mode) {
        const std::string key = "mode" + std::to_string(mode);
        Attribute_Text_Put(file, (key + "_name").c_str(), Mode_Name(mode));
        Attribute_Text_Put(file, (key + "_first").c_str(), Mode_First_Meaning(mode));
        Attribute_Text_Put(file, (key + "_second").c_str(), Mode_Second_Meaning(mode));
    }
}

// Written at the end of a run, not before: the reader takes a readable "ended" as the sign that
// the recording was finished, and calls a file without it cut.
void End_Attributes_Put(hid_t file, const RecordingMeta &m) {
    Attribute_Text_Put(file, "ended", Utc_Iso(m.endedUtcNs));
    Attribute_Put<double>(file, "seconds", m.seconds);
    Attribute_Text_Put(file, "reason", m.reason);
    Attribute_Put<int64_t>(file, "dropped", static_cast<int64_t>(m.dropped));
}

// Writes one recording: Open, then Begin, any number of Put, then End. Put gathers rows in memory,
// Flush appends them to the datasets, and Close releases the handles. A negative file_ means that
// no file is open, and failed, once set, makes Put refuse further records.
class Hdf5Writer : public RecordWriter {
public:
    // Covers a writer dropped without End. Close does not write gathered rows; after End it finds
    // the file closed and does nothing.
    ~Hdf5Writer() override { Close(); }

    bool Open(const std::string &path, std::string *error) {
        if (path == "-") {
            *error = "HDF5 cannot be written to the standard output; give a file";
            return false;
        }
        const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
        // The earliest lower bound makes HDF5 use the oldest structures that will do, which is how
        // the newer superblock named at the top is avoided.
        H5Pset_libver_bounds(access, H5F_LIBVER_EARLIEST, H5F_LIBVER_LATEST);
        const hid_t create = H5Pcreate(H5P_FILE_CREATE);
        // With this strategy HDF5 does not track freed space, so an old chunk is not handed out
        // again while a flushed index may still point to it. It can be set only when the file is
        // created.
        H5Pset_file_space_strategy(create, H5F_FSPACE_STRATEGY_NONE, 0, 1);
        // H5F_ACC_TRUNC empties a file that already exists under this name.
        file_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, create, access);
        H5Pclose(create);
        H5Pclose(access);
        if (file_ < 0) {
            *error = "cannot create " + path;
            return false;
        }
        return true;
    }

    bool Begin(const RecordingMeta &m) override {
        // The copy stays as it was at the start. It gives the zero of all times, and the
        // descriptions of units and channels when live is not set.
        meta_ = m;
        Meta_Attributes_Put(file_, m);
        Attribute_Put<uint8_t>(file_, "gathered", m.gathered ? 1 : 0);
        // Units come first so that one without any channel has its group too. The channels after
        // them get empty datasets now, and so appear in the file even if they deliver nothing.
        for (const UnitMeta &u : m.units) {
            Unit_Group_Describe(u);
        }
        for (const ChannelMeta &c : m.channels) {
            if (Channel_Of(c.unit, c.channel, c.mode) == nullptr) {
                return false;
            }
        }
        eventType_ = Event_Type();
        events_ = Column_Create(file_, EventsName, eventType_, nullptr);
        Attribute_Text_Put(events_, "meaning",
                           "what happened besides the entries, in order: event names the kind "
                           "(an enumeration), unit -1 and channel 255 where none is meant, "
                           "status the unit's ResultCode (the end's reason for end), call the "
                           "failed call's number (255: none)");
        // This first flush puts the metadata and the empty datasets on disk, so a run killed
        // before its first timed flush still leaves a file that opens. It also starts the clock
        // that Put compares with.
        return Flush();
    }

    // Sorts a block into the columns of its channels and the events' rows, and flushes when the
    // interval has passed. The result counts records taken in, which may still be in memory; End
    // or a later Put writes those.
    size_t Put(const NuvariRecord *records, size_t count) override {
        if (failed) {
            return 0;
        }
        for (size_t i = 0; i < count; ++i) {
            const NuvariRecord &r = records[i];
            const double host = Seconds(r.monoNs);
            // An unknown sample time is kept as NaN, since the column holds seconds as doubles;
            // the reader turns NaN back into NUVARI_TIME_UNKNOWN.
            const double sample =
                r.sampleNs == NUVARI_TIME_UNKNOWN ? std::nan("") : Seconds(r.sampleNs);
            if (r.kind != NuvariRecord_Entry) {
                // A unit can show up first in an event, before any entry. Its group is made here
                // because the reader finds the units by their groups. An event of no unit has a
                // negative number and needs none.
                if (r.unit >= 0 && !Unit_Group_Make(r.unit)) {
                    return i;
                }
                // The fields follow the order of EventRow. The call is kept for a failed unit
                // alone; other kinds get 255, which the reader gives back as 0.
                events_rows_.push_back(EventRow{host, sample, r.index, r.count, r.unit, r.channel,
                                                r.kind, r.status,
                                                r.kind == NuvariRecord_UnitFailed ? r.call
                                                                                  : uint8_t{255}});
                continue;
            }
            // The mode matters only when the channel is new and the metadata does not know it; an
            // existing channel keeps the mode it was described with.
            ChannelColumns *at = Channel_Of(r.unit, r.channel, r.mode);
            if (at == nullptr) {
                return i; // no group for it: written so far, the rest refused
            }
            ChannelColumns &c = *at;
            c.hostTimes.push_back(host);
            c.sampleTimes.push_back(sample);
            c.sampleIndices.push_back(r.index);
            c.firsts.push_back(static_cast<uint16_t>(r.first));
            c.seconds.push_back(static_cast<uint16_t>(r.second));
        }
        const auto now = std::chrono::steady_clock::now();
        // Checked once a block, after all of it is gathered, so a block is not split between two
        // flushes. A call with count 0 adds nothing but can still bring about a due flush. The
        // steady clock keeps changes of the system time out of it.
        if (now - flushed_ >= std::chrono::duration<double>(FlushSeconds) && !Flush()) {
            return 0;
        }
        return count;
    }

    // Completes the metadata, writes the remaining rows and closes the file. It returns false when
    // no file is open, so a second call does nothing.
    bool End(const RecordingMeta &m) override {
        if (file_ < 0) {
            return false;
        }
        End_Attributes_Put(file_, m);
        // What was learned during the run (a gathered recording's units and
        // channels, their publishers, modes and cycles), as complete as if
        // it had been known at the start.
        for (const UnitMeta &u : m.units) {
            Unit_Group_Describe(u);
        }
        for (const ChannelMeta &c : m.channels) {
            // Makes the group and empty datasets of a channel that the final metadata names but
            // that has no columns yet.
            ChannelColumns *cc = Channel_Of(c.unit, c.channel, c.mode);
            if (cc == nullptr) {
                continue; // failed is set
            }
            // Described again from the final metadata, because mode or cycle may have become known
            // after the group was made.
            Channel_Describe(m, c, cc->group);
            const hid_t g = cc->group;
            Attribute_Put<int64_t>(g, "entries", static_cast<int64_t>(c.tally.entries));
            Attribute_Put<int64_t>(g, "missing", static_cast<int64_t>(c.tally.missing));
            Attribute_Put<int64_t>(g, "full_reads", c.tally.fullReads);
            Attribute_Put<int64_t>(g, "unplugged", c.tally.unplugged);
            Attribute_Text_Put(g, "summary", Tally_Text(c, Source_Of(c.unit)));
        }
        const bool flushed = Flush();
        // Close stands on the left so that it runs even when the flush failed; the other way round
        // the file would stay open.
        return Close() && flushed;
    }

private:
    // Packs unit and channel into one map key: unit 2, channel 3 gives 515. Keys are distinct as
    // long as the channel lies in 0 to 255, and they sort by unit, then channel.
    static int Key(int unit, int channel) { return unit * 256 + channel; }

    // The group of a unit, made (and described, where the unit is known)
    // when it is new; false (and failed) when HDF5 could not.
    bool Unit_Group_Make(int unit) {
        const std::string name = "unit" + std::to_string(unit);
        // An existing group is left as it is, which makes the call harmless to repeat; Put makes
        // it for each event that has a unit.
        if (H5Lexists(file_, name.c_str(), H5P_DEFAULT) > 0) {
            return true;
        }
        const hid_t g = H5Gcreate2(file_, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (g < 0) {
            failed = true;
            return false;
        }
        Attribute_Put<int16_t>(g, "unit", static_cast<int16_t>(unit));
        // The live metadata is preferred because a gathered recording adds units while it runs,
        // and the copy from Begin does not have those. A unit found in neither gets just its
        // number for now.
        for (const UnitMeta &u : (live != nullptr ? *live : meta_).units) {
            if (u.id == unit) {
                Unit_Attributes_Put(g, u);
            }
        }
        H5Gclose(g);
        return true;
    }

    // Brings the attributes of a unit up to date, whether its group is new or not. A new group may
    // be described twice, which is harmless because each put replaces the last.
    void Unit_Group_Describe(const UnitMeta &u) {
        if (Unit_Group_Make(u.id)) {
            const hid_t g = H5Gopen2(file_, ("unit" + std::to_string(u.id)).c_str(), H5P_DEFAULT);
            Unit_Attributes_Put(g, u);
            H5Gclose(g);
        }
    }

    void Unit_Attributes_Put(hid_t g, const UnitMeta &u) const {
        Attribute_Text_Put(g, "kind", Unit_Kind_Name(u, Source_Of(u.id)));
        Attribute_Text_Put(g, "path", u.path);
        Attribute_Put<int64_t>(g, "bus", u.bus);
        Attribute_Put<int64_t>(g, "address", u.address);
        // The publisher's name and its own unit number go in as a pair; the reader records a
        // source only when it finds both.
        if (const UnitSource *s = Source_Of(u.id)) {
            Attribute_Text_Put(g, "publisher", s->publisher);
            Attribute_Put<int16_t>(g, "publisher_unit", s->unit);
        }
    }

    // How a channel was run, as its group's attributes.
    static void Channel_Describe(const RecordingMeta &m, const ChannelMeta &c, hid_t g) {
        Attribute_Put<int16_t>(g, "unit", c.unit);
        Attribute_Put<uint8_t>(g, "channel", c.channel);
        Attribute_Put<uint8_t>(g, "mode", c.mode);
        Attribute_Text_Put(g, "mode_name", Mode_Name(c.mode));
        Attribute_Put<int64_t>(g, "cycle", c.cycle);
        // A negative start, which stands for one not known, is written as 0 seconds.
        Attribute_Put<double>(g, "started", c.started < 0 ? 0.0 : c.started);
        Attribute_Put<double>(g, "period", Channel_Period(m, c));
        // The polling interval applies to mode 0. A channel described earlier as mode 0 and now
        // known to run in another mode must lose the attribute, or its group would contradict
        // itself.
        if (c.mode == 0) {
            Attribute_Put<int64_t>(g, "interval_ms", m.pollMs);
        } else if (H5Aexists(g, "interval_ms") > 0) {
            H5Adelete(g, "interval_ms");
        }
        Attribute_Text_Put(g, "first_meaning", Mode_First_Meaning(c.mode));
        Attribute_Text_Put(g, "second_meaning", Mode_Second_Meaning(c.mode));
    }

    // The columns of a channel, its group and datasets made with its first
    // record when the recording did not name it at the start (a gathered
    // one learns its channels as they deliver); nullptr (and failed) when
    // HDF5 could not make them.
    ChannelColumns *Channel_Of(int unit, int channel, uint8_t mode) {
        // The usual case for a record: the channel is known and nothing in HDF5 is touched. The
        // returned pointer stays valid while channels are added, because std::map does not move
        // its elements.
        auto it = channels_.find(Key(unit, channel));
        if (it != channels_.end()) {
            return &it->second;
        }
        // The range is checked before anything is created, and the unit's group is made before the
        // channel's group inside it.
        if (unit < 0 || channel < 0 || channel > NUVARI_CHANNEL_MAX || !Unit_Group_Make(unit)) {
            failed = true;
            return nullptr;
        }
        ChannelColumns cc;
        cc.group = H5Gcreate2(file_, Channel_Path(unit, channel).c_str(), H5P_DEFAULT,
                              H5P_DEFAULT, H5P_DEFAULT);
        if (cc.group < 0) {
            failed = true;
            return nullptr;
        }
        ChannelMeta c;
        const ChannelMeta *known = Channel_Find(live != nullptr ? *live : meta_, unit, channel);
        if (known != nullptr) {
            // Known metadata wins over the record's mode. Without it a minimal description is
            // built from the record, and End replaces it if the channel is in the final metadata.
            c = *known;
        } else {
            c.unit = static_cast<int16_t>(unit);
            c.channel = static_cast<uint8_t>(channel);
            c.mode = mode;
        }
        Channel_Describe(meta_, c, cc.group);
        cc.hostTime = Column_Create(cc.group, "host_time", H5T_NATIVE_DOUBLE,
                                    Column_Meaning("host_time"));
        cc.sampleTime = Column_Create(cc.group, "sample_time", H5T_NATIVE_DOUBLE,
                                      Column_Meaning("sample_time"));
        cc.sampleIndex = Column_Create(cc.group, "sample_index", H5T_NATIVE_INT64,
                                       Column_Meaning("sample_index"));
        cc.first = Column_Create(cc.group, "first", H5T_NATIVE_UINT16, Column_Meaning("first"));
        cc.second = Column_Create(cc.group, "second", H5T_NATIVE_UINT16, Column_Meaning("second"));
        const bool made = cc.hostTime >= 0 && cc.sampleTime >= 0 && cc.sampleIndex >= 0 &&
                          cc.first >= 0 && cc.second >= 0;
        // The columns enter the map even when one of them could not be made, so that Close finds
        // and releases the handles that were.
        ChannelColumns &at = channels_.emplace(Key(unit, channel), std::move(cc)).first->second;
        if (!made) { // closed with the rest
            failed = true;
            return nullptr;
        }
        return &at;
    }

    // Times are stored as seconds from the start: a record 1,500,000,000 ns after beganMonoNs
    // becomes 1.5. Subtracting as integers first keeps the precision a double would lose on a
    // large clock value.
    double Seconds(int64_t ns) const { return static_cast<double>(ns - meta_.beganMonoNs) / 1e9; }

    // Writes what has gathered and flushes the file; false (and failed) when
    // HDF5 could not.
    bool Flush() {
        // After the first failure nothing more is appended, but the loop goes on to empty the
        // buffers, so they do not grow or get written a second time.
        bool written = true;
        for (auto &entry : channels_) {
            ChannelColumns &c = entry.second;
            const hsize_t n = c.hostTimes.size();
            written = written && Column_Append(c.hostTime, H5T_NATIVE_DOUBLE, c.hostTimes.data(), n) &&
                      Column_Append(c.sampleTime, H5T_NATIVE_DOUBLE, c.sampleTimes.data(), n) &&
                      Column_Append(c.sampleIndex, H5T_NATIVE_INT64, c.sampleIndices.data(), n) &&
                      Column_Append(c.first, H5T_NATIVE_UINT16, c.firsts.data(), n) &&
                      Column_Append(c.second, H5T_NATIVE_UINT16, c.seconds.data(), n);
            c.hostTimes.clear();
            c.sampleTimes.clear();
            c.sampleIndices.clear();
            c.firsts.clear();
            c.seconds.clear();
        }
        // The events go in after the channels' columns, in one append of whole rows with the
        // compound type.
        written = written && Column_Append(events_, eventType_, events_rows_.data(),
                                           events_rows_.size());
        events_rows_.clear();
        written = written && H5Fflush(file_, H5F_SCOPE_GLOBAL) >= 0;
        // Taken after the writing, so the interval runs from the end of one flush and a slow disk
        // does not cause flushes back to back.
        flushed_ = std::chrono::steady_clock::now();
        if (!written) {
            failed = true;
        }
        return written;
    }

    // Datasets, groups and the type are closed before the file, because HDF5 by default keeps a
    // file open while objects in it are. Returns true when there was nothing to close.
    bool Close() {
        if (file_ < 0) {
            return true;
        }
        for (auto &entry : channels_) {
            ChannelColumns &c = entry.second;
            for (hid_t d : {c.hostTime, c.sampleTime, c.sampleIndex, c.first, c.second}) {
                H5Dclose(d);
            }
            H5Gclose(c.group);
        }
        channels_.clear();
        H5Dclose(events_);
        H5Tclose(eventType_);
        const bool closed = H5Fclose(file_) >= 0;
        // Marks the writer as closed, which End and a second Close check.
        file_ = -1;
        return closed;
    }

    hid_t file_ = -1;
    hid_t events_ = -1;
    hid_t eventType_ = -1;
    // The metadata as given to Begin; not updated during the run.
    RecordingMeta meta_;
    std::map<int, ChannelColumns> channels_;
    std::vector<EventRow> events_rows_;
    // Begin's flush sets this before the first Put looks at it.
    std::chrono::steady_clock::time_point flushed_{};
};

// ---- The reader -----------------------------------------------------------

// One column read a block at a time.
template <typename T> struct ColumnCursor {
    // Owned and closed by the destructor. A copy would close the same handle twice, so cursors are
    // held in place and not copied.
    hid_t d = -1;
    hid_t type = -1;          // in memory (each H5T_NATIVE_* is a call into HDF5)
    hsize_t size = 0, at = 0; // rows in the dataset; the first row of `rows`
    std::vector<T> rows;

    // The row count is taken once here and bounds all later reads. The memory type is borrowed and
    // must stay open as long as rows are fetched.
    bool Open(hid_t group, const char *name, hid_t memoryType) {
        type = memoryType;
        d = H5Dopen2(group, name, H5P_DEFAULT);
        if (d < 0) {
            return false;
        }
        const hid_t space = H5Dget_space(d);
        H5Sget_simple_extent_dims(space, &size, nullptr);
        H5Sclose(space);
        return true;
    }
    // Row `row` (< size) into view; false when HDF5 failed.
    bool Fetch(hsize_t row) {
        if (row >= at && row < at + rows.size()) {
            return true;
        }
        // The window begins at the row asked for and runs up to 16384 rows ahead, which suits
        // reading forward. With 20000 rows, a fetch of row 16384 reads the last 3616. The
        // subtraction is unsigned, so row must be below size.
        hsize_t count = std::min<hsize_t>(ChunkRows * 4, size - row);
        rows.resize(count);
        const hid_t space = H5Dget_space(d);
        H5Sselect_hyperslab(space, H5S_SELECT_SET, &row, nullptr, &count, nullptr);
        const hid_t mem = H5Screate_simple(1, &count, nullptr);
        const bool read = H5Dread(d, type, mem, space, H5P_DEFAULT, rows.data()) >= 0;
        H5Sclose(mem);
        H5Sclose(space);
        at = row;
        return read;
    }
    // Valid only for a row that Fetch has just brought into view. The reference ends with the next
    // Fetch that moves the window, so rows kept for longer have to be copied.
    const T &Row(hsize_t row) const { return rows[row - at]; }
    ~ColumnCursor() {
        if (d >= 0) {
            H5Dclose(d);
        }
    }
};

// The reading position in one channel. Its five columns are read in step by the one row number
// next, each with a window of its own.
struct ChannelCursor {
    int16_t unit = 0;
    uint8_t channel = 0, mode = 0;
    ColumnCursor<double> hostTime, sampleTime;
    ColumnCursor<int64_t> sampleIndex;
    ColumnCursor<uint16_t> first, second;
    hsize_t next = 0;
    size_t meta = 0; // its index in the metadata's channels
    size_t rows = 0; // the fewest rows of its columns: a killed file may have cut one short
};

// Reads a recording back in one of two orders. Open loads the metadata and opens the columns; Next
// then merges all channels and events by host time, or, after By_Channel, gives one channel after
// the other. Both use the same row positions, so the order has to be chosen before the first Next.
class Hdf5Reader : public RecordReader {
public:
    // The datasets close after this, and the file with the last of them.
    ~Hdf5Reader() override {
        if (eventType_ >= 0) {
            H5Tclose(eventType_);
        }
        if (file_ >= 0) {
            H5Fclose(file_);
        }
    }

    bool Open(const std::string &path, std::string *error) {
        file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        std::string format;
        // The "format" attribute tells a recording from any other HDF5 file. On each early return
        // here the caller destroys the reader, which closes what was opened.
        if (file_ < 0 || !Attribute_Text_Get(file_, "format", &format) ||
            format != "nuvari recording") {
            *error = path + ": not an HDF5 recording of nuvari record";
            return false;
        }
        std::string text;
        Attribute_Text_Get(file_, "tool", &text);
        // The prefix is seven characters with its space; text without it is taken whole.
        meta.toolVersion = text.rfind("nuvari ", 0) == 0 ? text.substr(7) : text;
        Attribute_Text_Get(file_, "library", &text);
        meta.libraryVersion = text.rfind("nuvari ", 0) == 0 ? text.substr(7) : text;
        Attribute_Text_Get(file_, "host", &meta.host);
        Attribute_Text_Get(file_, "command", &meta.command);
        Attribute_Text_Get(file_, "note", &meta.note);
        Attribute_Get<int64_t>(file_, "began_utc_ns", &meta.beganUtcNs);
        meta.beganMonoNs = 0; // times are kept as seconds after began
        Attribute_Get<double>(file_, "time_base", &meta.timeBase);
        if (meta.timeBase > 0) {
            Attribute_Text_Get(file_, "time_base_from", &meta.timeBaseFrom);
        }
        // Starts from the default so that a file without the attribute keeps it.
        int64_t poll = meta.pollMs;
        Attribute_Get<int64_t>(file_, "poll_interval_ms", &poll);
        meta.pollMs = static_cast<uint32_t>(poll);
        uint8_t gathered = 0;
        Attribute_Get<uint8_t>(file_, "gathered", &gathered);
        meta.gathered = gathered != 0;
        for (const int unit : Unit_Groups()) {
            const std::string name = "unit" + std::to_string(unit);
            const hid_t g = H5Gopen2(file_, name.c_str(), H5P_DEFAULT);
            UnitMeta u;
            u.id = static_cast<int16_t>(unit);
            std::string kind, publisher;
            int16_t publisherUnit = -1;
            if (meta.gathered && Attribute_Text_Get(g, "publisher", &publisher) &&
                Attribute_Get<int16_t>(g, "publisher_unit", &publisherUnit)) {
                // Sources are indexed by unit number, so the vector grows to reach this one: unit
                // 3 alone gives four elements, the first three left empty.
                meta.sources.resize(std::max<size_t>(meta.sources.size(), unit + 1u));
                meta.sources[static_cast<size_t>(unit)] = UnitSource{publisher, publisherUnit};
            }
            // The "kind" attribute is written with a unit's full description. A group without it
            // adds no unit to the metadata, yet its channels are still read.
            if (Attribute_Text_Get(g, "kind", &kind)) {
                u.simulated = kind == "simulated";
                Attribute_Text_Get(g, "path", &u.path);
                int64_t bus = -1, address = -1;
                Attribute_Get<int64_t>(g, "bus", &bus);
                Attribute_Get<int64_t>(g, "address", &address);
                u.bus = static_cast<int>(bus);
                u.address = static_cast<int>(address);
                meta.units.push_back(u);
            }
            // Units come in ascending order and the channels within them too, which fixes the
            // order of channels_ and with it which channel goes first when times are equal.
            for (int channel = 0; channel <= NUVARI_CHANNEL_MAX; ++channel) {
                const std::string cname = "channel" + std::to_string(channel);
                if (H5Lexists(g, cname.c_str(), H5P_DEFAULT) <= 0) {
                    continue;
                }
                if (!Channel_Open(g, cname, unit, channel)) {
                    *error = path + ": " + name + "/" + cname + " lacks a column";
                    H5Gclose(g);
                    return false;
                }
            }
            H5Gclose(g);
        }
        // Kept as a member because the events' cursor uses it for each read.
        eventType_ = Event_Type();
        if (!events_.Open(file_, EventsName, eventType_)) {
            *error = path + ": it has no events table";
            return false;
        }
        std::string ended;
        // The summary is held back here and moved into the metadata by End_Note, once all records
        // have been given out.
        if (Attribute_Text_Get(file_, "ended", &ended) && Utc_Iso_Parse(ended, &endedUtcNs_)) {
            Attribute_Get<double>(file_, "seconds", &seconds_);
            Attribute_Text_Get(file_, "reason", &reason_);
            hasEnd_ = true;
        }
        return true;
    }

    void By_Channel() override {
        byChannel_ = true;
        for (auto &c : channels_) {
            // The totals are known from the row counts, so reading channel by channel does not
            // count them again.
            meta.channels[c->meta].tally.entries = c->rows;
        }
    }

    // Merges the channels by host time, picking the smallest head for each record. A return of 0
    // with error empty is the end; with error set it is a failure.
    size_t Next(NuvariRecord *records, size_t capacity) override {
        if (byChannel_) {
            return Next_By_Channel(records, capacity);
        }
        size_t n = 0;
        while (n < capacity) {
            // The earliest of each channel's next entry and the next event.
            if (!headsStarted_ && !Heads_Start()) {
                return Failed("a channel's host times cannot be read");
            }
            // The value heads_.size() means that no channel has an entry left. The strict
            // comparison below passes over channels at INFINITY and lets the lower index win a
            // tie.
            size_t from = heads_.size();
            double earliest = INFINITY;
            for (size_t k = 0; k < heads_.size(); ++k) {
                if (heads_[k] < earliest) {
                    earliest = heads_[k];
                    from = k;
                }
            }
            bool event = false;
            if (eventNext_ < events_.size) {
                if (!events_.Fetch(eventNext_)) {
                    return Failed("the events cannot be read");
                }
                // An event goes before an entry of the same time. With heads 0.5 and 1.0 and an
                // event at 0.5, the event comes first, then the entry at 0.5, then the one at 1.0.
                event = from == heads_.size() || events_.Row(eventNext_).hostTime <= earliest;
            }
            if (from == heads_.size() && !event) {
                break;
            }
            NuvariRecord &r = records[n];
            r = NuvariRecord{};
            if (event) {
                Event_Record(events_.Row(eventNext_++), r);
            } else {
                ChannelCursor &c = *channels_[from];
                // Read before Head_Next replaces the head with the time of the following row.
                const double host = heads_[from];
                if (!Entry_Read(c, c.next++, host, r)) {
                    return Failed("a channel's entries cannot be read");
                }
                // Runs after c.next has moved on, so it loads the next entry's time and not the
                // one just given out.
                if (!Head_Next(from)) {
                    return Failed("a channel's host times cannot be read");
                }
            }
            r.utcNs = meta.beganUtcNs + r.monoNs;
            if (event) {
                Tally_Count(meta, r);
            } else { // an entry counts for its channel alone: no search
                ChannelTally &t = meta.channels[channels_[from]->meta].tally;
                ++t.entries;
                t.failing = false;
            }
            ++n;
        }
        // A short block is not yet the end; the summary is filled in by the call that finds
        // nothing more.
        if (n == 0) {
            End_Note();
        }
        return n;
    }

private:
    // At the end: the summary, or that the file has none.
    void End_Note() {
        if (!meta.ended) {
            if (hasEnd_) {
                meta.ended = true;
                meta.endedUtcNs = endedUtcNs_;
                meta.seconds = seconds_;
                meta.reason = reason_;
            } else {
                cut = true;
                meta.reason = "cut: the file ends before its summary (the recording was killed)";
            }
        }
    }
    // Channel by channel: its entries and the events that concern it, in
    // time order; the end at the very end.
    size_t Next_By_Channel(NuvariRecord *records, size_t capacity) {
        size_t n = 0;
        while (n < capacity && channelAt_ <= channels_.size()) {
            // One step follows the last channel, for the events that belong to no unit. When they
            // are used up, channelAt_ goes past the channel count and later calls give 0.
            if (channelAt_ == channels_.size()) { // the events of no channel (the end)
                while (n < capacity && mineAt_ < mine_.size()) {
                    Event_Record(mine_[mineAt_++], records[n++]);
                }
                if (mineAt_ == mine_.size()) {
                    ++channelAt_;
                }
                continue;
            }
            ChannelCursor &c = *channels_[channelAt_];
            // The events are gathered once for each channel; mineLoaded_ keeps them when a channel
            // spans several calls.
            if (!mineLoaded_ && !Events_Of(&c)) {
                return Failed("the events cannot be read");
            }
            const bool more = c.next < c.rows;
            if (more && !c.hostTime.Fetch(c.next)) {
                return Failed("a channel's host times cannot be read");
            }
            // With no entries left the time is INFINITY, so the channel's remaining events all
            // come out before it is finished. Otherwise an event at the same time goes ahead of
            // the entry.
            const double t = more ? c.hostTime.Row(c.next) : INFINITY;
            if (mineAt_ < mine_.size() && mine_[mineAt_].hostTime <= t) {
                Event_Record(mine_[mineAt_++], records[n]);
                records[n].channel = records[n].unit >= 0 ? c.channel : records[n].channel;
                ++n;
            } else if (more) {
                NuvariRecord &r = records[n];
                r = NuvariRecord{};
                if (!Entry_Read(c, c.next++, t, r)) {
                    return Failed("a channel's entries cannot be read");
                }
                r.utcNs = meta.beganUtcNs + r.monoNs;
                ++n;
            } else { // this channel is done: the next
                ++channelAt_;
                mineLoaded_ = false;
                // The events of no unit are loaded on leaving the last channel, ready for the
                // final step.
                if (channelAt_ == channels_.size() && !Events_Of(nullptr)) {
                    return Failed("the events cannot be read");
                }
            }
        }
        if (n == 0) {
            End_Note();
        }
        return n;
    }

    // The events of one channel and of its unit; with none, those of no unit.
    bool Events_Of(const ChannelCursor *c) {
        // Goes through the whole events table for each channel and copies the rows that match,
        // since the cursor's window moves on. Channel 255 in a row means the whole unit, so such a
        // row is taken for each of its channels.
        mine_.clear();
        mineAt_ = 0;
        for (hsize_t i = 0; i < events_.size; ++i) {
            if (!events_.Fetch(i)) {
                return false;
            }
            const EventRow &e = events_.Row(i);
            const bool concerns = c != nullptr
                                      ? e.unit == c->unit && (e.channel == c->channel || e.channel == 255)
                                      : e.unit < 0;
            if (concerns) {
                mine_.push_back(e);
            }
        }
        mineLoaded_ = true;
        return true;
    }

    // Turns a stored row back into a record, undoing what Put did: seconds to nanoseconds, NaN to
    // an unknown sample time, call 255 to 0.
    void Event_Record(const EventRow &e, NuvariRecord &r) {
        r = NuvariRecord{};
        r.kind = e.event;
        r.monoNs = Ns(e.hostTime);
        r.utcNs = meta.beganUtcNs + r.monoNs;
        r.sampleNs = std::isnan(e.sampleTime) ? NUVARI_TIME_UNKNOWN : Ns(e.sampleTime);
        r.index = e.sampleIndex;
        r.count = e.count;
        r.unit = e.unit;
        r.channel = e.channel;
        r.status = e.status;
        r.call = e.call == 255 ? 0 : e.call;
        // The events table has no mode column, so the mode comes from the channel's metadata, or
        // is 0 when the event names no known channel.
        const ChannelMeta *m = Channel_Find(meta, r.unit, r.channel);
        r.mode = m != nullptr ? m->mode : 0;
    }

    // The numbers of the file's unit groups (unit0, unit1, ...), in order: a
    // gathered recording has a unit for each publisher's unit, any number.
    std::vector<int> Unit_Groups() const {
        std::vector<int> units;
        H5Literate(file_, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
                   [](hid_t, const char *name, const H5L_info_t *, void *data) -> herr_t {
                       int unit = -1, used = 0;
                       // %n gives the number of characters read, so the check that the name ends
                       // there turns away a name such as unit3x. The upper limit is there because
                       // unit numbers are held in 16 bits.
                       if (std::sscanf(name, "unit%d%n", &unit, &used) == 1 &&
                           name[used] == '\0' && unit >= 0 && unit <= INT16_MAX) {
                           static_cast<std::vector<int> *>(data)->push_back(unit);
                       }
                       return 0;
                   },
                   &units);
        // HDF5's order is not numeric, and by name unit10 would come before unit2.
        std::sort(units.begin(), units.end());
        return units;
    }

    // Rounds to the nearest nanosecond. A time such as 0.3 s has no exact double, and cutting off
    // the fraction could give one nanosecond too few.
    static int64_t Ns(double seconds) { return static_cast<int64_t>(std::floor(seconds * 1e9 + 0.5)); }

    // Row `row` of channel `c` as an entry at `host` seconds; false when a
    // column cannot be read.
    static bool Entry_Read(ChannelCursor &c, hsize_t row, double host, NuvariRecord &r) {
        // The host time is not fetched here, as the caller already has it. All four columns must
        // have the row in view before any is used.
        if (!c.sampleTime.Fetch(row) || !c.sampleIndex.Fetch(row) || !c.first.Fetch(row) ||
            !c.second.Fetch(row)) {
            return false;
        }
        r.kind = NuvariRecord_Entry;
        r.monoNs = Ns(host);
        const double sample = c.sampleTime.Row(row);
        r.sampleNs = std::isnan(sample) ? NUVARI_TIME_UNKNOWN : Ns(sample);
        r.index = c.sampleIndex.Row(row);
        r.first = c.first.Row(row);
        r.second = c.second.Row(row);
        r.unit = c.unit;
        r.channel = c.channel;
        r.mode = c.mode;
        return true;
    }

    // Each channel's next host time (INFINITY past its last), kept at hand:
    // the merge looks at all of them for every record.
    bool Heads_Start() {
        // A channel without rows stays at INFINITY and so takes no part in the merge.
        heads_.assign(channels_.size(), INFINITY);
        headsStarted_ = true;
        bool read = true;
        for (size_t k = 0; k < channels_.size(); ++k) {
            ChannelCursor &c = *channels_[k];
            if (c.next < c.rows) {
                read = read && c.hostTime.Fetch(c.next);
                heads_[k] = read ? c.hostTime.Row(c.next) : INFINITY;
            }
        }
        return read;
    }
    bool Head_Next(size_t k) {
        ChannelCursor &c = *channels_[k];
        // Set first so that a channel whose rows are used up drops out of the merge.
        heads_[k] = INFINITY;
        if (c.next < c.rows) {
            if (!c.hostTime.Fetch(c.next)) {
                return false;
            }
            heads_[k] = c.hostTime.Row(c.next);
        }
        return true;
    }

    // Sets the message and gives the 0 that Next returns on failure. The summary is not filled in,
    // so a read error is not taken for a cut file.
    size_t Failed(const char *what) {
        error = what;
        return 0;
    }

    bool Channel_Open(hid_t unitGroup, const std::string &name, int unit, int channel) {
        const hid_t g = H5Gopen2(unitGroup, name.c_str(), H5P_DEFAULT);
        auto c = std::make_unique<ChannelCursor>();
        ChannelMeta m;
        m.unit = static_cast<int16_t>(unit);
        m.channel = static_cast<uint8_t>(channel);
        Attribute_Get<uint8_t>(g, "mode", &m.mode);
        int64_t cycle = 0;
        Attribute_Get<int64_t>(g, "cycle", &cycle);
        m.cycle = static_cast<int32_t>(cycle);
        Attribute_Get<double>(g, "started", &m.started);
        const bool opened = c->hostTime.Open(g, "host_time", H5T_NATIVE_DOUBLE) &&
                            c->sampleTime.Open(g, "sample_time", H5T_NATIVE_DOUBLE) &&
                            c->sampleIndex.Open(g, "sample_index", H5T_NATIVE_INT64) &&
                            c->first.Open(g, "first", H5T_NATIVE_UINT16) &&
                            c->second.Open(g, "second", H5T_NATIVE_UINT16);
        // The datasets hold on to themselves once opened, so the group can be closed before they
        // are read.
        H5Gclose(g);
        // A mode beyond the known range is refused like a missing column. The cursor's destructor
        // closes the datasets that did open.
        if (!opened || m.mode > NUVARI_MODE_MAX) {
            return false;
        }
        c->unit = m.unit;
        c->channel = m.channel;
        c->mode = m.mode;
        // Taken before the push below, so it is the index the new element will get.
        c->meta = meta.channels.size();
        // Rows beyond the shortest column are left out, because an entry needs all five values:
        // sizes 100, 100, 96, 96, 96 give 96 entries.
        c->rows = std::min<hsize_t>({c->hostTime.size, c->sampleTime.size, c->sampleIndex.size,
                            c->first.size, c->second.size});
        meta.channels.push_back(m);
        channels_.push_back(std::move(c));
        return true;
    }

    hid_t file_ = -1;
    hid_t eventType_ = -1;
    // Held by pointer so that growing the vector does not move or copy cursors, which own HDF5
    // handles.
    std::vector<std::unique_ptr<ChannelCursor>> channels_;
    // One host time for each element of channels_, at the same index.
    std::vector<double> heads_;
    bool headsStarted_ = false;
    bool byChannel_ = false;
    size_t channelAt_ = 0;          // by channel: the channel being read
    std::vector<EventRow> mine_;    // and its events
    size_t mineAt_ = 0;
    bool mineLoaded_ = false;
    ColumnCursor<EventRow> events_;
    // The next event of the merged order; reading by channel uses mineAt_ instead.
    hsize_t eventNext_ = 0;
    bool hasEnd_ = false;
    int64_t endedUtcNs_ = 0;
    double seconds_ = 0;
    std::string reason_;
};

std::unique_ptr<RecordWriter> Hdf5_Writer_Open(const std::string &path, std::string *error) {
    // Turns off HDF5's own printing of errors, so that failures reach the user through *error. It
    // matters when formats are tried in turn on a file that is not HDF5.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    auto w = std::make_unique<Hdf5Writer>();
    // When Open fails the object is destroyed here, and its destructor closes whatever was opened.
    return w->Open(path, error) ? std::move(w) : nullptr;
}

std::unique_ptr<RecordReader> Hdf5_Reader_Open(const std::string &path, std::string *error) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    auto r = std::make_unique<Hdf5Reader>();
    return r->Open(path, error) ? std::move(r) : nullptr;
}

} // namespace

// A const object at namespace scope is local to its file by default; extern makes it visible to
// the table of formats.
extern const RecordFormat Hdf5Format = {
    "hdf5", ".h5", "HDF5: a group a channel, a dataset a column, the events, metadata as attributes",
    Hdf5_Writer_Open, Hdf5_Reader_Open};
