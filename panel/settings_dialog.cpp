/*
 * Keeps three views of the settings in step: the controls, an edited copy and the last saved copy.
 * Opening fills both copies from the driver, puts them in the controls and starts a timer, whose
 * ticks update the device list, the rate list and the ASIO line but leave the slider and check box
 * as the user set them. Apply and Close collect the controls into the edited copy before anything
 * is sent, while Revert runs the other way, from the saved copy to the controls. A rate picked in
 * the list bypasses both copies and goes straight to the selected device.
 */
#include "panel/settings_dialog.h"

#include <algorithm>
#include <string>
#include <vector>

#include "panel/panel_settings.h"
#include "panel/panel_string_ids.h"
#include "panel/shared_texts.h"
#include "platform/ui/strings.h"
#include "platform/user/time.h"

namespace quill::panel {

using namespace settings_ids;

// The path table is held by reference, here and in the rate list, so it must outlive the dialog.
// Both settings copies hold defaults until OnInitDialog has read the driver.
SettingsDialog::SettingsDialog(const DevicePathTable& paths)
    : paths_(paths),
      template_(SettingsDialogTemplate()),
      editedSettings_(DefaultProfileSettings()),
      savedSettings_(DefaultProfileSettings()),
      deviceList_(paths, kDeviceList),
      rateList_(paths, kRateList) {}

std::intptr_t SettingsDialog::Run() { return RunModal(template_.Get()); }

// --- Opening --------------------------------------------------------------------------------

void SettingsDialog::OnInitDialog() {
    // Fails both when no device replies and when the reply is marked not valid. The timer has not
    // started yet, so ending here leaves nothing running.
    if (!ReadDriverSettings()) {
        EndWithCancel(kStrConnectAndRetry);
        return;
    }
    // The saved copy is the baseline that Close compares with and Revert returns to, so it must be
    // taken before the user can edit.
    savedSettings_ = editedSettings_;

    rateList_.Reset();
    deviceList_.Reset(kModelName);
    // -1 stands for no selection: it fails the range check in RefreshDevices, so it is not used as
    // an index into the path table.
    selectedSlot_ = -1;

    ui::DialogWindow& window = Window();
    if (const std::string title = PanelTitle(); !title.empty()) window.SetCaption(title);
    window.SetText(kVersionLine, VersionLine());
    if (const std::optional<std::string> copyright = CopyrightLine()) window.SetText(kCopyrightLine, *copyright);
    ApplyControlStrings(window, template_.Source());
    window.Enable(kAsioInLight, false);
    window.Show(kAsioInLight, false);

    // The slider needs its range and position before the ASIO line and the tick labels are set up
    // below, because both read them back from the control.
    ShowEditedSettings();
    window.Enable(kApply, false);
    window.Enable(kReadme, ReadmeExists());

    RefreshDevices();
    RefreshAsioLine();
    LayOutTickLabels();
    StartRefreshTimer();
}

// The record is the same for every device, so the first one that answers gives it.
bool SettingsDialog::ReadDriverSettings() {
    const ProfileSettings defaults = DefaultProfileSettings();
    for (const DevicePath& device : paths_) {
        const std::optional<SettingsReply> reply = ReadSettings(device, defaults);
        if (!reply) continue;
        editedSettings_ = reply->settings;
        // The first reply settles the result, even when its valid field is 0: the edited copy is
        // filled, but opening fails and later devices are not asked.
        return reply->valid != 0;
    }
    editedSettings_ = defaults;
    return false;
}

// --- Settings and controls ------------------------------------------------------------------

void SettingsDialog::ShowEditedSettings() {
    const ControlState state = ShowSettings(editedSettings_);
    ui::DialogWindow& window = Window();
    // The range goes in before the position, because a trackbar holds its position within the
    // range it has at that moment.
    window.SetRange(kSlider, 0, kMaxLevel);
    window.SetPosition(kSlider, state.sliderPosition);
    window.SetCheck(kMatchAsioRate, state.matchChecked);
}

void SettingsDialog::CollectEditedSettings() {
    CollectSettings(editedSettings_, ControlState{SliderLevel(), Window().IsChecked(kMatchAsioRate)});
}

// Bounds the raw control position before it becomes a buffer level: -1 gives 0, and kMaxLevel + 1
// gives kMaxLevel.
int SettingsDialog::SliderLevel() const { return std::clamp(Window().Position(kSlider), 0, kMaxLevel); }

// --- Device refresh -------------------------------------------------------------------------

void SettingsDialog::RefreshDevices() {
    ui::DialogWindow& window = Window();
    // The selection is set again only when the list reports a change, so an idle tick leaves the
    // control alone. If slot 1 was selected and goes away while slot 0 remains, slot 0 becomes the
    // selection.
    if (deviceList_.Refresh(window)) {
        if (!deviceList_.IsPresent(selectedSlot_)) selectedSlot_ = deviceList_.LowestPresentSlot();
        deviceList_.Select(window, selectedSlot_);
    }
    const bool selected = selectedSlot_ >= 0 && selectedSlot_ < kSlotCount;
    EnableLists(selected);
    if (!selected) return;

    // A device that does not answer keeps the lists as they are until the next refresh.
    const std::optional<ClockStatus> status = ReadClockStatus(paths_[static_cast<std::size_t>(selectedSlot_)]);
    if (!status) return;
    clockStatus_ = status;
    // The rows must be current before the selection is made, since a rate can be selected only if
    // it has a row.
    rateList_.Refresh(window, selectedSlot_);
    rateList_.SelectRate(window, status->currentRate);
    ShowClockStatus();
}

// Compares before it sets, because this runs on each timer tick and needless calls could make the
// controls flicker. For the same reason the dashes are written once, at the change to disabled,
// and not on later ticks.
void SettingsDialog::EnableLists(bool enabled) {
    ui::DialogWindow& window = Window();
    for (int id : {kDeviceList, kRateList})
        if (window.IsEnabled(id) != enabled) window.Enable(id, enabled);
    if (window.IsVisible(kClockStatus) && window.IsEnabled(kClockStatus) != enabled) {
        window.Enable(kClockStatus, enabled);
        if (!enabled) window.SetText(kClockStatus, "---");
    }
}

// The layout in use keeps the clock field hidden; another layout may show it.
void SettingsDialog::ShowClockStatus() {
    ui::DialogWindow& window = Window();
    // The field must already be enabled, which is why RefreshDevices calls EnableLists first.
    // Without that the dashes would stay in place after a device returns.
    if (!clockStatus_ || !window.IsVisible(kClockStatus) || !window.IsEnabled(kClockStatus)) return;
    // Stays empty when a string cannot be loaded; the field then keeps its former text instead of
    // going blank.
    std::optional<std::string> text;
    if (!clockStatus_->externalClock) {
        text = ui::LoadString(kStrClockInternal);
    } else if (clockStatus_->externalLocked) {
        if (const std::optional<std::string> pattern = ui::LoadString(kStrClockExternal))
            text = FormatIntegers(*pattern, {clockStatus_->selectedRate});
    } else {
        text = ui::LoadString(kStrClockUnlocked);
    }
    if (text) window.SetText(kClockStatus, *text);
}

// --- ASIO line ------------------------------------------------------------------------------

void SettingsDialog::RefreshAsioLine() {
    // The first pass covers all devices before the second begins, so a stream rate on a later
    // device wins over the selected rate of an earlier one. With no stream on slot 0 and one at
    // 96000 on slot 1, the line shows 96000. If both passes find nothing, the meters keep their
    // last text.
    for (const DevicePath& device : paths_) {
        if (const std::optional<std::uint32_t> rate = AsioStreamRate(device)) {
            ShowAsioLine(*rate);
            return;
        }
    }
    for (const DevicePath& device : paths_) {
        if (const std::optional<std::uint32_t> rate = SelectedRateOfAttachedDevice(device)) {
            ShowAsioLine(*rate);
            return;
        }
    }
    if (const std::optional<std::string> none = ui::LoadString(kStrNoAsioLine)) SetTextIfChanged(kAsioLine, *none);
}

// The buffer size uses the level in the edited copy, but the meters use the slider itself. The two
// agree during a drag because OnHScroll copies the level before it refreshes this line.
void SettingsDialog::ShowAsioLine(std::uint32_t rate) {
    const std::uint32_t size = AsioBufferSize(editedSettings_.bufferLevel, rate);
    if (const std::optional<std::string> pattern = ui::LoadString(kStrAsioLine))
        SetTextIfChanged(kAsioLine, FormatIntegers(*pattern, {size, rate}));
    const int position = Window().Position(kSlider);
    SetTextIfChanged(kRealTimeMeter, RealTimeMeter(position, kMaxLevel));
    SetTextIfChanged(kStabilityMeter, StabilityMeter(position, kMaxLevel));
}

// The timer asks for the same texts about three times a second; writing only differences spares
// the controls a repaint on each tick.
void SettingsDialog::SetTextIfChanged(int id, const std::string& text) {
    if (Window().Text(id) != text) Window().SetText(id, text);
}

// The level numbers stand centred under the slider's ticks, and the mark under the default.
void SettingsDialog::LayOutTickLabels() {
    ui::DialogWindow& window = Window();
    window.ClearTicks(kSlider);
    for (int position = 0; position <= kMaxLevel; ++position) window.SetTick(kSlider, position);
    auto centreUnderTick = [&window](int labelId, int position) {
        const std::optional<ui::Rect> rect = window.ControlRect(labelId);
        const std::optional<int> tickX = window.TickX(kSlider, position);
        // Without a rectangle or a tick position the label stays where the template put it.
        if (!rect || !tickX) return;
        ui::Rect moved = *rect;
        // Only x changes. A label 21 pixels wide under a tick at x = 100 moves to 100 - 10 = 90.
        moved.x = *tickX - rect->width / 2;
        window.MoveControl(labelId, moved);
    };
    // The template has a fixed row of labels, numbered 0 to 10. Those above kMaxLevel have no tick
    // and are hidden.
    for (int i = 0; i < kTickLabelCount; ++i) {
        const int labelId = kFirstTickLabel + i;
        if (i > kMaxLevel)
            window.Show(labelId, false);
        else
            centreUnderTick(labelId, i);
    }
    centreUnderTick(kDefaultLevelMark, kDefaultLevel);
}

// --- Handlers -------------------------------------------------------------------------------

void SettingsDialog::OnCommand(int id, ui::Notification notification) {
    using ui::Notification;
    switch (id) {
        case kApply:
            if (notification == Notification::Clicked) Apply();
            break;
        case kDefault:
            if (notification == Notification::Clicked) RestoreDefaults();
            break;
        case kMatchAsioRate:
            // The new check state is not copied here; it lives in the control until
            // CollectEditedSettings reads it.
            if (notification == Notification::Clicked) Window().Enable(kApply, true);
            break;
        case kReadme:
            if (notification == Notification::Clicked) OpenReadme();
            break;
        case kDeviceList:
            if (notification == Notification::SelectionChanged) SelectDevice();
            break;
        case kRateList:
            if (notification == Notification::SelectionChanged) ChooseSelectedRate();
            // The list must not be rebuilt under the user's open drop-down.
            if (notification == Notification::DropDownOpened) StopRefreshTimer();
            if (notification == Notification::DropDownClosed) StartRefreshTimer();
            break;
        default:
            break;
    }
}

// A level change only previews the ASIO buffer; nothing goes to the driver until applied.
void SettingsDialog::OnHScroll(int id) {
    if (id != kSlider) return;
    editedSettings_.bufferLevel = SliderLevel();
    RefreshAsioLine();
    Window().Enable(kApply, true);
}

void SettingsDialog::OnTimer(std::uint32_t timerId) {
    if (timerId != kRefreshTimerId) return;
    RefreshDevices();
    RefreshAsioLine();
}

void SettingsDialog::OnOK() { Close(); }

void SettingsDialog::OnCancel() { Revert(); }

// The wheel would change the level or a list without the user meaning to.
bool SettingsDialog::PreTranslateMessage(const ui::Message& message) {
    return message.kind == ui::Message::Kind::MouseWheel;
}

// The settings record is the same for all devices, so it is not read again.
void SettingsDialog::SelectDevice() {
    selectedSlot_ = deviceList_.SelectedSlot(Window());
    // Refreshing now shows the new device's rates and clock at once instead of at the next tick.
    RefreshDevices();
}

// The driver decides; the next refresh puts the selection on the rate it runs at.
void SettingsDialog::ChooseSelectedRate() {
    const std::uint32_t rate = rateList_.SelectedRate(Window());
    // A rate of 0 means that no row is selected. The slot is checked as well, because it indexes
    // the path table on the next line.
    if (rate == 0 || selectedSlot_ < 0 || selectedSlot_ >= kSlotCount) return;
    ChooseRate(paths_[static_cast<std::size_t>(selectedSlot_)], rate);
}

void SettingsDialog::Apply() {
    // Presence is asked of the devices here, not taken from the device list, which can be as old
    // as the last timer tick.
    if (!AnyDevicePresent()) {
        EndWithCancel(kStrConnectAndRetry);
        return;
    }
    Window().Enable(kApply, false);
    // The focus may be on the button just disabled, where the keyboard would have no working
    // target.
    Window().SetFocus(kClose);
    CollectEditedSettings();
    // On false the dialog has already ended, and the saved copy must not take settings that no
    // device accepted.
    if (!SendEditedSettings()) return;
    savedSettings_ = editedSettings_;
}

// Changes the controls and the edited copy but sends nothing. The saved copy is untouched, so
// Revert can undo it, and the ASIO line follows at the next timer tick.
void SettingsDialog::RestoreDefaults() {
    ClampOffsets(editedSettings_, editedSettings_.bufferLevel);
    ui::DialogWindow& window = Window();
    window.SetRange(kSlider, 0, kMaxLevel);
    window.SetPosition(kSlider, kDefaultLevel);
    window.SetCheck(kMatchAsioRate, true);
    CollectEditedSettings();
    window.Enable(kApply, true);
}

void SettingsDialog::Revert() {
    editedSettings_ = savedSettings_;
    ShowEditedSettings();
    Window().Enable(kApply, false);
}

void SettingsDialog::Close() {
    // The question and warning boxes below run their own message loop, in which timer ticks would
    // still arrive.
    StopRefreshTimer();
    // A changed check box is still only in the control, so the comparison would miss it without
    // this step.
    CollectEditedSettings();
    if (!SettingsChangedSinceSaved(editedSettings_, savedSettings_)) {
        // Nothing new is to be sent, but a record applied earlier may still be waiting on a
        // device, so the user is told before the dialog goes.
        ReportSettingsStillPending();
        EndDialog(ui::IDOK);
        return;
    }
    // A No drops the edits and still ends with IDOK. After a failed send the dialog has ended with
    // IDCANCEL, so the IDOK below must not follow.
    const ui::MessageAnswer answer =
        ShowMessage(kStrApplyQuestion, ui::MessageIcon::Question, ui::MessageButtons::YesNo);
    if (answer == ui::MessageAnswer::Yes && !SendEditedSettings()) return;  // ended already
    EndDialog(ui::IDOK);
}

bool SettingsDialog::SendEditedSettings() {
    std::vector<std::uint32_t> codes;
    for (const DevicePath& device : paths_)
        if (const std::optional<std::uint32_t> code = WriteSettings(device, editedSettings_)) codes.push_back(*code);
    // One device that accepts the record is enough. If two of three accept it, their two codes are
    // combined and the result is true.
    if (codes.empty()) {
        EndWithCancel(kStrConnectAndRetry);
        return false;
    }
    switch (CombineChangeCodes(codes)) {
        // The sleep blocks the dialog's own thread, so the delay has to stay short.
        case kChangePendingUntilIdle:
            // A client that was closing may let the record take effect in a moment.
            user::Sleep(kPendingCheckDelayMs);
            ReportSettingsStillPending();
            break;
        case kChangeNeedsPowerCycle:
            ShowMessage(kStrPowerCycle, ui::MessageIcon::Warning, ui::MessageButtons::Ok);
            break;
        default:
            break;
    }
    return true;
}

void SettingsDialog::ReportSettingsStillPending() {
    bool pending = false;
    for (const DevicePath& device : paths_) {
        const std::optional<std::uint32_t> state = ReadSettingsState(device);
        // A device that does not reply counts as not waiting. The results are gathered first so
        // that several waiting devices give one message.
        pending = pending || (state && *state != 0);
    }
    if (pending) ShowMessage(kStrDeviceInUse, ui::MessageIcon::Warning, ui::MessageButtons::Ok);
}

bool SettingsDialog::AnyDevicePresent() const {
    return std::any_of(paths_.begin(), paths_.end(), [](const DevicePath& device) { return DeviceIsPresent(device); });
}

// --- Timer, ending and messages -------------------------------------------------------------

void SettingsDialog::StartRefreshTimer() {
    // The id is stored only when the timer was really set, so 0 means none is running and
    // StopRefreshTimer can be called at any time, even twice.
    if (Window().SetTimer(kRefreshTimerId, kRefreshPeriodMs)) refreshTimer_ = kRefreshTimerId;
}

void SettingsDialog::StopRefreshTimer() {
    if (refreshTimer_ == 0) return;
    Window().KillTimer(refreshTimer_);
    refreshTimer_ = 0;
}

void SettingsDialog::EndWithCancel(std::uint32_t message) {
    // Stopped before the message box, whose message loop would otherwise keep delivering ticks to
    // a dialog that is about to end. Callers must return right after this call.
    StopRefreshTimer();
    ShowMessage(message, ui::MessageIcon::Warning, ui::MessageButtons::Ok);
    EndDialog(ui::IDCANCEL);
}

ui::MessageAnswer SettingsDialog::ShowMessage(std::uint32_t stringId, ui::MessageIcon icon,
                                              ui::MessageButtons buttons) {
    // A string that fails to load does not suppress the box, so callers still get an answer.
    const std::string text = ui::LoadString(stringId).value_or("");
    const std::string caption = ui::LoadString(kStrMessageCaption).value_or(" ");
    return ui::ShowMessageBox(text, caption, icon, buttons);
}

}  // namespace quill::panel
