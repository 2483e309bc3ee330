/*
 * Writes pairs of 32-bit values as numbered CSV rows or JSON lines to a FILE the caller opened and
 * still owns, with the running number kept in the EntryWriter between batches.
 */
#include "entry_writer.h"

bool Entry_Format_Parse(const std::string &name, EntryFormat *format) {
    if (name == "csv") {
        *format = EntryFormat::Csv;
        return true;
    }
    if (name == "jsonl") {
        *format = EntryFormat::JsonLines;
        return true;
    }
    return false;
}

EntryFormat Entry_Format_For_Path(const std::string &path) {
    auto endsWith = [&path](const std::string &tail) {
        // The size test comes first, because for a path shorter than the tail the subtraction
        // would wrap around.
        return path.size() >= tail.size() &&
               path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith(".jsonl") || endsWith(".json") ? EntryFormat::JsonLines : EntryFormat::Csv;
}

EntryWriter Entry_Writer_Make(std::FILE *file, EntryFormat format) {
    return EntryWriter{file, format, 0};
}

bool Entry_Writer_Start(EntryWriter &w) {
    if (w.format == EntryFormat::Csv) {
        std::fputs("entry,first,second\n", w.file);
    }
    return std::fflush(w.file) == 0 && !std::ferror(w.file);
}

bool Entry_Writer_Put(EntryWriter &w, const int32_t *first, const int32_t *second, int count) {
    // The number carries over between calls: after a batch of 3 (entries 0 to 2) the next begins
    // at 3.
    for (int i = 0; i < count; ++i, ++w.written) {
        const unsigned long long entry = w.written;
        const long a = first[i];
        const long b = second[i];
        if (w.format == EntryFormat::Csv) {
            std::fprintf(w.file, "%llu,%ld,%ld\n", entry, a, b);
        } else {
            std::fprintf(w.file, "{\"entry\":%llu,\"first\":%ld,\"second\":%ld}\n", entry, a, b);
        }
    }
    // The print calls are not checked one by one; the stream's error flag stays set and shows
    // their failures here.
    return std::fflush(w.file) == 0 && !std::ferror(w.file);
}
