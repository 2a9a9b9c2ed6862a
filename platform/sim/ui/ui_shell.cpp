// Named mutexes, top-level windows, file existence and the shell's open verb for user-mode
// programs of the simulated machine. A mutex handle is a handle of the process (CloseHandle
// closes it, and it goes with the process); the mutex lives while any such handle does.
#include "platform/user/ui_shell.h"

#include <algorithm>

#include "platform/sim/machine.h"
#include "platform/sim/ui/desktop_state.h"
#include "platform/sim/user_error.h"

namespace quill::user {

namespace {

sim::DesktopState* State() {
    sim::Desktop* desktop = sim::Desktop::TryCurrent();
    return desktop != nullptr ? &desktop->state() : nullptr;
}

// Drops handles that were closed; true while the mutex still exists.
bool AliveLocked(sim::MutexState& mutex) {
    std::erase_if(mutex.handles, [](const std::weak_ptr<sim::UserObject>& h) { return h.expired(); });
    if (mutex.handles.empty()) {
        mutex.owner = nullptr;
        mutex.ownedTimes = 0;
    }
    return !mutex.handles.empty();
}

// A new handle of the calling process for the mutex; its carrier is an event nobody signals,
// so that the process's handle table closes and drops it like any other handle.
Handle NewHandleLocked(sim::MutexState& mutex) {
    sim::Process& process = sim::Machine::Current().currentProcess();
    const Handle handle = process.createEvent(true, false);
    if (handle == 0) return 0;
    mutex.handles.push_back(process.lookup(handle));
    return handle;
}

bool ValidName(std::string_view name) {
    return !name.empty() && name.size() < 260 && name.find('\\') == std::string_view::npos;
}

}  // namespace

Handle OpenMutexA(std::string_view name) {
    sim::DesktopState* s = State();
    if (s == nullptr || !ValidName(name)) {
        sim::SetUserError(ERROR_INVALID_NAME);
        return 0;
    }
    std::lock_guard<std::mutex> hold(s->lock);
    auto it = s->mutexes.find(std::string(name));
    if (it == s->mutexes.end() || !AliveLocked(it->second)) {
        sim::SetUserError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    const Handle handle = NewHandleLocked(it->second);
    sim::SetUserError(handle != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    return handle;
}

Handle CreateMutexA(bool initialOwner, std::string_view name) {
    sim::DesktopState* s = State();
    if (s == nullptr || !ValidName(name)) {
        sim::SetUserError(ERROR_INVALID_NAME);
        return 0;
    }
    const sim::ThreadRecord* caller = s->machine.scheduler().current();
    std::lock_guard<std::mutex> hold(s->lock);
    sim::MutexState& mutex = s->mutexes[std::string(name)];
    const bool existed = AliveLocked(mutex);
    const Handle handle = NewHandleLocked(mutex);
    if (handle == 0) {
        sim::SetUserError(ERROR_ACCESS_DENIED);
        return 0;
    }
    // An existing mutex is only opened: ownership is not taken that way.
    if (!existed && initialOwner) {
        mutex.owner = caller;
        mutex.ownedTimes = 1;
    }
    sim::SetUserError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

bool ReleaseMutex(Handle handle) {
    sim::DesktopState* s = State();
    if (s == nullptr) {
        sim::SetUserError(ERROR_INVALID_HANDLE);
        return false;
    }
    const std::shared_ptr<sim::UserObject> object = sim::Machine::Current().currentProcess().lookup(handle);
    const sim::ThreadRecord* caller = s->machine.scheduler().current();
    std::lock_guard<std::mutex> hold(s->lock);
    for (auto& [name, mutex] : s->mutexes) {
        const bool named = object && std::any_of(mutex.handles.begin(), mutex.handles.end(),
                                                 [&](const auto& h) { return h.lock() == object; });
        if (!named) continue;
        if (mutex.owner != caller || mutex.ownedTimes == 0) {
            sim::SetUserError(ERROR_NOT_OWNER);
            return false;
        }
        if (--mutex.ownedTimes == 0) mutex.owner = nullptr;
        return true;
    }
    sim::SetUserError(ERROR_INVALID_HANDLE);
    return false;
}

std::vector<WindowHandle> TopLevelWindows() {
    std::vector<WindowHandle> handles;
    sim::DesktopState* s = State();
    if (s == nullptr) return handles;
    std::lock_guard<std::mutex> hold(s->lock);
    for (const sim::WindowView& w : s->windows) handles.push_back(w.handle);
    return handles;
}

std::string WindowText(WindowHandle window, std::size_t maxChars) {
    sim::DesktopState* s = State();
    if (s == nullptr) return {};
    std::lock_guard<std::mutex> hold(s->lock);
    const sim::WindowView* w = s->windowLocked(window);
    if (w == nullptr) return {};
    // Characters, not bytes: cut at a UTF-8 lead byte.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < w->text.size(); ++i) {
        if ((static_cast<unsigned char>(w->text[i]) & 0xC0) != 0x80 && chars++ == maxChars) return w->text.substr(0, i);
    }
    return w->text;
}

namespace {

bool Request(WindowHandle window, sim::WindowRequest::Kind kind) {
    sim::DesktopState* s = State();
    if (s == nullptr) return false;
    const std::string process = s->machine.currentProcess().name();
    std::lock_guard<std::mutex> hold(s->lock);
    sim::WindowView* w = s->windowLocked(window);
    if (w == nullptr) {
        sim::SetUserError(1400);  // ERROR_INVALID_WINDOW_HANDLE
        return false;
    }
    s->windowRequests.push_back({kind, window, process});
    if (kind == sim::WindowRequest::Kind::Show) w->visible = true;
    if (kind != sim::WindowRequest::Kind::Show) {
        // To the top of the z-order; the foreground window also takes the input.
        auto it = std::find_if(s->windows.begin(), s->windows.end(),
                               [&](const sim::WindowView& v) { return v.handle == window; });
        std::rotate(s->windows.begin(), it, it + 1);
        if (kind == sim::WindowRequest::Kind::SetForeground) s->foreground = window;
    }
    s->notifyLocked();
    return true;
}

}  // namespace

bool ShowWindow(WindowHandle window, std::uint32_t) { return Request(window, sim::WindowRequest::Kind::Show); }
bool BringWindowToTop(WindowHandle window) { return Request(window, sim::WindowRequest::Kind::BringToTop); }
bool SetForegroundWindow(WindowHandle window) { return Request(window, sim::WindowRequest::Kind::SetForeground); }

bool FileExists(std::string_view path) {
    sim::DesktopState* s = State();
    if (s == nullptr || path.empty()) return false;
    std::lock_guard<std::mutex> hold(s->lock);
    auto it = s->paths.find(sim::FoldPath(path));
    return it != s->paths.end() && !it->second;
}

std::uint32_t ShellOpen(std::string_view path) {
    sim::DesktopState* s = State();
    if (s == nullptr || path.empty()) return ERROR_FILE_NOT_FOUND;
    const std::string process = s->machine.currentProcess().name();
    std::lock_guard<std::mutex> hold(s->lock);
    auto it = s->paths.find(sim::FoldPath(path));
    const std::uint32_t result = it != s->paths.end() ? s->shellOpenResult : ERROR_FILE_NOT_FOUND;
    s->shellOpens.push_back({process, std::string(path), result});
    return result;
}

}  // namespace quill::user
