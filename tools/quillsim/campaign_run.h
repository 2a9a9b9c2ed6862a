// One run of the fault campaign: a machine with one to four QZ-7Ks and the whole workload on
// them, one scenario's fault injected at one phase of the streams' life, then the checks:
// recovered (and how fast) or cleaned up as the scenario demands, no finding of the machine
// (leaks, requests or threads left), no deadlock, the settings saved.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/quillsim/campaign_scenarios.h"

namespace quill::tools {

enum class Phase { BeforeStart, PreRoll, Alignment, Running, Stop, Teardown };
inline constexpr Phase kPhases[] = {Phase::BeforeStart, Phase::PreRoll, Phase::Alignment,
                                    Phase::Running,     Phase::Stop,    Phase::Teardown};
const char* PhaseName(Phase phase);

struct CampaignRunOptions {
    int devices = 1;
    std::uint32_t processors = 2;
    std::uint64_t seed = 1;  // the scheduler's order of simultaneous events, the clocks' offsets, the level
};

struct CampaignRunResult {
    bool passed = false;
    std::string outcome;      // "recovered", "removed", "refused", "cleaned up", or what went wrong
    double injectedAtMs = 0;  // virtual time from the start of the run
    double recoveryMs = -1;   // from the fault until every stream moved again; -1 when not measured
    std::string detail;       // what the fault itself saw
    WorkloadSummary clients;  // what the clients saw over the whole run
    WorkloadProgress atEnd;   // the streams' counts just before they stopped
    std::vector<std::string> failed;
    double wallSeconds = 0;
};

CampaignRunResult RunCampaignScenario(const Scenario& scenario, Phase phase, const CampaignRunOptions& options);

}  // namespace quill::tools
