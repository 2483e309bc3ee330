/*
 * Draws one or more recordings as a single SVG image and reports the outcome on stderr.
 * Plot_Draw_Report reads the files into one RecordingRead, checks the channels asked for and
 * writes the string Svg_Make returns. Svg_Make picks the series and time range, shares the height
 * among the panel kinds in use and appends title, panels and legend. Panel_Draw must settle the y
 * range before it places anything, and it draws gaps before lines because SVG paints later
 * elements over earlier ones. A series takes its colour from its place among those shown, so its
 * line, gaps and legend entry agree.
 */
#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "recording_read.h"
#include "status_messages.h"

namespace {

// The whole drawing fits a 1200x800 window: panels on the left, the legend
// on the right.
constexpr double Width = 1200, Height = 800;
// In pixels. They leave 1200 - 80 - 330 = 790 for the width of a panel.
constexpr double Left = 80, Right = 330, Top = 76, Bottom = 50, PanelGap = 56;
constexpr double Headroom = 0.04; // above the highest value, so a line there stays off the frame
constexpr size_t GapLabelsMax = 40; // more gaps are shaded, and counted in the legend
const char *const Colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939"};
// Colours are taken modulo this count, so the thirteenth channel shown has the first one's colour
// again.
constexpr size_t ColourCount = sizeof Colours / sizeof Colours[0];

// What a panel shows: rates per second, pulses in a period, or counts.
enum class Panel { Rates, Pulses, Counts };

// Mode 0 is tested first, so its series are counts whatever their period. A period of 0 means that
// the time base is unknown and no rate can be made.
Panel Panel_Of(const ChannelSeries &s) {
    return s.channel.mode == 0 ? Panel::Counts : s.period > 0 ? Panel::Rates : Panel::Pulses;
}

const char *Panel_Name(Panel p) {
    switch (p) {
    case Panel::Rates: return "rates";
    case Panel::Pulses: return "pulses";
    default: return "counts";
    }
}

const char *Panel_Unit(Panel p) {
    switch (p) {
    case Panel::Rates: return "rate (pulses/s)";
    case Panel::Pulses: return "pulses in the period (time base unknown)";
    default: return "pulses counted (mode 0)";
    }
}

// The value as drawn. It divides only for the Rates panel, where Panel_Of has already found the
// period above 0: 50 pulses in 0.01 s are drawn as 5000.
double Y_Of(const ChannelSeries &s, size_t i) {
    return Panel_Of(s) == Panel::Rates ? s.value[i] / s.period : s.value[i];
}

// Writes just the decimals that the step needs: a step of 20 gives none, 0.05 gives two.
std::string Number_Text(double v, double step) {
    char text[32];
    // The 1e-9 keeps a rounding error in the logarithm from adding a decimal, so that a step of
    // 0.1 gives one and not two.
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    // A tick reached by adding steps may miss zero by a hair; such a value is written as 0, not as
    // "-0.0".
    std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(v) < step / 1e6 ? 0.0 : v);
    return text;
}

// A round step (1, 2 or 5 times a power of ten) for about six ticks.
double Step_Of(double span) {
    // The span must be above 0, as its logarithm is taken. A span of 100 gives rough 16.7 and
    // power 10, so 10 is too small and 20 is returned; a span of 48 gives rough 8, and all three
    // factors fail, so the step is 10.
    const double rough = span / 6;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double f : {1.0, 2.0, 5.0}) {
        if (f * power >= rough) {
            return f * power;
        }
    }
    return 10 * power;
}

