#include "plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "recording_read.h"
#include "status_messages.h"

namespace {

constexpr double Width = 1040;
constexpr double PanelHeight = 320;
constexpr double Left = 90, Right = 280, Top = 70, Gap = 70; // margins, legend on the right
const char *const Colours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b",
                               "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939"};

struct Points {
    std::vector<double> x, y;
};

struct Axis {
    double least, most, step;
};

// A range that holds [low, high] in round steps (1, 2 or 5 times a power of ten).
Axis Axis_Fit(double low, double high) {
    if (!(high > low)) {
        low = low - 1;
        high = high + 1;
    }
    const double rough = (high - low) / 6;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (double f : {1.0, 2.0, 5.0, 10.0}) {
        step = f * power;
        if (step >= rough) {
            break;
        }
    }
    return Axis{std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

std::string Number_Text(double v, double step) {
    char text[32];
    const int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(v) < step / 1e6 ? 0.0 : v);
    return text;
}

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

// Mode 1's samples sit at their own times: the start plus the sample
// number (unwrapped past 65535) times the period; other modes at the reads.
Points Series_Points(const ChannelSeries &s, bool rate) {
    Points p;
    const RecordedChannel &c = s.channel;
    const double period = c.cycle / 1000.0;
    double wraps = 0;
    double last = -1;
    for (size_t i = 0; i < s.first.size(); ++i) {
        double x = s.time[i];
        double y = s.first[i];
        if (c.mode == 1) {
            if (s.second[i] < last) {
                wraps += 65536;
            }
            last = s.second[i];
            x = c.startedAt + (wraps + s.second[i]) * period;
            y = rate ? s.first[i] / period : s.first[i];
        }
        p.x.push_back(x);
        p.y.push_back(y);
    }
    return p;
}

void Panel_Draw(std::string &svg, double top, const char *name, const char *yLabel,
                const std::vector<Points> &lines, const std::vector<size_t> &colours,
                double xLow, double xHigh) {
    double yLow = 0, yHigh = 0;
    bool any = false;
    for (const Points &p : lines) {
        for (double y : p.y) {
            yLow = any ? std::min(yLow, y) : y;
            yHigh = any ? std::max(yHigh, y) : y;
            any = true;
        }
    }
    const Axis xs = Axis_Fit(xLow, xHigh);
    const Axis ys = Axis_Fit(std::min(0.0, yLow), yHigh);
    const double w = Width - Left - Right;
    const double h = PanelHeight;
    auto X = [&](double x) { return Left + (x - xs.least) / (xs.most - xs.least) * w; };
    auto Y = [&](double y) { return top + h - (y - ys.least) / (ys.most - ys.least) * h; };
    char text[512];
    std::snprintf(text, sizeof text,
                  "<g class=\"panel\" id=\"%s\" data-x-min=\"%.9g\" data-x-max=\"%.9g\" "
                  "data-y-min=\"%.9g\" data-y-max=\"%.9g\">\n"
                  "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#fff\" "
                  "stroke=\"#333\"/>\n",
                  name, xs.least, xs.most, ys.least, ys.most, Left, top, w, h);
    svg += text;
    // A grid line and its label at each tick: x along the bottom, y on the left.
    auto ticks = [&](const Axis &axis, bool x) {
        for (double v = axis.least; v <= axis.most + axis.step / 2; v += axis.step) {
            const double at = x ? X(v) : Y(v);
            std::snprintf(text, sizeof text,
                          "<line class=\"tick %s\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" "
                          "y2=\"%.1f\" stroke=\"#ddd\"/><text x=\"%.1f\" y=\"%.1f\" "
                          "text-anchor=\"%s\">%s</text>\n",
                          x ? "x" : "y", x ? at : Left, x ? top : at, x ? at : Left + w,
                          x ? top + h : at, x ? at : Left - 6, x ? top + h + 18 : at + 4,
                          x ? "middle" : "end", Number_Text(v, axis.step).c_str());
            svg += text;
        }
    };
    ticks(xs, true);
    ticks(ys, false);
    std::snprintf(text, sizeof text,
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">time (s)</text>\n"
                  "<text transform=\"translate(%.1f,%.1f) rotate(-90)\" "
                  "text-anchor=\"middle\">%s</text>\n",
                  Left + w / 2, top + h + 40, Left - 62, top + h / 2, yLabel);
    svg += text;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A long recording has many points a pixel column: each column keeps
        // its first, lowest, highest and last, which draws the same line.
        std::string points;
        auto put = [&](double px, double py) {
            std::snprintf(text, sizeof text, "%s%.2f,%.2f", points.empty() ? "" : " ", px, py);
            points += text;
        };
        const Points &p = lines[i];
        for (size_t k = 0; k < p.x.size();) {
            const double column = std::floor(X(p.x[k]));
            size_t end = k, low = k, high = k;
            while (end < p.x.size() && std::floor(X(p.x[end])) == column) {
                low = p.y[end] < p.y[low] ? end : low;
                high = p.y[end] > p.y[high] ? end : high;
                ++end;
            }
            size_t last = k;
            put(X(p.x[k]), Y(p.y[k]));
            for (size_t m : {std::min(low, high), std::max(low, high), end - 1}) {
                if (m > last) {
                    put(X(p.x[m]), Y(p.y[m]));
                    last = m;
                }
            }
            k = end;
        }
        svg += "<polyline fill=\"none\" stroke-width=\"1.5\" stroke=\"" +
               std::string(Colours[colours[i] % (sizeof Colours / sizeof Colours[0])]) +
               "\" points=\"" + points + "\"/>\n";
    }
    if (!any) {
        std::snprintf(text, sizeof text,
                      "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no entries</text>\n",
                      Left + w / 2, top + h / 2);
        svg += text;
    }
    svg += "</g>\n";
}

