// The small dialog the panel shows instead of the settings when no interface is connected: it
// asks the user to connect one and start the panel again, and offers the README.
#pragma once

#include <cstdint>

#include "panel/ui_template.h"
#include "platform/ui/dialog.h"

namespace quill::panel {

inline constexpr int kApplicationIcon = 128;

class NoDeviceDialog : public ui::Dialog {
public:
    NoDeviceDialog();
    std::intptr_t Run();

protected:
    void OnInitDialog() override;
    void OnCommand(int id, ui::Notification notification) override;

private:
    UiTemplate template_;
};

}  // namespace quill::panel
