// serve in a build without the HTTP library (the Windows face, or a machine
// without cpp-httplib or dygraphs): the command is there, and says where it
// is to be had.
#include <cstdio>

#include "commands.h"
#include "status_messages.h"

Command Serve_Command_Add(CLI::App &parent) {
    CLI::App *sub = parent.add_subcommand("serve", "The live view in the browser (the Linux "
                                                   "build only).");
    return {sub, [] {
                std::fprintf(stderr, "nuvari serve: this build has no web server; on "
                                     "Linux, install libcpp-httplib-dev and libjs-dygraphs "
                                     "(scripts/setup.sh demo) and build again\n");
                return static_cast<int>(ExitUsage);
            }};
}
