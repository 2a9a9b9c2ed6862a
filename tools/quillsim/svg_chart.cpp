/*
 * Turns a chart description into a standalone SVG document held in one string, and writes such a
 * string to a file. RenderSvgChart stacks the panels from top to bottom: for each it lays out the
 * legend, builds a Frame that maps values to pixels, and appends axes, series and marks in that
 * order, so later parts paint over earlier ones. The panels share the chart's x axis, while each
 * has its own y axis. Positions stay doubles until Px writes them with one decimal.
 */
#include "tools/quillsim/svg_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace quill::tools {
namespace {

constexpr double kLeft = 72;  // room for the y tick labels and the y axis label
constexpr double kRight = 24;
constexpr double kTitleHeight = 30;
constexpr double kHeaderLine = 16;  // one line of panel title and legend
constexpr double kBelowPlot = 22;   // x tick labels
constexpr double kAxisLabelHeight = 18;
constexpr double kCharWidth = 6.4;  // rough advance of an 11 px sans-serif character
// Indexed by a series' place in its panel, modulo the table size, for both the legend and the
// curve, so the two match. A ninth series gets the first colour again.
constexpr const char* kColors[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd",
                                   "#ff7f0e", "#8c564b", "#17becf", "#7f7f7f"};

// A coordinate with one decimal, without a trailing ".0" or a negative zero.
std::string Px(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    std::string s = text;
    // 3.04 prints as "3.0" and becomes "3"; -0.04 prints as "-0.0", becomes "-0" here and is
    // returned as "0".
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s == "-0" ? "0" : s;
}

// A tick value: 20000 as "20k", 0.25 as "0.25".
std::string TickLabel(double v) {
    char text[32];
    // 1500 becomes "1.5k" and 1,000,000 becomes "1000k", as there is no larger unit.
    if (std::fabs(v) >= 1000)
        std::snprintf(text, sizeof text, "%gk", v / 1000);
    else
        std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// 1, 2 or 5 times a power of ten, near range / 6.
double NiceStep(double range) {
    // A range of 100 gives a raw step of 16.7 and a decade of 10, so 20 is the first step large
    // enough. Rounding up keeps an axis to about six intervals at most. A raw step of 6 passes 1,
    // 2 and 5 and ends at 10. The range must be above zero for the logarithm, which Ticks ensures.
    const double raw = range / 6;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * decade >= raw) return m * decade;
    return 10 * decade;
}

struct Tick {
    double value;
    bool labelled;
};

// Gives ticks in rising order, or none when the axis is empty, reversed, not finite, or
// logarithmic with a minimum that is not positive. The negated comparisons also catch NaN limits.
std::vector<Tick> Ticks(const ChartAxis& axis) {
    std::vector<Tick> ticks;
    if (!(axis.max > axis.min) || !std::isfinite(axis.max - axis.min) || (axis.logarithmic && !(axis.min > 0)))
        return ticks;
    if (axis.logarithmic) {
        // An axis from 20 to 20,000 spans three decades, so 20, 50, 100, 200 and so on are
        // labelled; beyond 3.5 decades only the powers of ten are.
        const bool dense = std::log10(axis.max / axis.min) <= 3.5;
        for (double decade = std::pow(10.0, std::floor(std::log10(axis.min))); decade <= axis.max; decade *= 10)
            for (int m = 1; m <= 9; ++m) {
                const double v = m * decade;
                // The small tolerance keeps a tick that lies on an end of the axis when rounding
                // puts it just outside.
                if (v >= axis.min * (1 - 1e-9) && v <= axis.max * (1 + 1e-9))
                    ticks.push_back({v, m == 1 || (dense && (m == 2 || m == 5))});
            }
        return ticks;
    }
    const double step = NiceStep(axis.max - axis.min);
    // Each value is i * step rather than a running sum, so rounding errors do not build up. Zero
    // is written out because i can be a negative zero, which would be labelled "-0".
    for (double i = std::ceil(axis.min / step - 1e-9); i * step <= axis.max + step * 1e-9; ++i)
        ticks.push_back({std::fabs(i) < 0.5 ? 0.0 : i * step, true});
    return ticks;
}

// Position along an axis as a fraction of its length, clamped to [0, 1].
double Fraction(const ChartAxis& axis, double v) {
    // A degenerate axis puts everything at its start instead of dividing by zero.
    if (!(axis.max > axis.min) || (axis.logarithmic && !(axis.min > 0))) return 0;
    const double f = axis.logarithmic ? std::log(v / axis.min) / std::log(axis.max / axis.min)
                                : (v - axis.min) / (axis.max - axis.min);
    // On a logarithmic axis the logarithm of zero or a negative value is not finite, so such a
    // value lands at the low end.
    return std::isfinite(f) ? std::clamp(f, 0.0, 1.0) : 0.0;
}

// Used to drop values, where Fraction would clamp them: points outside the x range would otherwise
// pile up on the border. Both ends count as inside.
bool InsideX(const ChartAxis& axis, double v) {
    return std::isfinite(v) && v >= axis.min && v <= axis.max && (!axis.logarithmic || v > 0);
}

// Maps values to pixels for one panel's plot area. The axes are borrowed, so the chart must
// outlive the frame. SVG's y grows downwards, hence the subtraction in Y: with top 50 and height
// 100, a fraction of 0.25 lies at 125.
struct Frame {
    double left, top, width, height;
    const ChartAxis* x;
    const ChartAxis* y;
    double X(double v) const { return left + Fraction(*x, v) * width; }
    double Y(double v) const { return top + height - Fraction(*y, v) * height; }
};

struct Pixel {
    double x, y;
};

// The series' points in pixels, in order, without those the x axis leaves out.
std::vector<Pixel> ToPixels(const Frame& f, const ChartSeries& s) {
    std::vector<Pixel> pixels;
    for (const ChartPoint& p : s.points)
        if (InsideX(*f.x, p.x) && std::isfinite(p.y)) pixels.push_back({f.X(p.x), f.Y(p.y)});
    return pixels;
}

// Per pixel column, the lowest and highest point in their order: what the line shows.
std::vector<Pixel> ThinLine(const std::vector<Pixel>& in) {
    std::vector<Pixel> out;
    // Points at x 10.1, 10.4 and 10.9 with y 5, 9 and 2 share a column; the second and third are
    // kept, in that order. A NaN x would equal nothing, not even itself, and i would never
    // advance, so the input must be free of NaN, as that of ToPixels is.
    for (std::size_t i = 0; i < in.size();) {
        std::size_t end = i, low = i, high = i;
        while (end < in.size() && std::floor(in[end].x) == std::floor(in[i].x)) {
            if (in[end].y < in[low].y) low = end;
            if (in[end].y > in[high].y) high = end;
            ++end;
        }
        out.push_back(in[std::min(low, high)]);
        if (low != high) out.push_back(in[std::max(low, high)]);
        i = end;
    }
    return out;
}

// Horizontal runs joined by vertical edges where the value changes.
std::vector<Pixel> StepLine(const std::vector<Pixel>& in) {
    // (0,10), (5,10), (8,4), (12,4) becomes (0,10), (8,10), (8,4), (12,4): the repeat at 5 is
    // skipped, the corner at 8 is added.
    std::vector<Pixel> out;
    for (const Pixel& p : in) {
        if (out.empty()) {
            out.push_back(p);
        } else if (p.y != out.back().y) {
            out.push_back({p.x, out.back().y});
            out.push_back(p);
        }
    }
    // Repeats at the end were skipped too, so the last run is extended to the final point's x.
    if (!in.empty() && out.back().x != in.back().x) out.push_back({in.back().x, out.back().y});
    return out;
}

std::string PointList(const std::vector<Pixel>& pixels) {
    std::string s;
    for (const Pixel& p : pixels) {
        if (!s.empty()) s += ' ';
        s += Px(p.x) + ',' + Px(p.y);
    }
    return s;
}

// Only the text is escaped; extra goes into the tag as it is and must start with a space.
std::string Text(double x, double y, const std::string& text, const std::string& extra = "") {
    return "<text x=\"" + Px(x) + "\" y=\"" + Px(y) + "\"" + extra + ">" + EscapeSvgText(text) + "</text>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const std::string& style) {
    return "<line x1=\"" + Px(x1) + "\" y1=\"" + Px(y1) + "\" x2=\"" + Px(x2) + "\" y2=\"" + Px(y2) + "\" " + style +
           "/>\n";
}

struct LegendEntry {
    double x;
    int line;
};

// Where each legend entry goes: after the panel title, wrapping to further lines.
std::vector<LegendEntry> LayoutLegend(const ChartPanel& panel, double width, int* lines) {
    std::vector<LegendEntry> entries;
    // Positions count from the plot's left edge. Lengths are in bytes, so a non-ASCII name
    // reserves more room than it has characters.
    double x = static_cast<double>(panel.title.size()) * kCharWidth + 24;
    int line = 0;
    for (const ChartSeries& s : panel.series) {
        const double w = static_cast<double>(s.name.size()) * kCharWidth + 34;
        // An entry wider than the plot stays on the line it starts, since x is already 0 there and
        // wrapping again would gain nothing.
        if (x + w > width && x > 0) {
            x = 0;
            ++line;
        }
        entries.push_back({x, line});
        x += w;
    }
    *lines = line + 1;
    return entries;
}

std::string DrawSeries(const Frame& f, const ChartSeries& s, const char* color) {
    const std::vector<Pixel> pixels = ToPixels(f, s);
    std::string out = "<g data-series=\"" + EscapeSvgText(s.name) + "\">\n";
    if (s.style == ChartSeries::Style::Points) {
        std::vector<Pixel> drawn;
        for (const Pixel& p : pixels) {
            // Compares the printed coordinates, so a run of dots that would land on the same tenth
            // of a pixel yields one circle.
            if (!drawn.empty() && Px(drawn.back().x) == Px(p.x) && Px(drawn.back().y) == Px(p.y)) continue;
            drawn.push_back(p);
            out += "<circle cx=\"" + Px(p.x) + "\" cy=\"" + Px(p.y) + "\" r=\"2.5\" fill=\"" + color + "\"/>\n";
        }
    } else if (!pixels.empty()) {
        const std::vector<Pixel> line = s.style == ChartSeries::Style::Step ? StepLine(pixels) : ThinLine(pixels);
        out += "<polyline fill=\"none\" stroke=\"" + std::string(color) + "\" stroke-width=\"1.2\" points=\"" +
               PointList(line) + "\"/>\n";
    }
    return out + "</g>\n";
}

std::string DrawMark(const Frame& f, const ChartMark& m) {
    const ChartAxis& axis = m.vertical ? *f.x : *f.y;
    // A mark outside its axis is left out; clamped, it would show a false value at the border.
    if (!std::isfinite(m.value) || m.value < axis.min || m.value > axis.max || (axis.logarithmic && m.value <= 0))
        return "";
    const std::string style = "stroke=\"#555\" stroke-dasharray=\"4 3\"";
    if (m.vertical) {
        const double x = f.X(m.value);
        // The rotated label ends near the top of the plot and hangs down beside its line. The
        // maximum keeps it inside the frame for a mark at the left edge.
        const double ax = std::max(x - 3, f.left + 12), ay = f.top + 4;
        return Line(x, f.top, x, f.top + f.height, style) +
               Text(ax, ay, m.label,
                    " text-anchor=\"end\" fill=\"#333\" transform=\"rotate(-90 " + Px(ax) + " " + Px(ay) + ")\"");
    }
    const double y = f.Y(m.value);
    return Line(f.left, y, f.left + f.width, y, style) +
           Text(f.left + f.width - 4, std::max(y - 3, f.top + 11), m.label, " text-anchor=\"end\" fill=\"#333\"");
}

std::string DrawAxes(const Frame& f, const ChartPanel& panel, bool xAxisLabel) {
    std::string out;
    for (const Tick& t : Ticks(*f.x)) {
        const double x = f.X(t.value);
        if (t.labelled) out += Line(x, f.top, x, f.top + f.height, "stroke=\"#e4e4e4\"");
        out += Line(x, f.top + f.height, x, f.top + f.height + (t.labelled ? 5 : 3), "stroke=\"#333\"");
        if (t.labelled) out += Text(x, f.top + f.height + 16, TickLabel(t.value), " text-anchor=\"middle\"");
    }
    for (const Tick& t : Ticks(*f.y)) {
        const double y = f.Y(t.value);
        out += Line(f.left, y, f.left + f.width, y, "stroke=\"#e4e4e4\"");
        out += Line(f.left - 5, y, f.left, y, "stroke=\"#333\"");
        out += Text(f.left - 8, y + 4, TickLabel(t.value), " text-anchor=\"end\"");
    }
    out += "<rect x=\"" + Px(f.left) + "\" y=\"" + Px(f.top) + "\" width=\"" + Px(f.width) + "\" height=\"" +
           Px(f.height) + "\" fill=\"none\" stroke=\"#333\"/>\n";
    const double ly = f.top + f.height / 2;
    out += Text(16, ly, panel.y.label,
                " text-anchor=\"middle\" transform=\"rotate(-90 16 " + Px(ly) + ")\"");
    // The caller sets this for the last panel only, as the x axis is common to them all.
    if (xAxisLabel)
        out += Text(f.left + f.width / 2, f.top + f.height + kBelowPlot + 12, f.x->label, " text-anchor=\"middle\"");
    return out;
}

}  // namespace

