// A recording drawn as an SVG that fits a 1200x800 window: mode 1 and 2
// channels as rates per second where their period is known (else as pulses
// in the period), mode 0 channels' counts as markers, each in a panel of its
// own with its unit; the axes end at the data; a gap (samples missing, a
// unit failing or away) breaks the line and is shaded with its count; long
// recordings are reduced to each pixel column's least and greatest, so a
// single spike survives. Each panel carries its axes' ranges, and each gap
// and marker its data, as data-* attributes, so a test can hold them
// against the data.
#ifndef NUVARI_TOOLS_PLOT_H
#define NUVARI_TOOLS_PLOT_H

#include <string>
#include <utility>
#include <vector>

struct PlotOptions {
    std::vector<std::pair<int, int>> channels; // unit, channel; empty: all
    double from = -1, to = -1;                 // seconds after the beginning; -1: the data's
    std::string title;                         // empty: made from the metadata
};

// Reads the recordings (any format of nuvari record) and writes the SVG;
// reports what went wrong as COMMAND. The exit code.
int Plot_Draw_Report(const char *command, const std::vector<std::string> &files,
                     const std::string &svg, const PlotOptions &options = PlotOptions());

#endif
