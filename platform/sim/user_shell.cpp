// The shell of user-mode programs in the simulated machine: starting programs, message boxes
// and the system directory.
#include "platform/sim/user_shell.h"

#include <cstring>

#include "platform/sim/machine.h"
#include "platform/user/handle.h"
#include "platform/user/shell.h"

namespace quill::sim {

void UserShell::setLaunchResult(std::uint32_t result) {
    std::lock_guard<std::mutex> guard(lock_);
    launchResult_ = result;
}

// The answer is stored in the record under the same lock that guards setLaunchResult, so each
// record shows what its program was told even if the setting changes later.
std::uint32_t UserShell::launch(Launch launch) {
    std::lock_guard<std::mutex> guard(lock_);
    launch.result = launchResult_;
    launches_.push_back(std::move(launch));
    return launchResult_;
}

void UserShell::showMessageBox(MessageBox box) {
    std::lock_guard<std::mutex> guard(lock_);
    messageBoxes_.push_back(std::move(box));
}

// Returns a copy, so a test can walk it while program threads go on adding launches.
std::vector<UserShell::Launch> UserShell::launches() const {
    std::lock_guard<std::mutex> guard(lock_);
    return launches_;
}

std::vector<UserShell::MessageBox> UserShell::messageBoxes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return messageBoxes_;
}

}  // namespace quill::sim

namespace quill::user {

std::uint32_t WinExec(const char* commandLine, std::uint32_t show) {
    if (commandLine == nullptr) return ERROR_FILE_NOT_FOUND;
    sim::Machine& m = sim::Machine::Current();
    // The final 0 is a placeholder that launch overwrites with the chosen result.
    return m.shell().launch({m.currentProcess().name(), commandLine, show, 0});
}

std::int32_t MessageBoxA(const char* text, const char* caption, std::uint32_t type) {
    sim::Machine& m = sim::Machine::Current();
    m.shell().showMessageBox(
        {m.currentProcess().name(), text != nullptr ? text : "", caption != nullptr ? caption : "Error", type});
    return IDOK;
}

// Success returns the length without the terminator, too small a buffer the size with it.
// "C:\Windows\system32" has 19 characters: a size of 20 copies and returns 19, a size of 19 copies
// nothing and returns 20.
std::uint32_t GetSystemDirectoryA(char* buffer, std::uint32_t size) {
    const auto length = static_cast<std::uint32_t>(std::strlen(sim::UserShell::kSystemDirectory));
    if (buffer == nullptr || size < length + 1) return length + 1;
    std::memcpy(buffer, sim::UserShell::kSystemDirectory, length + 1);
    return length;
}

}  // namespace quill::user
