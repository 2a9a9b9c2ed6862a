// The fault campaign's scenarios: what goes wrong, how it is done to the machine, and what
// the system must do afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "tools/quillsim/session.h"
#include "tools/quillsim/workload.h"

namespace quill::tools {

// What must follow the fault.
enum class Afterwards {
    Recovers,         // every stream on every device moves again, device 1 back at SyncState 6
    Removed,          // device 1 is gone and cleaned up; the other devices stream on
    RemovedOrRefused, // the removal went through (as Removed) or was refused (as Recovers)
};

// The fault's target and what it changed, for the checks that follow.
struct FaultTarget {
    Session& session;
    Workload& workload;
    std::uint32_t level = 0;     // the buffer level the settings hold; a fault that sets one updates it
    bool removed = false;        // device 1 left the machine
    std::string detail;          // what the fault saw, for the report ("query-remove refused", ...)
};

struct Scenario {
    const char* name;
    const char* description;
    Afterwards afterwards;
    void (*inject)(FaultTarget& target);
    // The second half of a fault that takes time (resume after suspend), this long after the first.
    void (*finish)(FaultTarget& target) = nullptr;
    std::uint64_t finishAfterMs = 0;
    clients::AsioResetBehaviour daw = clients::AsioResetBehaviour::Recreate;
};

std::span<const Scenario> CampaignScenarios();

// Injects the scenario's fault and, for a fault that takes time, its second half after the
// virtual time it asks for (unless the first half removed the device).
void InjectFault(const Scenario& scenario, FaultTarget& target);

}  // namespace quill::tools
