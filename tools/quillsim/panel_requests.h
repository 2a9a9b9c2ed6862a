// The control requests the settings panel sends to the driver, counted by name from the
// moment the counter is made.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/sim/machine.h"

namespace quill::tools {

class PanelRequestCounter {
public:
    explicit PanelRequestCounter(sim::Machine& machine);
    // Every request sent since, once: [{name, code, count}].
    nlohmann::json sentSince() const;

private:
    sim::Machine& machine_;
    std::vector<std::uint64_t> before_;
};

}  // namespace quill::tools