std::string Svg_Make(const RecordingRead &rec, const std::string &files) {
    std::vector<Points> values, rates;
    std::vector<size_t> valueColours, rateColours;
    double xLow = 0, xHigh = 0;
    for (size_t i = 0; i < rec.series.size(); ++i) {
        values.push_back(Series_Points(rec.series[i], false));
        valueColours.push_back(i);
        if (rec.series[i].channel.mode == 1) {
            rates.push_back(Series_Points(rec.series[i], true));
            rateColours.push_back(i);
        }
        for (double x : values.back().x) {
            xHigh = std::max(xHigh, x);
        }
    }
    const double height = Top + PanelHeight + 60 + (rates.empty() ? 0 : Gap + PanelHeight) + 20;
    char text[512];
    std::string svg;
    std::snprintf(text, sizeof text,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                  "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"12\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"#f8f8f8\"/>\n",
                  Width, height, Width, height);
    svg += text;
    const std::string title = "nuvari recording, began " + rec.began + " (" + rec.tool + ")";
    svg += "<title>" + Xml_Text(title) + "</title>\n";
    svg += "<text x=\"" + std::to_string(static_cast<int>(Left)) +
           "\" y=\"28\" font-size=\"16\" font-weight=\"bold\">" + Xml_Text(title) + "</text>\n";
    svg += "<text x=\"" + std::to_string(static_cast<int>(Left)) + "\" y=\"48\">" +
           Xml_Text(files) + "</text>\n";
    Panel_Draw(svg, Top, "values", "first value (pulses)", values, valueColours, xLow, xHigh);
    if (!rates.empty()) {
        Panel_Draw(svg, Top + PanelHeight + Gap, "rates", "rate (pulses/s)", rates, rateColours,
                   xLow, xHigh);
    }
    svg += "<g class=\"legend\">\n";
    for (size_t i = 0; i < rec.series.size(); ++i) {
        const RecordedChannel &c = rec.series[i].channel;
        const double y = Top + 10 + 22 * static_cast<double>(i);
        std::snprintf(text, sizeof text,
                      "<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"4\" fill=\"%s\"/>"
                      "<text x=\"%.1f\" y=\"%.1f\">unit %d channel %d: mode %d%s</text>\n",
                      Width - Right + 20, y - 4,
                      Colours[i % (sizeof Colours / sizeof Colours[0])], Width - Right + 40, y,
                      c.unit, c.channel, c.mode,
                      c.mode == 0 ? "" : (", cycle " + std::to_string(c.cycle)).c_str());
        svg += text;
    }
    svg += "</g>\n</svg>\n";
    return svg;
}

} // namespace

int Plot_Draw_Report(const char *command, const std::vector<std::string> &files,
                     const std::string &svgPath) {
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
    const std::string svg = Svg_Make(rec, names);
    std::FILE *out = std::fopen(svgPath.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "nuvari %s: cannot write the plot %s; check that its directory "
                             "exists and is writable\n",
                     command, svgPath.c_str());
        return ExitOutput;
    }
    std::fprintf(stderr, "nuvari %s: plot of %zu %s in %s\n", command, rec.series.size(),
                 rec.series.size() == 1 ? "channel" : "channels", svgPath.c_str());
    return ExitOk;
}