// Makes text fit for XML content and quoted attributes. Callers cut with Text_Fit first and escape
// afterwards, so a cut cannot fall inside an entity such as "&amp;".
std::string Xml_Text(const std::string &text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// At most `chars` characters (UTF-8 kept whole), "..." marking a cut: a
// line that fits the window at its font size.
std::string Text_Fit(const std::string &text, size_t chars) {
    size_t count = 0, at = 0;
    for (; at < text.size(); ++at) {
        // A byte of the form 10xxxxxx continues a UTF-8 character, so only the others are counted.
        // The loop stops where character chars - 2 begins: for 110, 107 characters stay and the
        // dots fill the last three places. chars must be at least 3, or the subtraction wraps.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && ++count > chars - 3) {
            break;
        }
    }
    size_t total = 0;
    for (char c : text) {
        total += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    // The cut is used only when the whole text is too long; a text of exactly `chars` characters
    // stays as it is.
    return total <= chars ? text : text.substr(0, at) + "...";
}

// 0.001 gives "1 ms" and 1.5 gives "1.5 s"; %g leaves out trailing zeros.
std::string Duration_Text(double seconds) {
    char text[32];
    if (seconds < 1) {
        std::snprintf(text, sizeof text, "%g ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%g s", seconds);
    }
    return text;
}

// Turns times and values into pixels of one panel. Both ranges must be wider than 0, as X and Y
// divide by them. SVG's y grows downwards, so Y subtracts from the panel's lower edge and yHigh
// lands at top.
struct View {
    double xLow, xHigh; // the data's time range (or --from/--to)
    double yLow, yHigh;
    double top, height;
    double X(double x) const { return Left + (x - xLow) / (xHigh - xLow) * (Width - Left - Right); }
    double Y(double y) const { return top + height - (y - yLow) / (yHigh - yLow) * height; }
};

// The index range of a series within [from, to].
std::pair<size_t, size_t> Series_Range(const ChannelSeries &s, double from, double to) {
    // The searches halve the range, so the times must be in ascending order. The result runs from
    // the first index up to but not including the second.
    const size_t a = static_cast<size_t>(std::lower_bound(s.time.begin(), s.time.end(), from) -
                                         s.time.begin());
    const size_t b = static_cast<size_t>(std::upper_bound(s.time.begin(), s.time.end(), to) -
                                         s.time.begin());
    // With from later than to, b would come before a; the maximum makes that an empty range.
    return {a, std::max(a, b)};
}

// The points of one line, each pixel column reduced to its first, least,
// greatest and last value (in their order): the same line, and a spike
// stays.
void Line_Put(std::string &svg, const ChannelSeries &s, size_t a, size_t b, const View &v,
              const char *colour) {
    std::string points;
    char text[64];
    auto put = [&](size_t i) {
        std::snprintf(text, sizeof text, "%s%.1f,%.1f", points.empty() ? "" : " ", v.X(s.time[i]),
                      v.Y(Y_Of(s, i)));
        points += text;
    };
    // One round for each pixel column that has entries. However many entries fall into a column,
    // at most four points come of it, so the size of the drawing follows its width and not the
    // recording's length.
    for (size_t k = a; k < b;) {
        const double column = std::floor(v.X(s.time[k]));
        size_t end = k, low = k, high = k;
        while (end < b && std::floor(v.X(s.time[end])) == column) {
            low = Y_Of(s, end) < Y_Of(s, low) ? end : low;
            high = Y_Of(s, end) > Y_Of(s, high) ? end : high;
            ++end;
        }
        size_t last = k;
        put(k);
        // Indexes in ascending order, each put only if it lies beyond the last one. A column of
        // entries 10 to 14 with its least at 12 and greatest at 11 gives 10, 11, 12 and 14; a
        // column of one entry gives one point.
        for (size_t m : {std::min(low, high), std::max(low, high), end - 1}) {
            if (m > last) {
                put(m);
                last = m;
            }
        }
        k = end;
    }
    if (b - a == 1) { // one point draws no line: a dot
        std::snprintf(text, sizeof text, " %.1f,%.1f", v.X(s.time[a]) + 0.5, v.Y(Y_Of(s, a)));
        points += text;
    }
    svg += "<polyline class=\"line\" fill=\"none\" stroke-width=\"1.2\" stroke=\"" +
           std::string(colour) + "\" points=\"" + points + "\"/>\n";
}

// Markers, a pixel column's least and greatest; a lone one with its value.
void Markers_Put(std::string &svg, const ChannelSeries &s, size_t a, size_t b, const View &v,
                 const char *colour) {
    char text[256];
    auto put = [&](size_t i) {
        std::snprintf(text, sizeof text,
                      "<circle class=\"marker\" cx=\"%.1f\" cy=\"%.1f\" r=\"3\" fill=\"%s\" "
                      "data-x=\"%.9g\" data-y=\"%.9g\"/>\n",
                      v.X(s.time[i]), v.Y(Y_Of(s, i)), colour, s.time[i], Y_Of(s, i));
        svg += text;
    };
    // The same columns as in Line_Put, but only the extremes are kept, as markers have no path to
    // follow.
    for (size_t k = a; k < b;) {
        const double column = std::floor(v.X(s.time[k]));
        size_t end = k, low = k, high = k;
        while (end < b && std::floor(v.X(s.time[end])) == column) {
            low = Y_Of(s, end) < Y_Of(s, low) ? end : low;
            high = Y_Of(s, end) > Y_Of(s, high) ? end : high;
            ++end;
        }
        put(low);
        // These are indexes: equal ones mean a single entry, or values all alike, and one marker
        // is enough.
        if (high != low) {
            put(high);
        }
        k = end;
    }
    // Values are written while the range holds three entries or fewer; with more, the labels would
    // crowd each other. The step of 1 rounds them to whole numbers.
    if (b - a <= 3) {
        for (size_t i = a; i < b; ++i) {
            std::snprintf(text, sizeof text,
                          "<text class=\"value\" x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s</text>\n",
                          v.X(s.time[i]) + 6, v.Y(Y_Of(s, i)) - 6, colour,
                          Number_Text(Y_Of(s, i), 1).c_str());
            svg += text;
        }
    }
}

// Names only the parts above 0: 500 missing and one failure give "500 missing, 1 failure". A gap
// with none of them is just "gap".
std::string Gap_Text(const SeriesGap &g) {
    std::string text;
    auto add = [&text](int64_t n, const char *one, const char *many) {
        if (n > 0) {
            text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
        }
    };
    add(g.missing, "missing", "missing");
    add(g.failures, "failure", "failures");
    add(g.unplugs, "unplug", "unplugs");
    return text.empty() ? "gap" : text;
}

// Draws one panel with all its series. colours[i] belongs to series[i], so the two must be filled
// together. The view is a copy: its x range is shared by all panels, while the y range set here is
// this panel's own.
void Panel_Draw(std::string &svg, Panel kind, const std::vector<const ChannelSeries *> &series,
                const std::vector<size_t> &colours, View v) {
    // The y range: the values in view, from 0, with a little headroom.
    bool any = false;
    double low = 0, high = 0;
    for (const ChannelSeries *s : series) {
        const auto r = Series_Range(*s, v.xLow, v.xHigh);
        for (size_t i = r.first; i < r.second; ++i) {
            const double y = Y_Of(*s, i);
            // The first value replaces the starting 0, so low and high are real values until 0 is
            // brought in below.
            low = any ? std::min(low, y) : y;
            high = any ? std::max(high, y) : y;
            any = true;
        }
    }
    low = std::min(0.0, low);
    // Values from 20 to 100 give an axis from 0 to 104. With no entries, or only zeros, high
    // equals low and the axis becomes 0 to 1, so the view never divides by 0.
    high = high > low ? high + (high - low) * Headroom : low + 1;
    v.yLow = low;
    v.yHigh = high;
    const double w = Width - Left - Right;
    // Shared by all elements of the panel. snprintf cuts off what does not fit, so a longer
    // element needs a larger buffer.
    char text[640];
    std::snprintf(text, sizeof text,
                  "<g class=\"panel\" id=\"%s\" data-x-min=\"%.9g\" data-x-max=\"%.9g\" "
                  "data-y-min=\"%.9g\" data-y-max=\"%.9g\" data-left=\"%.1f\" data-top=\"%.1f\" "
                  "data-width=\"%.1f\" data-height=\"%.1f\">\n"
                  "<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
                  "fill=\"#fff\" stroke=\"#333\"/>\n",
                  Panel_Name(kind), v.xLow, v.xHigh, v.yLow, v.yHigh, Left, v.top, w, v.height,
                  Left, v.top, w, v.height);
    svg += text;
    // Ticks at round values inside the range: the axes end at the data.
    auto ticks = [&](double least, double most, bool x) {
        const double step = Step_Of(most - least);
        // Starts at the first multiple of the step inside the range. The 1e-9 on both ends lets in
        // a tick that rounding has put just outside. An axis from 0 to 104 has a step of 20 and
        // ticks from 0 to 100.
        for (double t = std::ceil(least / step - 1e-9) * step; t <= most + step * 1e-9;
             t += step) {
            const double at = x ? v.X(t) : v.Y(t);
            std::snprintf(text, sizeof text,
                          "<line class=\"tick %s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
                          "y2=\"%.1f\" stroke=\"#e4e4e4\"/><text x=\"%.1f\" y=\"%.1f\" "
                          "text-anchor=\"%s\">%s</text>\n",
                          x ? "x" : "y", x ? at : Left, x ? v.top : at, x ? at : Left + w,
                          x ? v.top + v.height : at, x ? at : Left - 6,
                          x ? v.top + v.height + 16 : at + 4, x ? "middle" : "end",
                          Number_Text(t, step).c_str());
            svg += text;
        }
    };
    ticks(v.xLow, v.xHigh, true);
    ticks(v.yLow, v.yHigh, false);
    std::snprintf(text, sizeof text,
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (s after began)</text>\n"
                  "<text class=\"unit\" x=\"%.1f\" y=\"%.1f\" font-weight=\"bold\">%s</text>\n",
                  Left + w / 2, v.top + v.height + 34, Left, v.top - 6, Panel_Unit(kind));
    svg += text;
    // The gaps first, under the lines: shaded, their count above them.
    size_t gaps = 0;
    for (const ChannelSeries *s : series) {
        gaps += s->gaps.size();
    }
    for (size_t i = 0; i < series.size(); ++i) {
        for (const SeriesGap &g : series[i]->gaps) {
            if (g.to < v.xLow || g.from > v.xHigh) {
                continue;
            }
            // The shading is clamped to the time range, while data-from and data-to keep the gap's
            // full extent.
            const double x0 = v.X(std::max(g.from, v.xLow));
            // At least 2 pixels wide, so that a short gap in a long recording can still be seen.
            const double x1 = std::max(v.X(std::min(g.to, v.xHigh)), x0 + 2);
            std::snprintf(text, sizeof text,
                          "<rect class=\"gap\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" "
                          "height=\"%.1f\" fill=\"%s\" fill-opacity=\"0.18\" data-from=\"%.9g\" "
                          "data-to=\"%.9g\" data-unit=\"%d\" data-channel=\"%d\" "
                          "data-missing=\"%lld\" data-failures=\"%lld\" data-unplugs=\"%lld\"/>\n",
                          x0, v.top, x1 - x0, v.height, Colours[colours[i] % ColourCount], g.from,
                          g.to, series[i]->channel.unit, series[i]->channel.channel,
                          static_cast<long long>(g.missing), static_cast<long long>(g.failures),
                          static_cast<long long>(g.unplugs));
            svg += text;
            if (gaps <= GapLabelsMax) {
                // The labels of up to six series stand on lines of their own, 11 pixels apart, so
                // that gaps at the same time stay readable; the seventh series shares the first
                // one's line.
                std::snprintf(text, sizeof text,
                              "<text class=\"gap-label\" x=\"%.1f\" y=\"%.1f\" fill=\"%s\" "
                              "font-size=\"10\">%s</text>\n",
                              x0 + 2, v.top + 12 + 11 * static_cast<double>(i % 6),
                              Colours[colours[i] % ColourCount], Xml_Text(Gap_Text(g)).c_str());
                svg += text;
            }
        }
    }
    for (size_t i = 0; i < series.size(); ++i) {
        const ChannelSeries &s = *series[i];
        const auto r = Series_Range(s, v.xLow, v.xHigh);
        const char *colour = Colours[colours[i] % ColourCount];
        svg += "<g class=\"channel\" data-unit=\"" + std::to_string(s.channel.unit) +
               "\" data-channel=\"" + std::to_string(s.channel.channel) + "\">\n";
        // Counts of mode 0 are shown as separate readings, without a line between them. A single
        // entry has no line either and gets a marker with its value.
        if (s.channel.mode == 0 || r.second - r.first <= 1) {
            Markers_Put(svg, s, r.first, r.second, v, colour);
        } else {
            // A line a stretch between gaps: a gap is never bridged.
            size_t a = r.first;
            for (const SeriesGap &g : s.gaps) {
                // g.before is the index of the first entry after the gap. With 100 entries in view
                // and a gap at 40, the lines run over 0 to 39 and 40 to 99. Gaps at or before the
                // current start, or past the view, split nothing, so no empty line is drawn.
                if (g.before > a && g.before < r.second) {
                    Line_Put(svg, s, a, g.before, v, colour);
                    a = g.before;
                }
            }
            // The stretch after the last gap, or the whole range when no gap split it.
            if (a < r.second) {
                Line_Put(svg, s, a, r.second, v, colour);
            }
        }
        svg += "</g>\n";
    }
    if (!any) {
        std::snprintf(text, sizeof text,
                      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no entries</text>\n",
                      Left + w / 2, v.top + v.height / 2);
        svg += text;
    }
    svg += "</g>\n";
}

// A channel that came from a publisher is named by the publisher and its own unit number there,
// not by the number it has in this recording.
std::string Legend_Text(const ChannelSeries &s) {
    const RecordedChannel &c = s.channel;
    std::string text = (c.publisher.empty() ? "unit " + std::to_string(c.unit)
                                            : "publisher " + c.publisher + " unit " +
                                                  std::to_string(c.publisherUnit)) +
                       " channel " + std::to_string(c.channel) + ": mode " +
                       std::to_string(c.mode);
    if (c.mode == 0) {
        text += ", read every " + std::to_string(s.intervalMs) + " ms";
    } else {
        text += ", cycle " + std::to_string(c.cycle);
        // Without a time base the cycle stands alone, as its duration cannot be told.
        if (s.period > 0) {
            text += " = " + Duration_Text(s.period);
        }
    }
    return text;
}

// "2 gaps: 500 missing, 1 failure", or "" without gaps.
std::string Legend_Gaps(const ChannelSeries &s) {
    if (s.gaps.empty()) {
        return "";
    }
    SeriesGap all{0, 0, 0};
    for (const SeriesGap &g : s.gaps) {
        all.missing += g.missing;
        all.failures += g.failures;
        all.unplugs += g.unplugs;
    }
    return std::to_string(s.gaps.size()) + (s.gaps.size() == 1 ? " gap: " : " gaps: ") +
           Gap_Text(all);
}

// Builds the whole document in memory, so that nothing is written until the drawing is complete.
// From here on, shown holds indexes into rec.series, and a position in shown decides the colour.
std::string Svg_Make(const RecordingRead &rec, const std::string &files,
                     const PlotOptions &options) {
    std::vector<size_t> shown;
    for (size_t i = 0; i < rec.series.size(); ++i) {
        const RecordedChannel &c = rec.series[i].channel;
        // With no channels asked for, all are shown.
        bool wanted = options.channels.empty();
        for (const auto &uc : options.channels) {
            wanted = wanted || (uc.first == c.unit && uc.second == c.channel);
        }
        if (wanted) {
            shown.push_back(i);
        }
    }
    // The time range: the data's, or what --from and --to ask.
    double xLow = INFINITY, xHigh = -INFINITY;
    for (size_t i : shown) {
        const ChannelSeries &s = rec.series[i];
        const auto r = Series_Range(s, options.from >= 0 ? options.from : -INFINITY,
                                    options.to >= 0 ? options.to : INFINITY);
        if (r.second > r.first) {
            xLow = std::min(xLow, s.time[r.first]);
            xHigh = std::max(xHigh, s.time[r.second - 1]);
        }
    }
    // A limit that was asked for wins over the data, so the axis keeps that end even where no
    // entries reach it.
    xLow = options.from >= 0 ? options.from : xLow;
    xHigh = options.to >= 0 ? options.to : xHigh;
    // True for no entries, for a single time and for limits that do not ascend. The range is then
    // one second around what is known: one entry at 12 s gives 11.5 to 12.5, and nothing at all
    // gives -0.5 to 0.5.
    if (!(xLow < xHigh)) {
        const double at = std::isfinite(xLow) ? xLow : std::isfinite(xHigh) ? xHigh : 0;
        xLow = at - 0.5;
        xHigh = at + 0.5;
    }
    std::vector<Panel> panels;
    // Fixes the order of the panels from top to bottom; a kind is added once, when the first shown
    // series needs it.
    for (Panel p : {Panel::Rates, Panel::Pulses, Panel::Counts}) {
        for (size_t i : shown) {
            if (Panel_Of(rec.series[i]) == p && std::find(panels.begin(), panels.end(), p) ==
                                                     panels.end()) {
                panels.push_back(p);
            }
        }
    }
    // With nothing to show, one empty panel is still drawn, and it says that there are no entries.
    if (panels.empty()) {
        panels.push_back(Panel::Rates);
    }
    char text[512];
    std::string svg;
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#f8f8f8\"/>\n",
                  Width, Height, Width, Height);
    svg += text;
    const std::string made = "nuvari recording, began " + rec.began + " (" + rec.tool + ")";
    // Without a title of the user's, the recording's own line is the heading. With one, that line
    // moves to the row below and is added to the document's title.
    const std::string title = options.title.empty() ? made : options.title;
    svg += "<title>" + Xml_Text(title + (options.title.empty() ? "" : "; " + made)) + "</title>\n";
    svg += "<text x=\"" + std::to_string(static_cast<int>(Left)) +
           "\" y=\"26\" font-size=\"16\" font-weight=\"bold\">" + Xml_Text(Text_Fit(title, 110)) +
           "</text>\n";
    std::string under = options.title.empty() ? files : made + "; " + files;
    under += rec.note.empty() ? "" : "; note: " + rec.note;
    svg += "<text x=\"" + std::to_string(static_cast<int>(Left)) + "\" y=\"44\">" +
           Xml_Text(Text_Fit(under, 165)) + "</text>\n";
    const double n = static_cast<double>(panels.size());
    // What the margins and the space between panels leave, in equal parts: two panels get (800 -
    // 76 - 50 - 56) / 2 = 309 pixels each.
    const double height = (Height - Top - Bottom - PanelGap * (n - 1)) / n;
    for (size_t p = 0; p < panels.size(); ++p) {
        std::vector<const ChannelSeries *> series;
        std::vector<size_t> colours;
        for (size_t k = 0; k < shown.size(); ++k) {
            if (Panel_Of(rec.series[shown[k]]) == panels[p]) {
                series.push_back(&rec.series[shown[k]]);
                // The place in shown, not within the panel: the legend below picks its colour by
                // the same k.
                colours.push_back(k);
            }
        }
        // The y range of 0 to 1 only fills the struct; Panel_Draw replaces it. With two panels the
        // tops are 76 and 76 + 309 + 56 = 441.
        const double top = Top + static_cast<double>(p) * (height + PanelGap);
        Panel_Draw(svg, panels[p], series, colours, View{xLow, xHigh, 0, 1, top, height});
    }
    svg += "<g class=\"legend\">\n";
    double y = Top + 10;
    for (size_t k = 0; k < shown.size(); ++k) {
        const ChannelSeries &s = rec.series[shown[k]];
        // The sign is 8 high for markers and 4 for a line. Its top is moved by the same amount, so
        // both stand on the text's baseline.
        std::snprintf(text, sizeof text,
                      "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"%s\" fill=\"%s\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\" font-size=\"11\">%s</text>\n",
                      Width - Right + 14, y - (s.channel.mode == 0 ? 8 : 4),
                      s.channel.mode == 0 ? "8" : "4", Colours[k % ColourCount],
                      Width - Right + 34, y, Xml_Text(Legend_Text(s)).c_str());
        svg += text;
        y += 16;
        const std::string gaps = Legend_Gaps(s);
        if (!gaps.empty()) {
            std::snprintf(text, sizeof text,
                          "<text class=\"gaps\" x=\"%.1f\" y=\"%.1f\" font-size=\"10\" "
                          "fill=\"#555\">%s</text>\n",
                          Width - Right + 34, y - 2, Xml_Text(gaps).c_str());
            svg += text;
            y += 14;
        }
        // A channel takes 16 + 4 = 20 pixels of the legend, or 34 with a line for its gaps.
        y += 4;
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

} // namespace

// Reads all files into the same RecordingRead, so that several become one plot. The first one that
// cannot be read ends the command before any output is opened.
int Plot_Draw_Report(const char *command, const std::vector<std::string> &files,
                     const std::string &svgPath, const PlotOptions &options) {
    RecordingRead rec;
    std::string names;
    for (const std::string &file : files) {
        const std::string wrong = Recording_File_Read(file, &rec);
        if (!wrong.empty()) {
            std::fprintf(stderr, "nuvari %s: %s\n", command, wrong.c_str());
            return ExitUsage;
        }
        names += (names.empty() ? "" : ", ") + file;
    }
    // Svg_Make just leaves out a channel it does not find, so a mistyped one is refused here
    // instead of giving a plot without it.
    for (const auto &uc : options.channels) {
        bool found = false;
        for (const ChannelSeries &s : rec.series) {
            found = found || (s.channel.unit == uc.first && s.channel.channel == uc.second);
        }
        if (!found) {
            std::fprintf(stderr, "nuvari %s: the recording has no unit %d channel %d\n", command,
                         uc.first, uc.second);
            return ExitUsage;
        }
    }
    const std::string svg = Svg_Make(rec, names, options);
    std::FILE *out = std::fopen(svgPath.c_str(), "wb");
    // With no file open, the && skips the write and written is false.
    const bool written = out != nullptr && std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    // The file is closed even after a short write, since || goes on to fclose whenever the file
    // was opened. A failing fclose counts as a failed write, because buffered data may reach the
    // disk only then.
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "nuvari %s: cannot write the plot %s; check that its directory "
                             "exists and is writable\n",
                     command, svgPath.c_str());
        return ExitOutput;
    }
    size_t shown = options.channels.empty() ? rec.series.size() : options.channels.size();
    std::fprintf(stderr, "nuvari %s: plot of %zu %s in %s\n", command, shown,
                 shown == 1 ? "channel" : "channels", svgPath.c_str());
    return ExitOk;
}
