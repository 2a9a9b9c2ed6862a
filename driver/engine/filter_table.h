// FilterSpec: one constant filter of the rate converters, as generated into the driver
// image at build time from the designs in filter_designs.h.
#pragma once

#include <cstdint>

#include "driver/engine/filter_designs.h"

namespace quill::engine {

struct FilterSpec {
    std::int32_t phases;  // L
    std::int32_t taps;    // N, odd
    // h[0 ... (N - 1) / 2], centre tap first; the full filter is h[|k|], k in steps of 1/L
    // input frame. The last entry (at distance K) is stored but the converter uses 0 there.
    const float* coefficients;
};

// Indexed by FilterId; defined in the generated source.
extern const FilterSpec kFilterSpecs[kFilterCount];

inline const FilterSpec& Filter(FilterId id) { return kFilterSpecs[static_cast<std::uint32_t>(id)]; }

}  // namespace quill::engine
