// What user-mode programs asked of the system's shell, recorded for tests and reports:
// programs started and message boxes shown. Nothing is really started or shown: a launch
// answers what the test chose (a started program by default), a message box its OK button.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace quill::sim {

class UserShell {
public:
    static constexpr const char* kSystemDirectory = "C:\\Windows\\system32";
    static constexpr std::uint32_t kStarted = 33;  // any value above 31 means started

    struct Launch {
        std::string process;
        std::string commandLine;
        std::uint32_t show = 0;
        std::uint32_t result = 0;
    };
    struct MessageBox {
        std::string process;
        std::string text;
        std::string caption;  // "Error" when the program gave none, as the system shows it
        std::uint32_t type = 0;
    };

    // What launches answer from now on: kStarted, or an error code below 32 (2: file not found).
    void setLaunchResult(std::uint32_t result);
    std::uint32_t launch(Launch launch);
    void showMessageBox(MessageBox box);

    std::vector<Launch> launches() const;
    std::vector<MessageBox> messageBoxes() const;

private:
    mutable std::mutex lock_;
    std::uint32_t launchResult_ = kStarted;
    std::vector<Launch> launches_;
    std::vector<MessageBox> messageBoxes_;
};

}  // namespace quill::sim