std::string EscapeSvgText(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // XML 1.0 does not allow most control characters, so they are dropped. The cast
                // matters where char is signed: UTF-8 bytes from 0x80 up would be negative and get
                // lost.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') out += c;
        }
    }
    return out;
}

std::string RenderSvgChart(const Chart& chart) {
    const double width = kLeft + chart.plotWidth + kRight;
    // Collected separately because the height, which the opening tag needs, is known only after
    // the last panel is placed.
    std::string body;
    double top = kTitleHeight;
    for (std::size_t p = 0; p < chart.panels.size(); ++p) {
        const ChartPanel& panel = chart.panels[p];
        int lines = 1;
        const std::vector<LegendEntry> legend = LayoutLegend(panel, chart.plotWidth, &lines);
        body += Text(kLeft, top + 12, panel.title, " font-weight=\"bold\"");
        for (std::size_t s = 0; s < panel.series.size(); ++s) {
            const char* color = kColors[s % std::size(kColors)];
            // The text baseline, y + 4, is top + 12 on the first line, level with the panel title.
            const double x = kLeft + legend[s].x, y = top + 8 + kHeaderLine * legend[s].line;
            if (panel.series[s].style == ChartSeries::Style::Points)
                body += "<circle cx=\"" + Px(x + 8) + "\" cy=\"" + Px(y) + "\" r=\"2.5\" fill=\"" + color + "\"/>\n";
            else
                body += Line(x, y, x + 16, y, "stroke=\"" + std::string(color) + "\" stroke-width=\"2\"");
            body += Text(x + 21, y + 4, panel.series[s].name);
        }
        const Frame frame{kLeft, top + kHeaderLine * lines + 6, chart.plotWidth, panel.height, &chart.x, &panel.y};
        const bool last = p + 1 == chart.panels.size();
        body += DrawAxes(frame, panel, last);
        for (std::size_t s = 0; s < panel.series.size(); ++s)
            body += DrawSeries(frame, panel.series[s], kColors[s % std::size(kColors)]);
        for (const ChartMark& m : panel.marks) body += DrawMark(frame, m);
        // For a single panel 200 high with one legend line, the frame runs from 52 to 252, top
        // becomes 292 and the document is 296 high.
        top = frame.top + frame.height + kBelowPlot + (last ? kAxisLabelHeight : 6);
    }
    const double height = top + 4;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Px(width) +
           "\" height=\"" + Px(height) + "\" viewBox=\"0 0 " + Px(width) + " " + Px(height) +
           "\" font-family=\"sans-serif\" font-size=\"11\">\n<rect x=\"0\" y=\"0\" width=\"" + Px(width) +
           "\" height=\"" + Px(height) + "\" fill=\"white\"/>\n" +
           Text(width / 2, 20, chart.title, " text-anchor=\"middle\" font-size=\"14\" font-weight=\"bold\"") + body +
           "</svg>\n";
}

bool WriteSvgText(const std::string& svg, const std::string& path, std::string* error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << svg;
    // Closing flushes the buffer, so the one test below covers a failed open, write or flush.
    file.close();
    if (!file) {
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool WriteSvgChart(const Chart& chart, const std::string& path, std::string* error) {
    return WriteSvgText(RenderSvgChart(chart), path, error);
}

}  // namespace quill::tools
