// plot: recordings drawn as an SVG that a browser shows.
#include <filesystem>
#include <memory>

#include "commands.h"
#include "plot.h"
#include "status_messages.h"

namespace {

struct PlotArgs {
    std::vector<std::string> files;
    std::string out; // empty: the first file's name with .svg
    bool force = false;
};

int Plot_Run(const PlotArgs &a) {
    const std::string out =
        a.out.empty() ? std::filesystem::path(a.files.front()).replace_extension(".svg").string()
                      : a.out;
    std::error_code error;
    if (!a.force && std::filesystem::exists(out, error)) {
        std::fprintf(stderr, "nuvari plot: %s exists; give --force to overwrite it, or another "
                             "-o\n",
                     out.c_str());
        return ExitOutput;
    }
    return Plot_Draw_Report("plot", a.files, out);
}

} // namespace

Command Plot_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<PlotArgs>();
    CLI::App *sub = parent.add_subcommand(
        "plot", "Draw recordings of nuvari record as an SVG: each channel's first value over "
                "time, and in mode 1 its rate; open it in a browser.");
    sub->add_option("FILE", args->files, "recordings (CSV, JSON lines or JSON), one or more")
        ->required()
        ->check(CLI::ExistingFile);
    sub->add_option("-o,--out", args->out, "the SVG to write (default: FILE with .svg)");
    sub->add_flag("--force", args->force, "overwrite the SVG if it exists");
    return {sub, [args] { return Plot_Run(*args); }};
}
