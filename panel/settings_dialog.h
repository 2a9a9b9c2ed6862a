// The settings dialog, the panel's main window: the user picks one of the connected
// interfaces and its sample rate, sets the driver-wide buffer level and whether the system
// sound path follows the ASIO rate, and applies, reverts or resets those settings. The dialog
// keeps no state of its own: it reads the driver's settings record once when it opens, edits a
// copy and sends it back; a picked rate goes to the driver at once. A 330 ms timer follows
// devices that come and go and rate changes made by other programs.
#pragma once

#include <cstdint>
#include <optional>

#include "panel/device_list.h"
#include "panel/device_requests.h"
#include "panel/rate_list.h"
#include "panel/ui_template.h"
#include "platform/ui/dialog.h"
#include "platform/ui/message_box.h"
#include "shared/profile_settings.h"

namespace quill::panel {

// Control ids of the settings dialog.
namespace settings_ids {
inline constexpr int kClose = 1;
inline constexpr int kRevert = 2;
inline constexpr int kSlider = 1012;
inline constexpr int kReadme = 1035;
inline constexpr int kApply = 1043;
inline constexpr int kAsioLine = 1046;
inline constexpr int kDefault = 1047;
inline constexpr int kVersionLine = 1033;
inline constexpr int kCopyrightLine = 1032;
inline constexpr int kAsioInLight = 1005;
inline constexpr int kRealTimeMeter = 1101;
inline constexpr int kStabilityMeter = 1102;
inline constexpr int kClockStatus = 1129;
inline constexpr int kRateList = 1130;
inline constexpr int kDeviceList = 1136;
inline constexpr int kMatchAsioRate = 1147;
inline constexpr int kFirstTickLabel = 1050;
inline constexpr int kTickLabelCount = 11;
inline constexpr int kDefaultLevelMark = 1061;
}  // namespace settings_ids

inline constexpr std::uint32_t kRefreshTimerId = 1;
inline constexpr std::uint32_t kRefreshPeriodMs = 330;
// How long an apply waits before asking whether a waiting record has taken effect.
inline constexpr std::uint32_t kPendingCheckDelayMs = 100;

// The settings dialog.
class SettingsDialog : public ui::Dialog {
public:
    explicit SettingsDialog(const DevicePathTable& paths);

    // Runs the dialog modally on the calling thread; IDOK after Close, IDCANCEL when it ended
    // because no device answered.
    std::intptr_t Run();

protected:
    void OnInitDialog() override;
    void OnCommand(int id, ui::Notification notification) override;
    void OnHScroll(int id) override;
    void OnTimer(std::uint32_t timerId) override;
    void OnOK() override;      // Close, with the apply question
    void OnCancel() override;  // Revert (button 2 and Escape); the dialog stays open
    bool PreTranslateMessage(const ui::Message& message) override;

private:
    bool ReadDriverSettings();
    void ShowEditedSettings();
    void CollectEditedSettings();
    int SliderLevel() const;

    void RefreshDevices();
    void EnableLists(bool enabled);
    void ShowClockStatus();
    void RefreshAsioLine();
    void ShowAsioLine(std::uint32_t rate);
    void SetTextIfChanged(int id, const std::string& text);
    void LayOutTickLabels();

    void SelectDevice();
    void ChooseSelectedRate();
    void Apply();
    void RestoreDefaults();
    void Revert();
    void Close();
    // Sends EditedSettings to every device and tells the user what the change codes ask of
    // them. False when no device accepted it and the dialog ended.
    bool SendEditedSettings();
    // Message 33090 when any device still holds settings that wait for its clients.
    void ReportSettingsStillPending();
    bool AnyDevicePresent() const;

    void StartRefreshTimer();
    void StopRefreshTimer();
    void EndWithCancel(std::uint32_t message);
    ui::MessageAnswer ShowMessage(std::uint32_t stringId, ui::MessageIcon icon, ui::MessageButtons buttons);

    const DevicePathTable& paths_;
    UiTemplate template_;
    ProfileSettings editedSettings_;
    ProfileSettings savedSettings_;
    int selectedSlot_ = -1;
    std::optional<ClockStatus> clockStatus_;
    std::uint32_t refreshTimer_ = 0;
    DeviceList deviceList_;
    RateList rateList_;
};

}  // namespace quill::panel
