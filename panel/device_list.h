// The device list of the settings dialog: one row per connected interface, in slot order,
// with the slot as the row's data. It is rebuilt only when the set of connected slots changes.
#pragma once

#include <array>
#include <string>

#include "panel/device_requests.h"
#include "platform/ui/dialog.h"

namespace quill::panel {

class DeviceList {
public:
    DeviceList(const DevicePathTable& paths, int controlId) : paths_(paths), controlId_(controlId) {}

    void Reset(std::string model);
    // Probes the slots; rebuilds the rows when the set changed. True when rebuilt.
    bool Refresh(ui::DialogWindow& window);
    bool IsPresent(int slot) const;
    // The lowest connected slot, or -1.
    int LowestPresentSlot() const;
    // Selects the row of that slot, or none when it has no row.
    void Select(ui::DialogWindow& window, int slot) const;
    // The slot of the selected row, or -1.
    int SelectedSlot(const ui::DialogWindow& window) const;

private:
    const DevicePathTable& paths_;
    const int controlId_;
    std::string model_;
    std::array<bool, kSlotCount> present_{};
};

}  // namespace quill::panel
