/*
 * Keeps a dialog list in step with the device slots that can be opened: a refresh probes the
 * slots, stores the result and refills the rows, and selection then works by slot instead of by
 * row index.
 */
#include "panel/device_list.h"

#include <optional>

#include "panel/panel_settings.h"

namespace quill::panel {

void DeviceList::Reset(std::string model) {
    model_ = std::move(model);
    // Forgetting the set makes the next Refresh that finds a device rebuild the rows with the new
    // model's text.
    present_.fill(false);
}

bool DeviceList::Refresh(ui::DialogWindow& window) {
    std::array<bool, kSlotCount> present{};
    for (const DevicePath& device : paths_) present[static_cast<std::size_t>(device.slot)] = DeviceIsPresent(device);
    if (present == present_) return false;
    present_ = present;
    window.ResetList(controlId_);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (!present_[static_cast<std::size_t>(slot)]) continue;
        const int row = window.AddString(controlId_, DeviceRowText(model_, slot));
        // A row's index need not be its slot: with slot 0 absent, the first row added carries a
        // later slot. Select and SelectedSlot rely on this value.
        if (row >= 0) window.SetItemData(controlId_, row, slot);
    }
    return true;
}

bool DeviceList::IsPresent(int slot) const {
    return slot >= 0 && slot < kSlotCount && present_[static_cast<std::size_t>(slot)];
}

int DeviceList::LowestPresentSlot() const {
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (present_[static_cast<std::size_t>(slot)]) return slot;
    return -1;
}

void DeviceList::Select(ui::DialogWindow& window, int slot) const {
    window.SetCurrentSelection(controlId_, window.FindItemData(controlId_, slot));
}

int DeviceList::SelectedSlot(const ui::DialogWindow& window) const {
    const int row = window.CurrentSelection(controlId_);
    if (row < 0) return -1;
    const std::optional<std::intptr_t> data = window.ItemData(controlId_, row);
    return data ? static_cast<int>(*data) : -1;
}

}  // namespace quill::panel
