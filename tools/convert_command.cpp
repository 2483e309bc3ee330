// convert: a recording from one format of the tool into another, through
// the formats' readers and writers; a .json cut by a kill is repaired on
// the way (its whole lines kept, the summary made from them).
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "commands.h"
#include "record_format.h"
#include "status_messages.h"

namespace {

const char *const Name = "nuvari convert";

struct ConvertArgs {
    std::string in;
    std::string out;
    std::string format; // empty: by OUT's extension
    bool force = false;
};

// Settles the format and the paths first, then opens the input, then the output, and copies in
// batches. The summary is written last, from the metadata as it stands after reading.
int Convert_Run(const ConvertArgs &a) {
    const RecordFormat *format =
        a.format.empty() ? Record_Format_For_Path(a.out) : Record_Format_Named(a.format);
    if (format == nullptr) {
        return Usage_Error(Name, a.out + ": nuvari writes " + Record_Format_Names() +
                                     ", and the extension says none of them; give --format "
                                     "(or name the file " + Record_Format_Extensions() + ")");
    }
    std::error_code same;
    // Compares the files themselves, so two spellings of one path are caught. It comes before the
    // --force test, so --force cannot overwrite the input. An OUT that does not exist yet gives
    // false, and the run goes on.
    if (std::filesystem::equivalent(a.in, a.out, same)) {
        return Usage_Error(Name, "IN and OUT are the same file");
    }
    std::error_code error;
    if (!a.force && std::filesystem::exists(a.out, error)) {
        std::fprintf(stderr, "%s: %s exists; give --force to overwrite it\n", Name, a.out.c_str());
        return ExitOutput;
    }
    std::string wrong;
    // Opened before the writer, so an input that cannot be read leaves OUT untouched.
    std::unique_ptr<RecordReader> reader = Record_Reader_Open(a.in, &wrong);
    if (reader == nullptr) {
        std::fprintf(stderr, "%s: %s\n", Name, wrong.c_str());
        return ExitUsage;
    }
    std::unique_ptr<RecordWriter> writer = format->writerOpen(a.out, &wrong);
    if (writer == nullptr) {
        std::fprintf(stderr, "%s: %s\n", Name, wrong.c_str());
        return ExitOutput;
    }
    if (reader->meta.gathered) { // its units and channels grow as it is read
        // The writer holds a pointer into the reader. The reader is declared first and so
        // destroyed last, which keeps the pointer valid.
        writer->live = &reader->meta;
    }
    bool written = writer->Begin(reader->meta);
    NuvariRecord records[1024];
    NuvariRecord last{};
    uint64_t total = 0;
    uint64_t entries = 0;
    while (const size_t n = reader->Next(records, 1024)) {
        // After a failed write nothing more is put, but reading goes on to the end, so an error in
        // the input is still found and reported first.
        written = written && writer->Put(records, n);
        for (size_t i = 0; i < n; ++i) {
            entries += records[i].kind == NuvariRecord_Entry ? 1 : 0;
        }
        total += n;
        // Kept from each batch, because the end time of a cut recording comes from its last
        // record.
        last = records[n - 1];
    }
    // Copied only after the loop, since the metadata of a gathered recording grows while it is
    // read.
    RecordingMeta meta = reader->meta;
    if (!reader->error.empty()) {
        // The writer goes before the file is removed: Windows does not normally delete a file that
        // is still open.
        writer.reset();
        std::filesystem::remove(a.out, error);
        std::fprintf(stderr, "%s: %s: %s; nothing written\n", Name, a.in.c_str(),
                     reader->error.c_str());
        return ExitUsage;
    }
    if (reader->cut) {
        // The end is the last record that was written whole.
        meta.ended = true;
        meta.endedUtcNs = total > 0 ? last.utcNs : meta.beganUtcNs;
        // The length comes from the monotonic clock, which clock changes do not disturb: a start
        // at 1000000000 ns and a last record at 3500000000 ns give 2.5 s. Without any record the
        // end equals the start and the length is 0.
        meta.seconds = total > 0 ? static_cast<double>(last.monoNs - meta.beganMonoNs) / 1e9 : 0;
    }
    // End stands on the left so that it runs even after a failed write; the other way round, &&
    // would skip it.
    written = writer->End(meta) && written;
    if (!written) {
        std::fprintf(stderr, "%s: writing to %s failed; check the free space\n", Name,
                     a.out.c_str());
        return ExitOutput;
    }
    std::fprintf(stderr, "%s: %llu records (%llu entries, %zu channels) from %s into %s (%s)%s\n",
                 Name, static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(entries), meta.channels.size(), a.in.c_str(),
                 a.out.c_str(), format->name,
                 reader->cut ? "; the input was cut (its recording was killed): every whole "
                               "record kept, the summary made from them"
                             : "");
    return ExitOk;
}

} // namespace

Command Convert_Command_Add(CLI::App &parent) {
    // Owned by the returned function as well, so the values the parse stores are still there when
    // the command runs.
    auto args = std::make_shared<ConvertArgs>();
    CLI::App *sub = parent.add_subcommand(
        "convert", "Convert a recording into another format (by OUT's extension, or "
                   "--format), metadata and events included; repairs a recording cut by a "
                   "kill (a .json that json.load refuses) by keeping its whole records.");
    sub->add_option("IN", args->in, "the recording to read (any format of nuvari record)")
        ->required()
        ->check(CLI::ExistingFile);
    sub->add_option("OUT", args->out, "the file to write")->required();
    sub->add_option("--format", args->format, "OUT's format; default: by its extension")
        ->check(CLI::IsMember(Record_Format_List()));
    sub->add_flag("--force", args->force, "overwrite OUT if it exists");
    return {sub, [args] { return Convert_Run(*args); }};
}
