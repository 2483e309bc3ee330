// The exit codes are one table (status_messages.h): the library's statuses
// each have their row, the help names every code, and docs/tool.md shows
// the table as it is.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "nuvari_status.h"
#include "status_messages.h"
#include "tool_process.h"

namespace {

// The page's table: from its header line to the first line that is not a row.
std::string Docs_Table_Read(const char *path) {
    std::ifstream page(path);
    std::string line;
    std::string table;
    bool inTable = false;
    while (std::getline(page, line)) {
        inTable = inTable || line.rfind("| Exit code |", 0) == 0;
        if (inTable && line.rfind("|", 0) != 0) {
            break;
        }
        if (inTable) {
            table += line + "\n";
        }
    }
    return table;
}

} // namespace

TEST(ExitCodes, EveryLibraryStatusHasItsOwnRowAndNoCodeIsTwice) {
    std::set<int> codes;
    for (std::size_t i = 0; i < ToolExitTextCount; ++i) {
        EXPECT_TRUE(codes.insert(ToolExitTexts[i].code).second) << ToolExitTexts[i].code;
    }
    for (int status = 0; status < 32; ++status) {
        const auto code = static_cast<ResultCode>(status);
        if (status == Ok || Nuvari_StatusText_Get(code) == nullptr) {
            continue;
        }
        bool found = false;
        for (std::size_t i = 0; i < ToolExitTextCount; ++i) {
            found = found || (ToolExitTexts[i].status == status &&
                              ToolExitTexts[i].code == Status_Exit_Get(code));
        }
        EXPECT_TRUE(found) << "no row for status " << status;
    }
}

TEST(ExitCodes, TheHelpNamesEveryCode) {
    std::string help = Tool_Run({"--help"}).out;
    for (char &c : help) {
        c = c == '\n' ? ' ' : c;
    }
    for (std::size_t i = 0; i < ToolExitTextCount; ++i) {
        const std::string words =
            std::to_string(ToolExitTexts[i].code) + " " + ToolExitTexts[i].help;
        EXPECT_NE(help.find(words), std::string::npos) << words;
    }
}

TEST(ExitCodes, TheToolPageShowsTheTable) {
    EXPECT_EQ(Docs_Table_Read(NUVARI_TOOL_PAGE), Exit_Codes_Table_Get())
        << NUVARI_TOOL_PAGE << ": make its exit code table the one above";
}
