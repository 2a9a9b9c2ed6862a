// A small SVG chart writer for quillsim's plots: one or more plot panels stacked over a shared
// x axis (linear or logarithmic), each with a linear y axis, ticks, named series drawn as
// lines, steps or points, a legend and labelled reference marks. Coordinates are rounded to
// 0.1 px and lines are thinned to what a pixel column shows, so the files stay small.
#pragma once

#include <string>
#include <vector>

namespace quill::tools {

struct ChartAxis {
    double min = 0;
    double max = 1;
    bool logarithmic = false;  // x only; min must then be > 0
    std::string label;
};

struct ChartPoint {
    double x = 0;
    double y = 0;
};

struct ChartSeries {
    enum class Style { Line, Step, Points };
    std::string name;
    Style style = Style::Line;
    std::vector<ChartPoint> points;
};

// A reference line across the plot: at x = value (vertical) or y = value (horizontal).
struct ChartMark {
    bool vertical = true;
    double value = 0;
    std::string label;
};

struct ChartPanel {
    std::string title;
    ChartAxis y;
    double height = 220;  // px of plot area
    std::vector<ChartSeries> series;
    std::vector<ChartMark> marks;
};

struct Chart {
    std::string title;
    ChartAxis x;
    double plotWidth = 640;  // px of plot area
    std::vector<ChartPanel> panels;
};

// Text for SVG content or an attribute value: markup characters as entities, characters
// XML does not allow (controls other than tab and newline) dropped.
std::string EscapeSvgText(const std::string& text);

// The chart as a complete SVG document. Values outside an axis are clamped to its edge
// (non-finite ones, and x outside the axis, are left out), so every coordinate lies inside
// the view box.
std::string RenderSvgChart(const Chart& chart);

// False with *error when the file cannot be written.
bool WriteSvgText(const std::string& svg, const std::string& path, std::string* error);
bool WriteSvgChart(const Chart& chart, const std::string& path, std::string* error);

}  // namespace quill::tools
