// plot: recordings drawn as an SVG that a browser shows.
#include <filesystem>
#include <memory>

#include <cstdio>

#include "commands.h"
#include "record_format.h"
#include "plot.h"
#include "status_messages.h"

namespace {

// Registers the plot subcommand and turns its options into one call of Plot_Draw_Report.
// Plot_Command_Add binds the options to fields of a shared PlotArgs, which the CLI library fills
// while it parses. Only then does Plot_Run read them: it parses the ID:CH texts into
// options.channels, compares --from with --to, settles the output name and refuses to replace a
// file without --force. These checks come before the drawing, so a refused command draws nothing.
struct PlotArgs {
    std::vector<std::string> files;
    std::string out; // empty: the first file's name with .svg
    bool force = false;
    std::vector<std::string> channels; // ID:CH
    PlotOptions options;
};

// "ID:CH" into its two numbers; false when it is not that.
bool Channel_Parse(const std::string &text, std::pair<int, int> *uc) {
    int unit = -1, channel = -1, used = 0;
    // %n is not counted in sscanf's result, so 2 means both numbers were read; used must then
    // reach the end, which refuses "0:1x" (used 3, size 4).
    if (std::sscanf(text.c_str(), "%d:%d%n", &unit, &channel, &used) != 2 ||
        static_cast<size_t>(used) != text.size() || unit < 0 || unit > NUVARI_DEVICE_ID_MAX ||
        channel < 0 || channel > NUVARI_CHANNEL_MAX) {
        return false;
    }
    *uc = {unit, channel};
    return true;
}

int Plot_Run(PlotArgs &a) {
    a.options.channels.clear();
    for (const std::string &text : a.channels) {
        std::pair<int, int> uc;
        if (!Channel_Parse(text, &uc)) {
            return Usage_Error("nuvari plot", "--channels " + text + ": give ID:CH, e.g. 0:1");
        }
        a.options.channels.push_back(uc);
    }
    // Both default to -1, so the order is checked only when both were given; equal ends such as 5
    // and 5 are refused too.
    if (a.options.from >= 0 && a.options.to >= 0 && !(a.options.from < a.options.to)) {
        return Usage_Error("nuvari plot", "--from must be before --to");
    }
    // runs/a.jsonl gives runs/a.svg; with several files only the first one names the plot.
    const std::string out =
        a.out.empty() ? std::filesystem::path(a.files.front()).replace_extension(".svg").string()
                      : a.out;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // existing.
    std::error_code error;
    if (!a.force && std::filesystem::exists(out, error)) {
        std::fprintf(stderr, "nuvari plot: %s exists; give --force to overwrite it, or another "
                             "-o\n",
                     out.c_str());
        return ExitOutput;
    }
    return Plot_Draw_Report("plot", a.files, out, a.options);
}

} // namespace

Command Plot_Command_Add(CLI::App &parent) {
    auto args = std::make_shared<PlotArgs>();
    CLI::App *sub = parent.add_subcommand(
        "plot", "Draw recordings of nuvari record as an SVG that fits 1200x800: rates per "
                "second of the sampling channels, mode 0's counts as markers, gaps shaded "
                "with their count; open it in a browser.");
    sub->add_option("FILE", args->files, "recordings (" + Record_Format_Names() +
                                             "), one or more")
        ->required()
        ->check(CLI::ExistingFile);
    sub->add_option("-o,--out", args->out, "the SVG to write (default: FILE with .svg)");
    sub->add_flag("--force", args->force, "overwrite the SVG if it exists");
    sub->add_option("--channels", args->channels, "only these channels, ID:CH (e.g. 0:1 2:0)")
        ->delimiter(',');
    sub->add_option("--from", args->options.from, "from this many seconds after the beginning")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--to", args->options.to, "up to this many seconds after the beginning")
        ->check(CLI::NonNegativeNumber);
    sub->add_option("--title", args->options.title, "the plot's title (default: from the "
                                                     "recording's metadata)");
    // The lambda holds a share of args, so the fields that the options write to outlive this
    // function.
    return {sub, [args] { return Plot_Run(*args); }};
}
