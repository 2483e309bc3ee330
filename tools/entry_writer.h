// FIFO entries as they leave the tool: CSV with a header line, or JSON
// lines. Each batch is flushed as it is written, so what the library
// delivered is on its way to the file before the next read.
#ifndef NUVARI_TOOLS_ENTRY_WRITER_H
#define NUVARI_TOOLS_ENTRY_WRITER_H

#include <cstdint>
#include <cstdio>
#include <string>

enum class EntryFormat { Csv, JsonLines };

// "csv" or "jsonl"; false for anything else.
bool Entry_Format_Parse(const std::string &name, EntryFormat *format);
// JSON lines for a path ending in .jsonl or .json, else CSV.
EntryFormat Entry_Format_For_Path(const std::string &path);

struct EntryWriter {
    std::FILE *file;
    EntryFormat format;
    uint64_t written; // entries so far: the next one's number
};

EntryWriter Entry_Writer_Make(std::FILE *file, EntryFormat format);
// The header line (CSV only). False when the write failed.
bool Entry_Writer_Start(EntryWriter &writer);
// Entries numbered on from the last batch. False when the write failed.
bool Entry_Writer_Put(EntryWriter &writer, const int32_t *first, const int32_t *second,
                      int count);

#endif
