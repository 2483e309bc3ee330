/*
 * Keeps the one table of recording formats and answers questions about it: which format has a
 * given name or file extension, how the choices read in a message, and which reader can open a
 * path. The table's order decides the wording of the lists and, where the extension matches no
 * format, the order in which the readers are tried. A reader chosen by its extension gets no
 * second try with another format when it fails.
 */
#include "record_format.h"

#include <cctype>
#include <filesystem>

extern const RecordFormat CsvFormat;
extern const RecordFormat JsonLinesFormat;
extern const RecordFormat JsonFormat;
#if NUVARI_TOOL_HDF5
extern const RecordFormat Hdf5Format;
#endif

const RecordFormat *const RecordFormats[] = {&CsvFormat, &JsonLinesFormat, &JsonFormat,
#if NUVARI_TOOL_HDF5
                                             &Hdf5Format
#endif
};
const size_t RecordFormatCount = sizeof RecordFormats / sizeof RecordFormats[0];

const RecordFormat *Record_Format_Named(const std::string &name) {
    for (const RecordFormat *f : RecordFormats) {
        if (name == f->name) {
            return f;
        }
    }
    return nullptr;
}

const RecordFormat *Record_Format_For_Path(const std::string &path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char &c : extension) {
        // The cast to unsigned char comes first because tolower is undefined for negative char
        // values; with it .CSV and .csv compare alike.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const RecordFormat *f : RecordFormats) {
        if (extension == f->extension) {
            return f;
        }
    }
    return nullptr;
}

std::vector<std::string> Record_Format_List() {
    std::vector<std::string> names;
    for (const RecordFormat *f : RecordFormats) {
        names.push_back(f->name);
    }
    return names;
}

namespace {

std::string Format_List(const char *RecordFormat::*field) {
    std::string names;
    for (size_t i = 0; i < RecordFormatCount; ++i) {
        // The first name gets no separator and the last gets " or "; four formats a to d give "a,
        // b, c or d".
        names += (i == 0 ? "" : i + 1 == RecordFormatCount ? " or " : ", ") +
                 std::string(RecordFormats[i]->*field);
    }
    return names;
}

} // namespace

std::string Record_Format_Names() { return Format_List(&RecordFormat::name); }

std::string Record_Format_Extensions() { return Format_List(&RecordFormat::extension); }

std::unique_ptr<RecordReader> Record_Reader_Open(const std::string &path, std::string *error) {
    if (const RecordFormat *f = Record_Format_For_Path(path)) {
        return f->readerOpen(path, error);
    }
    // No extension of ours: each format in turn, the first that reads it.
    std::string tried;
    for (const RecordFormat *f : RecordFormats) {
        std::string wrong;
        if (auto reader = f->readerOpen(path, &wrong)) {
            return reader;
        }
        tried += (tried.empty() ? "" : "; ") + wrong;
    }
    *error = path + " is not a recording of nuvari record in " + Record_Format_Names() + " (" +
             tried + ")";
    return nullptr;
}
