/*
 * Runs the modal dialog for a panel without a device. The constructor picks the template, Run
 * opens it, and OnInitDialog then sets icons, caption and translated texts.
 */
#include "panel/no_device_dialog.h"

#include <string>

#include "panel/shared_texts.h"

namespace quill::panel {

namespace {
constexpr int kReadmeButton = 1035;
}

NoDeviceDialog::NoDeviceDialog() : template_(NoDeviceDialogTemplate()) {}

std::intptr_t NoDeviceDialog::Run() { return RunModal(template_.Get()); }

void NoDeviceDialog::OnInitDialog() {
    ui::DialogWindow& window = Window();
    // Unlike the settings dialog, this one can be closed from its caption.
    window.AddSystemMenu();
    window.SetIcon(kApplicationIcon, ui::IconSize::Large);
    window.SetIcon(kApplicationIcon, ui::IconSize::Small);
    // An empty title would blank the caption, so the existing one is kept.
    if (const std::string title = PanelTitle(); !title.empty()) window.SetCaption(title);
    ApplyControlStrings(window, template_.Source());
    // Without a README file the button is disabled, not hidden.
    window.Enable(kReadmeButton, ReadmeExists());
}

void NoDeviceDialog::OnCommand(int id, ui::Notification notification) {
    if (id == kReadmeButton && notification == ui::Notification::Clicked) OpenReadme();
}

}  // namespace quill::panel
