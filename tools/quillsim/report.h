// What every quillsim command shares: printing a report as text or JSON, and the exit
// status that says whether the run met its own checks.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/scheduler.h"

namespace quill::tools {

// The machine's time units (100 ns) in a virtual millisecond.
inline constexpr std::uint64_t kUnitsPerMs = 10'000;

struct CommonOptions {
    bool json = false;
};

// Checks a run made of itself; any failed one makes the command exit non-zero.
class Checks {
public:
    void expect(bool ok, const std::string& what) {
        if (!ok) failed_.push_back(what);
    }
    bool passed() const { return failed_.empty(); }
    const std::vector<std::string>& failed() const { return failed_; }
    nlohmann::json toJson() const { return {{"passed", passed()}, {"failed", failed_}}; }

private:
    std::vector<std::string> failed_;
};

// Prints the failed checks to standard error and returns the exit status.
int FinishRun(const Checks& checks);

// Adds the checks to the report, prints it as JSON or as text, and returns the exit status.
int EmitReport(nlohmann::json report, const Checks& checks, bool json, void (*printText)(const nlohmann::json&));

// How many processors ran and how many events ran on them at once, at most; in realtime mode
// also how late the machine ran against the wall clock and whether it had real-time priority.
struct MachineFigures {
    sim::SchedulerStats stats;
    std::optional<sim::RealtimeLateness> lateness;  // realtime mode only
};
MachineFigures MachineFiguresOf(const sim::Scheduler& scheduler);
nlohmann::json SchedulerReport(const MachineFigures& figures);
nlohmann::json SchedulerReport(const sim::Scheduler& scheduler);
// "N, at most M events at once" from a report's processors and peakConcurrentEvents.
std::string ProcessorsText(const nlohmann::json& stats);
// The realtime lines of a SchedulerReport, if it has them.
void PrintLateness(const nlohmann::json& stats);

// The middle value (the mean of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> values);

// "0x0409" for HexText(0x409, 4).
std::string HexText(std::uint32_t value, int digits);

// Records every fault the machine saw in the code under test as a failed check.
void ExpectCleanMachine(const std::vector<std::string>& findings, Checks& checks);

}  // namespace quill::tools
