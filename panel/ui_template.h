// The panel's dialog templates in the form the platform's dialogs run from: the same controls
// without the string ids that replace their texts.
#pragma once

#include <vector>

#include "panel/dialog_templates.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_template.h"

namespace quill::panel {

class UiTemplate {
public:
    explicit UiTemplate(const DialogTemplate& source);
    UiTemplate(const UiTemplate&) = delete;
    UiTemplate& operator=(const UiTemplate&) = delete;

    const ui::DialogTemplate& Get() const { return template_; }
    const DialogTemplate& Source() const { return source_; }

private:
    const DialogTemplate& source_;
    std::vector<ui::ControlTemplate> controls_;
    ui::DialogTemplate template_;
};

// Sets every control's text from its string in the user's language; a control or string that
// is missing is skipped.
void ApplyControlStrings(ui::DialogWindow& window, const DialogTemplate& dialog);

}  // namespace quill::panel
