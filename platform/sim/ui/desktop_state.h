// The desktop's state, shared by the sources of the simulated UI. One lock guards all of it;
// the lock may be held while the scheduler is called, never the other way round.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/dispatcher.h"
#include "platform/sim/modules.h"  // FoldPath
#include "platform/sim/scheduler.h"
#include "platform/sim/ui/desktop.h"

namespace quill::sim {

class Process;
struct UserObject;

// Input queued for a dialog's thread.
struct QueuedInput {
    enum class Kind : std::uint8_t { Click, Select, OpenDropDown, CloseDropDown, Trackbar, Key, Wheel, Timer, Close } kind;
    int controlId = -1;
    int value = 0;  // row, position, wheel delta, key or timer id
};

struct DialogTimer {
    std::uint32_t periodMs = 0;
    EventKey key = 0;
    std::uint64_t generation = 0;
    bool pending = false;  // a message of this timer is queued
};

struct DialogState {
    DialogView view;
    ui::Dialog* dialog = nullptr;
    Process* process = nullptr;
    bool shown = false;
    bool ended = false;
    std::intptr_t result = ui::kDialogFailed;
    std::deque<QueuedInput> queue;
    bool waiting = false;            // its thread waits for input (or for a message box)
    std::uint64_t blockingBox = 0;   // an open message box of its thread
    kernel::Event input;             // synchronization: input was queued
    std::map<std::uint32_t, DialogTimer> timers;

    ControlView* control(int id);
    const ControlView* control(int id) const;
};

struct MessageBoxState {
    MessageBoxView view;
    kernel::Event answered;  // notification
};

struct MutexState {
    std::vector<std::weak_ptr<UserObject>> handles;  // a handle's carrier object in its process
    const ThreadRecord* owner = nullptr;
    std::uint32_t ownedTimes = 0;
};

struct DesktopState {
    explicit DesktopState(Machine& m);

    Machine& machine;
    mutable std::mutex lock;
    kernel::Event changed;  // notification: set whenever a dialog, box or idle state changes

    std::uint64_t nextDialog = 1;
    std::uint64_t nextBox = 1;
    user::WindowHandle nextWindow = 0x10010;
    std::map<std::uint64_t, std::unique_ptr<DialogState>> dialogs;  // running, shown or not
    std::vector<std::unique_ptr<MessageBoxState>> boxes;             // every one shown
    std::optional<ui::MessageAnswer> defaultAnswer;
    ui::LanguageId language = ui::kEnglishUnitedStates;

    std::vector<WindowView> windows;  // topmost first
    user::WindowHandle foreground = 0;
    std::vector<WindowRequest> windowRequests;

    std::map<std::string, bool> paths;  // by FoldPath: true for a directory
    std::vector<ShellOpenRecord> shellOpens;
    std::uint32_t shellOpenResult = 42;

    std::map<std::string, MutexState> mutexes;  // by name (names are case-sensitive)

    // Wakes every waiter of the desktop. Needs the lock.
    void notifyLocked();
    // Queues input for a running dialog and wakes its thread. Needs the lock.
    void postLocked(DialogState& dialog, QueuedInput input);
    bool idleLocked(const DialogState& dialog) const;
    DialogState* findLocked(std::uint64_t id);
    WindowView* windowLocked(user::WindowHandle handle);
    // The timer's next expiry. Needs the lock.
    void armTimerLocked(DialogState& dialog, std::uint32_t timerId, DialogTimer& timer);
    void cancelTimersLocked(DialogState& dialog);
};

// The dialog the calling thread runs (the innermost one), or null.
DialogState* ThreadDialog();
void SetThreadDialog(DialogState* dialog);
// Delivers one input to the dialog's handlers on its own thread, without the lock.
void DeliverInput(DesktopState& s, DialogState& dialog, const QueuedInput& input);

}  // namespace quill::sim
