/*
 * Fills a drop-down list with the rates a slot's device accepts at the moment. Refresh asks the
 * driver about each candidate and remembers the answers in offered_. Rows carry their rate as item
 * data, which SelectRate and SelectedRate use instead of the row's text.
 */
#include "panel/rate_list.h"

#include <optional>

namespace quill::panel {

void RateList::Reset() {
    offered_.fill(false);
}

void RateList::Refresh(ui::DialogWindow& window, int slot) {
    if (slot < 0 || slot >= kSlotCount) return;
    std::array<bool, kCandidateRates.size()> offered{};
    for (std::size_t i = 0; i < kCandidateRates.size(); ++i)
        offered[i] = CanChooseRate(paths_[static_cast<std::size_t>(slot)], kCandidateRates[i]);
    // Unchanged answers leave the rows and the selection alone, so a repeated refresh does not
    // rebuild the list.
    if (offered == offered_) return;
    offered_ = offered;
    window.ResetList(controlId_);
    for (std::size_t i = 0; i < kCandidateRates.size(); ++i) {
        if (!offered_[i]) continue;
        const int row = window.AddString(controlId_, FormatIntegers("%6d Hz", {kCandidateRates[i]}));
        if (row >= 0) window.SetItemData(controlId_, row, static_cast<std::intptr_t>(kCandidateRates[i]));
    }
}

void RateList::SelectRate(ui::DialogWindow& window, std::uint32_t rate) const {
    if (SelectedRate(window) == rate) return;
    window.SetCurrentSelection(controlId_, window.FindItemData(controlId_, static_cast<std::intptr_t>(rate)));
}

// Returns 0 when no row is selected or the row has no data; no candidate rate is 0.
std::uint32_t RateList::SelectedRate(const ui::DialogWindow& window) const {
    const int row = window.CurrentSelection(controlId_);
    if (row < 0) return 0;
    const std::optional<std::intptr_t> data = window.ItemData(controlId_, row);
    return data ? static_cast<std::uint32_t>(*data) : 0;
}

}  // namespace quill::panel
