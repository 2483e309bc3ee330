// Writes the valid descriptors the emulated devices serve into a folder, in
// the input form of os_descriptors_fuzz.cpp (a byte naming the parser, then
// the descriptor): the seeds of fuzz/os_descriptors_corpus/. Unseeded, the
// fuzzer seldom builds a descriptor whole enough to reach the checks behind
// its header. Usage: os_descriptors_seeds FOLDER
#include <cstdio>
#include <string>
#include <vector>

#include "os_descriptors_make.h"

namespace {

bool Seed_Write(const std::string &path, uint8_t parser, const std::vector<uint8_t> &bytes) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    const bool written = std::fputc(parser, file) != EOF &&
                         std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const std::vector<uint8_t> set = Os20_Set_Make(UnitGuidText);
    const std::vector<uint8_t> bos = Bos_Make(static_cast<uint16_t>(set.size()));
    const struct {
        const char *name;
        uint8_t parser;
        std::vector<uint8_t> bytes;
    } seeds[] = {
        {"os20-set", 0, set},
        {"os20-set-other-class", 0, Os20_Set_Make(OtherGuidText)},
        {"os20-capability", 1, std::vector<uint8_t>(bos.begin() + 5, bos.end())},
        {"os10-string", 2, Os10_String_Make()},
        {"os10-properties", 3, Os10_Properties_Make()},
        {"os10-properties-other-class", 3, Os10_Properties_Make(OtherGuidText)},
    };
    for (const auto &seed : seeds) {
        if (!Seed_Write(folder + "/" + seed.name, seed.parser, seed.bytes)) {
            return 1;
        }
    }
    return 0;
}
