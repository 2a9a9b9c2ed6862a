/*
 * Builds and prints the parts that command reports share, and turns a run's checks into the exit
 * status. Scheduler statistics are first copied into MachineFigures, so the JSON can still be made
 * once the scheduler is gone. ProcessorsText and PrintLateness read that JSON back by key, so a
 * key renamed in SchedulerReport must be renamed there too. EmitReport adds the checks and the
 * kernel trace, prints one of the two forms and ends in FinishRun, which keeps failures on
 * standard error, apart from the report on standard output.
 */
#include "tools/quillsim/report.h"

#include <algorithm>
#include <cstdio>

#include "platform/sim/scheduler.h"
#include "tools/quillsim/kernel_trace.h"

namespace quill::tools {

MachineFigures MachineFiguresOf(const sim::Scheduler& scheduler) {
    MachineFigures figures{scheduler.stats(), std::nullopt};
    // Left empty in the other time modes, which makes SchedulerReport leave out the lateness keys
    // altogether.
    if (scheduler.mode() == sim::TimeMode::Realtime) figures.lateness = scheduler.realtimeLateness();
    return figures;
}

nlohmann::json SchedulerReport(const sim::Scheduler& scheduler) { return SchedulerReport(MachineFiguresOf(scheduler)); }

nlohmann::json SchedulerReport(const MachineFigures& figures) {
    const sim::SchedulerStats& stats = figures.stats;
    nlohmann::json report = {{"processors", stats.processors}, {"peakConcurrentEvents", stats.peakConcurrentEvents}};
    if (!figures.lateness) return report;
    const sim::RealtimeLateness& late = *figures.lateness;
    // The summaries count 100 ns units, so a median of 25 is reported as 2.5 us.
    const auto us = [](const sim::LatenessSummary& s) {
        return nlohmann::json{{"count", s.count},
                              {"medianUs", static_cast<double>(s.median) / 10.0},
                              {"p999Us", static_cast<double>(s.p999) / 10.0},
                              {"maxUs", static_cast<double>(s.max) / 10.0}};
    };
    report["lateness"] = {{"events", us(late.events)}, {"oversleeps", us(late.oversleeps)},
                          {"threadWakes", us(late.threadWakes)}, {"lockWaits", us(late.lockWaits)}};
    report["realtimePriority"] = late.realtimePriority;
    return report;
}

std::string ProcessorsText(const nlohmann::json& stats) {
    return std::to_string(stats["processors"].get<unsigned>()) + ", at most " +
           std::to_string(stats["peakConcurrentEvents"].get<unsigned>()) + " events at once";
}

void PrintLateness(const nlohmann::json& stats) {
    // SchedulerReport writes lateness and realtimePriority together, so this one test covers both
    // lookups below.
    if (!stats.contains("lateness")) return;
    std::printf("Real-time priority: %s\n", stats["realtimePriority"].get<bool>()
                                                 ? "yes"
                                                 : "refused by the host (needs CAP_SYS_NICE or an RLIMIT_RTPRIO); "
                                                   "other work on the host delays the simulation");
    std::printf("Host lateness (median / 99.9%% / max, us):\n");
    for (const auto& [what, s] : stats["lateness"].items())
        std::printf("  %-12s %8.0f %8.0f %8.0f  (%llu)\n", what.c_str(), s["medianUs"].get<double>(),
                    s["p999Us"].get<double>(), s["maxUs"].get<double>(),
                    static_cast<unsigned long long>(s["count"].get<std::uint64_t>()));
}

int FinishRun(const Checks& checks) {
    for (const std::string& what : checks.failed()) std::fprintf(stderr, "check failed: %s\n", what.c_str());
    return checks.passed() ? 0 : 1;
}

int EmitReport(nlohmann::json report, const Checks& checks, bool json, void (*printText)(const nlohmann::json&)) {
    report["checks"] = checks.toJson();
    // Attached before the branch, so the JSON dump and the text printers work from the same
    // object.
    AttachKernelTrace(report);
    if (json) {
        std::printf("%s\n", report.dump(2).c_str());
    } else {
        printText(report);
        PrintKernelTrace(report);
    }
    return FinishRun(checks);
}

// Takes its own copy because sorting reorders the values. For 4, 1, 3, 2 the sorted middle pair is
// 2 and 3, and the result is 2.5.
double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::string HexText(std::uint32_t value, int digits) {
    char text[16];
    // The digits argument is a minimum width: a longer value is printed in full, as 0x12345 is for
    // 4 digits. The buffer holds the prefix and 13 digits; snprintf cuts off anything beyond that.
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

void ExpectCleanMachine(const std::vector<std::string>& findings, Checks& checks) {
    for (const std::string& finding : findings) checks.expect(false, "machine: " + finding);
}

}  // namespace quill::tools
