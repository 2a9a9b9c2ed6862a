/*
 * Draws a recorded timeline as a chart with up to three panels per device, stacked in device
 * order: transfers per interval, SyncState and, where markers came back, their delay.
 * RenderRunTimelineSvg first finds a time axis that covers all the data, then builds each panel
 * from the helpers and hands the chart to RenderSvgChart. The timeline holds milliseconds while
 * the time axis is in seconds, so each x value is divided by 1000.
 */
#include "tools/quillsim/run_timeline_svg.h"

#include <algorithm>

#include "tools/quillsim/svg_chart.h"

namespace quill::tools {
namespace {

using Style = ChartSeries::Style;

// Transfers completed between one sample and the next, at the later sample's time.
ChartSeries PerInterval(const std::string& name, const RunTimeline::Device& device,
                        std::uint64_t RunTimeline::Sample::*count) {
    // The first sample has no predecessor, so n samples give n - 1 points, and fewer than two give
    // an empty series.
    ChartSeries s{name, Style::Line, {}};
    for (std::size_t i = 1; i < device.samples.size(); ++i) {
        const std::uint64_t now = device.samples[i].*count, before = device.samples[i - 1].*count;
        // The totals are unsigned: 120 then 128 gives 8, but a total that went back would wrap to
        // a huge number, so it counts as 0.
        s.points.push_back({device.samples[i].ms / 1000, now >= before ? static_cast<double>(now - before) : 0.0});
    }
    return s;
}

// Starts from the given floor, which is also the answer for an empty series; that keeps a panel's
// axis from having no height.
double Highest(const ChartSeries& s, double floor) {
    for (const ChartPoint& p : s.points) floor = std::max(floor, p.y);
    return floor;
}

// The events of this port, and those of a port no lane shows.
// A lane's panel, filled in field by field: g++ 12 at -O3 takes the axis label of a
// brace-initialised panel for uninitialised once it is moved into the chart.
ChartPanel Panel(std::string title, double yMax, const char* yLabel, double height, std::vector<ChartMark> marks) {
    ChartPanel panel;
    panel.title = std::move(title);
    panel.y.max = yMax;
    panel.y.label = yLabel;
    panel.height = height;
    panel.marks = std::move(marks);
    return panel;
}

// An event whose port has no device entry is put in every lane, so it is not lost: with lanes for
// ports 0 and 1, an event on port 3 appears in both.
std::vector<ChartMark> EventMarks(const RunTimeline& timeline, int port, bool labelled) {
    std::vector<ChartMark> marks;
    for (const RunTimeline::Event& e : timeline.events) {
        const bool shown = std::any_of(timeline.devices.begin(), timeline.devices.end(),
                                       [&](const RunTimeline::Device& d) { return d.port == e.port; });
        if (e.port == port || !shown) marks.push_back({true, e.ms / 1000, labelled ? e.text : ""});
    }
    return marks;
}

}  // namespace

std::string RenderRunTimelineSvg(const RunTimeline& timeline) {
    // The planned length is only a minimum: a sample, delay or event past it stretches the axis.
    // Taking back() relies on samples and delays being stored in time order.
    double end = timeline.seconds;
    for (const RunTimeline::Device& d : timeline.devices) {
        if (!d.samples.empty()) end = std::max(end, d.samples.back().ms / 1000);
        if (!d.delays.empty()) end = std::max(end, d.delays.back().ms / 1000);
    }
    for (const RunTimeline::Event& e : timeline.events) end = std::max(end, e.ms / 1000);

    Chart chart;
    chart.title = "quillsim run: timeline";
    // A timeline with nothing after time zero still gets an axis one second long, so that its
    // range is not empty.
    chart.x = {0, end > 0 ? end : 1, false, "time (s)"};
    for (const RunTimeline::Device& d : timeline.devices) {
        const std::string lane = "device " + std::to_string(d.port + 1);
        // Only this panel writes the event texts; the ones below it repeat the marks unlabelled.
        // The height of 1 passed here is a placeholder until the series exist.
        ChartPanel transfers = Panel(lane + ": transfers per interval", 1, "transfers", 150, EventMarks(timeline, d.port, true));
        transfers.series.push_back(PerInterval("capture", d, &RunTimeline::Sample::captureTransfers));
        transfers.series.push_back(PerInterval("playback", d, &RunTimeline::Sample::playbackTransfers));
        // The larger of both series, at least 1, plus a tenth of headroom: a peak of 20 gives an
        // axis up to 22.
        transfers.y.max = Highest(transfers.series[1], Highest(transfers.series[0], 1)) * 1.1;
        chart.panels.push_back(std::move(transfers));

        ChartPanel sync = Panel(lane + ": SyncState", 6, "state", 70, EventMarks(timeline, d.port, false));
        sync.series.push_back({"SyncState", Style::Step, {}});
        for (const RunTimeline::Sample& s : d.samples) sync.series[0].points.push_back({s.ms / 1000, static_cast<double>(s.syncState)});
        chart.panels.push_back(std::move(sync));

        // Leaves out the delay panel for a device without markers. Anything added after this line
        // is skipped for such devices too.
        if (d.delays.empty()) continue;
        ChartPanel delay = Panel(lane + ": loopback delay", 1, "ms", 110, EventMarks(timeline, d.port, false));
        delay.series.push_back({"delay per marker", Style::Points, {}});
        for (const RunTimeline::DelayMark& m : d.delays) delay.series[0].points.push_back({m.ms / 1000, m.delayMs});
        delay.y.max = Highest(delay.series[0], 1) * 1.2;
        chart.panels.push_back(std::move(delay));
    }
    // With no devices no event's port has a lane, so EventMarks returns all of them and the port
    // passed here makes no difference.
    if (chart.panels.empty()) chart.panels.push_back(Panel("no devices", 1, "", 60, EventMarks(timeline, 0, true)));
    return RenderSvgChart(chart);
}

bool WriteRunTimelineSvg(const RunTimeline& timeline, const std::string& path, std::string* error) {
    return WriteSvgText(RenderRunTimelineSvg(timeline), path, error);
}

}  // namespace quill::tools
