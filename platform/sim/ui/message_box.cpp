// Message boxes in the simulated desktop. A box waits, in a platform wait, until the test
// answers it (or answers at once with the desktop's default answer). Meanwhile the owner
// dialog's timers are still delivered on this thread, as the system's nested message loop
// does, while the user's input to the dialog is refused.
#include "platform/ui/message_box.h"

#include <algorithm>

#include "platform/sim/machine.h"
#include "platform/sim/ui/desktop_state.h"

namespace quill::ui {

// Records a box in the desktop and blocks the calling thread until it has an answer, returning
// Failed when there is no desktop or the wait ends abnormally. With a default answer set it
// returns without waiting. Otherwise each round of the loop checks for the answer, then delivers
// one queued timer of the owner dialog, and waits only when neither is there.
MessageAnswer ShowMessageBox(std::string_view text, std::string_view caption, MessageIcon icon,
                             MessageButtons buttons) {
    sim::Desktop* desktop = sim::Desktop::TryCurrent();
    if (desktop == nullptr) return MessageAnswer::Failed;
    sim::DesktopState& s = desktop->state();
    sim::Scheduler& scheduler = s.machine.scheduler();
    sim::DialogState* owner = sim::ThreadDialog();
    sim::MessageBoxState* box;
    {
        auto made = std::make_unique<sim::MessageBoxState>();
        made->answered.Initialize(kernel::Event::Type::Notification, false);
        made->view.process = s.machine.currentProcess().name();
        made->view.text = text;
        made->view.caption = caption;
        made->view.icon = icon;
        made->view.buttons = buttons;
        std::lock_guard<std::mutex> hold(s.lock);
        made->view.id = s.nextBox++;
        made->view.ownerDialog = owner != nullptr ? owner->view.id : 0;
        // The pointer stays good while the vector grows, since the vector holds unique pointers.
        box = made.get();
        s.boxes.push_back(std::move(made));
        if (s.defaultAnswer) {
            const MessageAnswer given = *s.defaultAnswer;
            const bool fits = buttons == MessageButtons::Ok
                                  ? given == MessageAnswer::Ok
                                  : given == MessageAnswer::Yes || given == MessageAnswer::No;
            // A default that the buttons do not offer is replaced: Yes on an Ok box gives Ok, and
            // Ok on a yes/no box gives No.
            box->view.answer = fits ? given : (buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::No);
            s.notifyLocked();
            return *box->view.answer;
        }
        // Set under the same lock that added the box, so no test can see the box while its owner
        // still accepts input.
        if (owner != nullptr) owner->blockingBox = box->view.id;
        s.notifyLocked();
    }
    for (;;) {
        std::optional<sim::QueuedInput> timer;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            if (box->view.answer) {
                if (owner != nullptr) {
                    // The input event is a synchronization event, and the wait below may have used
                    // up its signal for input that stayed queued; hence it is set again for the
                    // dialog's own wait.
                    owner->blockingBox = 0;
                    owner->waiting = false;
                    // Input refused meanwhile was never queued; what was queued before waits.
                    if (!owner->queue.empty()) scheduler.setEvent(&owner->input);
                }
                s.notifyLocked();
                return *box->view.answer;
            }
            if (owner != nullptr && !owner->ended) {
                auto it = std::find_if(owner->queue.begin(), owner->queue.end(), [](const sim::QueuedInput& i) {
                    return i.kind == sim::QueuedInput::Kind::Timer;
                });
                if (it != owner->queue.end()) {
                    timer = *it;
                    owner->queue.erase(it);
                }
            }
            if (!timer && owner != nullptr) {
                // Marked only when no timer is left to deliver, so the dialog does not look idle
                // too early.
                owner->waiting = true;
                s.notifyLocked();
            }
        }
        if (timer) {
            // Runs without the lock, because the handler may call back into the dialog window,
            // which takes it.
            sim::DeliverInput(s, *owner, *timer);
            continue;
        }
        kernel::DispatcherObject* objects[] = {&box->answered, owner != nullptr ? &owner->input : nullptr};
        const kernel::NtStatus status = scheduler.wait(owner != nullptr ? 2 : 1, objects, -1, false);
        if (owner != nullptr) {
            std::lock_guard<std::mutex> hold(s.lock);
            owner->waiting = false;
        }
        // Either object waking the thread just starts another round, which reads the state afresh.
        if (status != kernel::STATUS_WAIT_0 && status != kernel::STATUS_WAIT_0 + 1) {
            std::lock_guard<std::mutex> hold(s.lock);
            if (owner != nullptr) owner->blockingBox = 0;
            // An answer that came in meanwhile is kept in the record.
            if (!box->view.answer) box->view.answer = MessageAnswer::Failed;
            s.notifyLocked();
            return MessageAnswer::Failed;
        }
    }
}

}  // namespace quill::ui
