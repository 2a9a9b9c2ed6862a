#include "panel/panel_app.h"

#include <map>
#include <string>
#include <vector>

#include "panel/device_requests.h"
#include "panel/no_device_dialog.h"
#include "panel/panel_strings.h"
#include "panel/settings_dialog.h"
#include "panel/shared_texts.h"
#include "platform/ui/strings.h"
#include "platform/user/handle.h"
#include "platform/user/ui_shell.h"

namespace quill::panel {

namespace {

// The longest window text compared with the title.
constexpr std::size_t kWindowTextChars = 515;

// Brings the first top-level window whose text begins with the panel's title to the front.
void RaiseRunningPanel() {
    const std::string title = PanelTitle();
    if (title.empty()) return;
    for (user::WindowHandle window : user::TopLevelWindows()) {
        if (!user::WindowText(window, kWindowTextChars).starts_with(title)) continue;
        user::ShowWindow(window, user::SW_RESTORE);
        user::BringWindowToTop(window);
        user::SetForegroundWindow(window);
        return;
    }
}

int CountPresentDevices(const DevicePathTable& paths) {
    int count = 0;
    for (const DevicePath& device : paths) count += DeviceIsPresent(device) ? 1 : 0;
    return count;
}

}  // namespace

void RegisterPanelStrings() {
    std::map<LanguageId, std::vector<ui::StringEntry>> tables;
    for (const PanelStringEntry& entry : PanelStringTable())
        tables[entry.language].push_back({entry.id, entry.text});
    for (const auto& [language, entries] : tables) ui::RegisterStringTable(language, entries);
}

int PanelMain() {
    RegisterPanelStrings();

    if (const user::Handle running = user::OpenMutexA(kPanelMutexName); running != 0) {
        user::CloseHandle(running);
        RaiseRunningPanel();
        return 0;
    }
    const user::Handle mutex = user::CreateMutexA(false, kPanelMutexName);

    const DevicePathTable paths = MakeDevicePathTable();
    if (CountPresentDevices(paths) == 0) {
        NoDeviceDialog dialog;
        dialog.Run();
    } else {
        SettingsDialog dialog(paths);
        dialog.Run();
    }

    // The mutex was created without an owner, so there is nothing to release: closing the
    // handle is what lets the next panel start.
    if (mutex != 0) user::CloseHandle(mutex);
    return 0;
}

}  // namespace quill::panel
