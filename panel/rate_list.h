// The rate list of the settings dialog: the candidate rates the selected device can take now,
// ascending, with the rate as the row's data. It is rebuilt only when the offered set changes.
#pragma once

#include <array>
#include <cstdint>

#include "panel/device_requests.h"
#include "panel/panel_settings.h"
#include "platform/ui/dialog.h"

namespace quill::panel {

class RateList {
public:
    RateList(const DevicePathTable& paths, int controlId) : paths_(paths), controlId_(controlId) {}

    void Reset();
    // Asks the slot's device which candidates it offers; rebuilds the rows when that changed.
    void Refresh(ui::DialogWindow& window, int slot);
    // Puts the selection on the row of that rate, or on none when it has no row.
    void SelectRate(ui::DialogWindow& window, std::uint32_t rate) const;
    // The rate of the selected row, or 0.
    std::uint32_t SelectedRate(const ui::DialogWindow& window) const;

private:
    const DevicePathTable& paths_;
    const int controlId_;
    std::array<bool, kCandidateRates.size()> offered_{};
};

}  // namespace quill::panel
