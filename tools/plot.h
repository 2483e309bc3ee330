// A recording drawn as an SVG that a browser shows: each channel's first
// value over time, and in mode 1 its rate (pulses in the period over the
// period) in a panel of its own; axes with units and ticks, a legend, the
// metadata as the title. Each panel carries its axes' ranges as data-*
// attributes, so a test can hold them against the data.
#ifndef NUVARI_TOOLS_PLOT_H
#define NUVARI_TOOLS_PLOT_H

#include <string>
#include <vector>

// Reads the recordings (CSV, JSON lines or JSON, as record writes them)
// and writes the SVG; reports what went wrong as COMMAND. The exit code.
int Plot_Draw_Report(const char *command, const std::vector<std::string> &files,
                     const std::string &svg);

#endif
