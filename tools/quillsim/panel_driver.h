// Drives the settings panel through the simulated desktop as a user would, and keeps the
// last look at its dialog.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/ui/desktop.h"
#include "tools/quillsim/panel_actions.h"

namespace quill::tools {

// How long the panel may take to show its dialog, close it or end.
constexpr std::uint32_t kWaitForPanelMs = 10'000;

class PanelDriver {
public:
    PanelDriver(sim::Desktop& desktop, sim::Machine& machine) : desktop_(desktop), machine_(machine) {}

    bool open();
    const sim::DialogView& last() const { return last_; }

    // Carries the action out; false with *why when the dialog refused it or it found nothing to do.
    bool perform(const PanelAction& a, std::string* why);

    // Closes the panel as a user who changed nothing more would: OK on notices, No on the
    // question whether to apply. True once the dialog has ended.
    bool close();

private:
    bool running() const { return desktop_.dialog(dialog_).has_value(); }
    void settle();
    void answerOkBoxes();
    void answerOpenBoxes(ui::MessageAnswer toQuestions);
    int RowWithData(int list, long data) const;

    sim::Desktop& desktop_;
    sim::Machine& machine_;
    std::uint64_t dialog_ = 0;
    sim::DialogView last_;
};

}  // namespace quill::tools
