// serve in a build without the HTTP library (the Windows face): the
// command is there, and says where it is to be had.
#include <cstdio>

#include "commands.h"
#include "status_messages.h"

Command Serve_Command_Add(CLI::App &parent) {
    CLI::App *sub = parent.add_subcommand("serve", "The live view in the browser (the Linux "
                                                   "build only).");
    return {sub, [] {
                std::fprintf(stderr, "nuvari serve: this build has no web server; run the "
                                     "Linux build's nuvari serve\n");
                return static_cast<int>(ExitUsage);
            }};
}
